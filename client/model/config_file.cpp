#include "client/model/config_file.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/archive.h"
#include "common/codepage.h"
#include "common/string_table.h"
#include "platform/file_util.h"
#include "platform/registry_store.h"

namespace trvx {

namespace {

constexpr uint32_t kTextUnavailable = 57443;
constexpr const char* kBadSuffix = ".bad";

template <typename Record>
bool ReadList(ArchiveReader& ar, std::vector<std::unique_ptr<Record>>& out) {
  uint32_t count;
  if (!ar.ReadCount(count)) return false;
  // Every record takes bytes, so a hostile count fails when the input runs out, long
  // before it could make us allocate much.
  for (uint32_t i = 0; i < count; ++i) {
    if (!ar.ReadObjectTag(Record::kClassName, Record::kSchema)) return false;
    auto record = std::make_unique<Record>();
    if (!record->Serialize(ar)) return false;
    out.push_back(std::move(record));
  }
  return true;
}

template <typename Record>
void WriteList(ArchiveWriter& ar, const std::vector<std::unique_ptr<Record>>& list) {
  ar.WriteCount(static_cast<uint32_t>(list.size()));
  for (const auto& record : list) {
    ar.WriteObjectTag(Record::kClassName, Record::kSchema);
    record->Serialize(ar);
  }
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// atoi: optional sign and the leading digits, 0 when there are none.
int32_t AtoI(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > INT32_MAX) v = INT32_MAX + int64_t{1};  // keep growing bounded
  }
  v = negative ? -v : v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

CUPSConfig* ClientConfig::FindUps(uint32_t dwId) const {
  for (const auto& ups : aUps) {
    if (ups->dwId == dwId) return ups.get();
  }
  return nullptr;
}

std::string WriteConfigBytes(const ClientConfig& cfg) {
  ArchiveWriter ar;
  ar.WriteU32(cfg.nLanguage);
  cfg.options.Serialize(ar);
  WriteList(ar, cfg.aUps);
  WriteList(ar, cfg.aTasks);
  return ar.Bytes();
}

bool ReadConfigBytes(std::string_view bytes, ClientConfig& cfg) {
  ArchiveReader ar(bytes);
  uint32_t language;
  CTrvxConfig options = cfg.options;  // keeps the run-time fields (local addresses)
  UpsList ups;
  TaskList tasks;
  // The layout has no end marker, so whatever follows the task list is not ours to judge:
  // refusing it would throw away every entry for one stray byte.
  if (!ar.ReadU32(language) || !options.Serialize(ar) || !ReadList(ar, ups) ||
      !ReadList(ar, tasks)) {
    return false;
  }
  cfg.nLanguage = language;
  cfg.options = std::move(options);
  cfg.aUps = std::move(ups);
  cfg.aTasks = std::move(tasks);
  return true;
}

bool ReadConfigLanguage(std::string_view bytes, uint32_t& language) {
  ArchiveReader ar(bytes);
  return ar.ReadU32(language);
}

void ParseModelTable(std::string_view text, const std::string& unavailable, ModelTable& models) {
  std::string fields[5];
  int counter = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) {
      counter = 0;  // a row cut short by a blank line is forgotten
      continue;
    }
    fields[counter++] = std::string(line);
    if (counter < 5) continue;
    counter = 0;
    auto model = std::make_unique<CUpsModel>();
    model->sManufacturer = ToUpper1250(fields[0] == "-" ? unavailable : fields[0]);
    model->sModel = ToUpper1250(fields[1]);
    model->nRatedBattVolt = AtoI(fields[2]);
    model->nRatedCurrent = AtoI(fields[3]);
    model->nRatedPower = AtoI(fields[4]);
    models.push_back(std::move(model));
  }
}

ConfigFile::ConfigFile(std::string folder, platform::RetryPolicy retry,
                       const platform::RegistryStore* registry)
    : folder_(std::move(folder)), retry_(std::move(retry)), registry_(registry) {}

ConfigFile::LoadResult ConfigFile::Load(ClientConfig& cfg, std::string* error) const {
  // What the last attempt met decides: a file being replaced may fail once and read later.
  LoadResult outcome = LoadResult::kDefaults;
  int readError = 0;
  bool refused = false;
  const bool loaded = retry_.Run([&] {
    std::string bytes;
    if (!platform::ReadFile(CfgPath(), bytes)) {
      readError = errno;
      outcome = readError == ENOENT ? LoadResult::kDefaults : LoadResult::kUnreadable;
      // A FIFO, a device or a folder at the name does not become a file by waiting; it has
      // been said once on standard error.
      refused = readError == platform::kNotRegularFile;
      return refused;
    }
    outcome = LoadResult::kDefaults;
    return ReadConfigBytes(bytes, cfg);
  });
  if (loaded && !refused) {
    // An old file's scrambled password is replaced by its hash; the next save stores it.
    cfg.options.UpgradeLegacyPassword();
    return LoadResult::kLoaded;
  }
  if (outcome == LoadResult::kUnreadable) {
    if (error) *error = platform::FileErrorText(readError != 0 ? readError : EIO);
    return LoadResult::kUnreadable;
  }
  std::optional<uint32_t> language;
  if (registry_) {
    language = registry_->GetNumber(platform::kProductKey, "dwClientLanguage");
  } else {
    language = platform::RegistryStore().GetNumber(platform::kProductKey, "dwClientLanguage");
  }
  cfg.nLanguage = language.value_or(0);
  cfg.options.SetDefaults();
  cfg.aUps.clear();
  cfg.aTasks.clear();
  // The damaged file may still hold much of what the user set up: it is kept beside the
  // new one, and never written over when it cannot be kept.
  if (platform::KeepAside(CfgPath(), kBadSuffix)) SaveConfig(cfg);
  return LoadResult::kDefaults;
}

bool ConfigFile::SaveConfig(const ClientConfig& cfg) const {
  const std::string bytes = WriteConfigBytes(cfg);
  const std::string path = CfgPath();
  // Owner only: the file holds the options password hash and the mail settings. Sessions
  // see it through the client's session socket, never the file.
  return retry_.Run([&] { return platform::WriteFileAtomic(path, bytes, 0600); });
}

void ConfigFile::LoadModelTable(ClientConfig& cfg) const {
  cfg.aModels.clear();
  std::string text;
  if (!platform::ReadFile(DatPath(), text)) return;
  ParseModelTable(text, LoadStr(kTextUnavailable), cfg.aModels);
}

bool ConfigFile::ReadLanguage(uint32_t& language) const {
  return platform::ReadFileRetrying(
      CfgPath(), [&](const std::string& bytes) { return ReadConfigLanguage(bytes, language); },
      retry_);
}

}  // namespace trvx
