#include "tools/config/config_tool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <thread>

#include "client/core/session_client.h"
#include "client/core/session_protocol.h"
#include "client/core/ups_devices_edit.h"
#include "client/events/event_log.h"
#include "client/events/events_actions_edit.h"
#include "client/events/scheduler.h"
#include "client/model/config_file.h"
#include "client/model/date_text.h"
#include "common/codepage.h"
#include "common/single_line.h"
#include "common/string_table.h"
#include "platform/file_lock.h"
#include "platform/file_util.h"
#include "platform/journal.h"
#include "platform/registry_store.h"
#include "platform/serial_port_map.h"
#include "platform/shutdown.h"
#include "resources/catalogues.h"
#include "server/app/server_config.h"
#include "tools/config/mail_commands.h"
#include "tools/config/server_port.h"
#include "tools/config/setting_keys.h"
#include "tools/config/values.h"

namespace trvx::config_tool {

namespace {

const char* const kEventKeys[kEventCount] = {"mains-present",      "mains-failure",
                                             "battery-discharged", "system-shutdown",
                                             "communication-loss", "program-startup",
                                             "program-shutdown",   "communication-loss-on-battery",
                                             "avr-mode",           "scheduled-switch-off",
                                             "bypass-mode"};
const char* const kEventNames[kEventCount] = {"Mains present",      "Mains failure",
                                              "Battery discharged", "System shutdown",
                                              "Communication loss", "Program startup",
                                              "Program shutdown",   "Communication loss on battery",
                                              "AVR mode",           "Scheduled UPS switch off",
                                              "Bypass mode"};

// A refusal: what is wrong, in one line, and nothing is written.
struct Refusal {
  std::string text;
};

template <class T>
T Take(Checked<T> typed) {
  if (!typed) throw Refusal{std::move(typed.refusal)};
  return std::move(typed.value);
}

// "key=value" words into an ordered list; a key given twice is refused.
std::vector<std::pair<std::string, std::string>> KeyValues(const std::vector<std::string>& words) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  for (const std::string& w : words) {
    const size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0) throw Refusal{"\"" + w + "\" is not key=value"};
    std::string key = Lower(w.substr(0, eq));
    if (!seen.insert(key).second) throw Refusal{key + ": given twice"};
    out.emplace_back(std::move(key), w.substr(eq + 1));
  }
  if (out.empty()) throw Refusal{"nothing to set: give key=value"};
  return out;
}

QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

void PrintJson(std::ostream& out, const QJsonObject& o) {
  out << QJsonDocument(o).toJson(QJsonDocument::Indented).toStdString();
}

// "name:" padded to the width of the longest label of its block.
std::string Label(const char* name, size_t width) {
  std::string l = std::string(name) + ":";
  l.resize(std::max(width, l.size() + 1), ' ');
  return l;
}

template <class Row>
const Row* Find(std::span<const Row> rows, const std::string& key) {
  for (const Row& r : rows) {
    if (key == r.key) return &r;
  }
  return nullptr;
}

// ------------------------------------------------------------------------------ server

struct ServerFiles {
  std::string folder;
  std::string path;
};

ServerFiles ServerFolder(const std::string& given, const platform::RegistryStore& registry) {
  std::string folder = given;
  if (folder.empty()) {
    if (auto p = RegistryServerPath(registry)) folder = *p;
  }
  if (folder.empty()) {
    throw Refusal{"no server folder: sUpsServerPath is not set in " + registry.Path() +
                  "; give --server-folder DIR"};
  }
  return {folder, folder + "/TrvxS.cfg"};
}

// Why a settings file that exists was not read: this user's rights, or its content. `live`
// names the way a user without them still gets at the settings.
std::string UnreadableText(const std::string& path, const char* live) {
  if (::access(path.c_str(), R_OK) != 0 && errno == EACCES) {
    return path + " cannot be read by this user: only root may read it; run trvx-config as root" +
           live;
  }
  return path + " cannot be read; it was left as it is";
}

// The file, or the defaults TrvxS would start with when it has none.
ServerConfig LoadServer(const ServerFiles& files, const platform::RegistryStore& registry,
                        bool& exists) {
  ServerConfig cfg;
  exists = platform::FileExists(files.path);
  if (!exists) {
    cfg.dwLanguage = RegistryServerLanguage(registry).value_or(0);
    return cfg;
  }
  if (!LoadServerConfigFile(files.path, cfg, platform::FileRetry())) {
    throw Refusal{UnreadableText(files.path, "")};
  }
  return cfg;
}

// --- the registry store's unreadable lines: listed by "show", said by every other command

// The lines, and for the client what they mean for its shutdown (the default runs).
std::vector<std::string> StoreProblems(const Environment& env, bool client) {
  std::vector<std::string> lines;
  for (const auto& u : env.registry.UnreadableLines()) lines.push_back(env.registry.Describe(u));
  if (client) {
    for (const auto& c : platform::UnreadableShutdownCommands(env.registry)) {
      lines.push_back(platform::UnreadableShutdownNotice(c));
    }
  }
  return lines;
}

void ShowStoreProblems(Environment& env, bool client, QJsonObject* json) {
  const std::vector<std::string> lines = StoreProblems(env, client);
  if (json != nullptr) {
    QJsonArray a;
    for (const std::string& l : lines) a.append(Q(l));
    (*json)["registryProblems"] = a;
    return;
  }
  if (lines.empty()) return;
  env.out << "  registry store:\n";
  for (const std::string& l : lines) env.out << "    " << l << "\n";
}

int ServerShow(Environment& env, const ServerFiles& files, bool json) {
  bool exists = false;
  const ServerConfig cfg = LoadServer(files, env.registry, exists);
  if (json) {
    QJsonObject o;
    o["file"] = Q(files.path);
    o["fileExists"] = exists;
    for (const ServerSettingKey& k : ServerSettingKeys())
      o[k.json] = k.shownJson(cfg, env.registry);
    o["device"] = Q(DeviceOfPort(env.registry, cfg.nPort));
    ShowStoreProblems(env, false, &o);
    PrintJson(env.out, o);
    return kOk;
  }
  env.out << "TrvxS settings: " << files.path << (exists ? "" : " (missing: the defaults)") << "\n";
  for (const ServerSettingKey& k : ServerSettingKeys()) {
    if (k.label != nullptr)
      env.out << "  " << Label(k.label, 10) << k.shown(cfg, env.registry) << "\n";
  }
  ShowStoreProblems(env, false, nullptr);
  return kOk;
}

int ServerSet(Environment& env, const ServerFiles& files, const std::vector<std::string>& words) {
  bool exists = false;
  ServerConfig cfg = LoadServer(files, env.registry, exists);
  ServerChange change{env.registry, {}};
  for (const auto& [key, value] : KeyValues(words)) {
    const ServerSettingKey* k = Find(ServerSettingKeys(), key);
    if (k == nullptr) {
      throw Refusal{key + ": not a server setting (" + KeyList(ServerSettingKeys()) + ")"};
    }
    if (std::string refused = k->set(cfg, change, key, value); !refused.empty()) {
      throw Refusal{std::move(refused)};
    }
  }
  const std::string& newDevice = change.newDevice;
  if (!newDevice.empty() && cfg.nPort != kSimulationPort) {
    if (!env.registry.SetString(platform::kSerialCommKey, newDevice,
                                platform::SerialPortName(cfg.nPort))) {
      throw Refusal{"port: cannot add " + newDevice + " to the serial port map in " +
                    env.registry.Path()};
    }
    env.out << "mapped " << newDevice << " to " << platform::SerialPortName(cfg.nPort) << "\n";
  }
  if (!SaveServerConfig(files.path, cfg)) throw Refusal{"cannot write " + files.path};
  env.out << "wrote " << files.path << "\n";
  if (env.serverRunning && env.serverRunning()) {
    env.out << "TrvxS is running: restart it for the change to take effect\n";
  }
  return kOk;
}

int ServerPorts(Environment& env, bool json) {
  platform::RefreshSerialPortMap(env.registry);
  const auto map = platform::SerialPortMap(env.registry);
  if (json) {
    QJsonArray a;
    for (const auto& e : map) {
      QJsonObject o;
      o["port"] = static_cast<qint64>(e.port);
      o["name"] = Q(platform::SerialPortName(e.port));
      o["device"] = Q(e.device);
      a.append(o);
    }
    QJsonObject root;
    root["ports"] = a;
    PrintJson(env.out, root);
    return kOk;
  }
  if (map.empty()) env.out << "no serial port in the map; COM1 and COM2 are offered\n";
  for (const auto& e : map) {
    env.out << platform::SerialPortName(e.port) << "  " << e.device << "\n";
  }
  return kOk;
}

// ------------------------------------------------------------------------------ client

// Where the client's settings are read and changed. When a client runs, through its
// session socket: reads see the live configuration and a change is sent as a new image that
// the client applies and saves at once. Otherwise the file, under the lock file the client
// also takes, so a client starting meanwhile reads the file only after the change is saved.
class ClientStore {
 public:
  // `live` false: the file only, even when a client runs (a folder other than its own).
  ClientStore(Environment& env, std::string folder, bool live)
      : env_(env), folder_(std::move(folder)), mayGoLive_(live) {}

  // For a change: the session of a running client (with the right to change), else the
  // file under the lock.
  void AttachForChange();
  // For reading: the session of a running client when one answers, else the file as it is.
  void AttachForRead();
  bool Live() const { return live_; }
  SessionClient& Session() { return session_; }
  // Waits for the image that follows a stale reply.
  void AwaitNewImage(uint64_t old);

 private:
  bool TrySession();
  void EnsureChangeRight();

  Environment& env_;
  std::string folder_;
  bool mayGoLive_ = true;
  bool attached_ = false;
  bool changing_ = false;
  bool live_ = false;
  SessionClient session_;
  platform::FileLock lock_;
};

// The change was made to an image the running client has replaced since: the command runs
// again on the new one.
struct StaleImage {};

constexpr int kSessionTimeoutMs = 10'000;
constexpr int kStaleRetries = 200;

bool ClientStore::TrySession() {
  if (!mayGoLive_ || env_.sessionSockets.empty()) return false;
  std::string error;
  switch (session_.Connect(env_.sessionSockets, 1000, error)) {
    case SessionClient::ConnectResult::kConnected:
      // A socket passed over on the way is worth knowing about: somebody planted it.
      if (!error.empty()) env_.err << "trvx-config: " << platform::JournalSafe(error) << "\n";
      live_ = true;
      return true;
    case SessionClient::ConnectResult::kNoService:
      return false;
    case SessionClient::ConnectResult::kNotMember:
      // The client runs; its file is root's alone, so there is nothing else to read.
      throw Refusal{error};
    case SessionClient::ConnectResult::kUntrusted:
      // Not even the file is edited: whoever serves that socket wants to be taken for the
      // client, and the user must hear of it.
      throw Refusal{error};
    case SessionClient::ConnectResult::kRefused:
    case SessionClient::ConnectResult::kBroken:
    case SessionClient::ConnectResult::kVersion:
      break;
  }
  throw Refusal{"TrvxC: " + error};
}

void ClientStore::AttachForRead() {
  if (attached_) return;
  attached_ = true;
  TrySession();
}

void ClientStore::AttachForChange() {
  if (attached_ && (changing_ || live_)) {
    if (live_ && !changing_) EnsureChangeRight();
    changing_ = true;
    return;
  }
  attached_ = true;
  changing_ = true;
  const auto until = std::chrono::steady_clock::now() + env_.lockWait;
  for (;;) {
    if (TrySession()) {
      EnsureChangeRight();
      return;
    }
    bool busy = false;
    if (lock_.Acquire(ConfigFile(folder_).LockPath(), std::chrono::milliseconds(0), &busy)) {
      return;
    }
    // A folder this user cannot write: the save will say so.
    if (!busy) return;
    if (std::chrono::steady_clock::now() >= until) {
      throw Refusal{
          "TrvxC.lck stays locked (a client is starting, or another trvx-config is "
          "changing the settings) and no client answers on its session socket"};
    }
    // Several tools waiting together must not wake in step.
    static std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + jitter() % 30));
  }
}

void ClientStore::EnsureChangeRight() {
  const session::Hello& h = session_.Hello();
  if (h.rights & session::kRightChange) return;
  if (!h.hasPassword) {
    throw Refusal{
        "only root and the client's user change the settings of the running TrvxC (no "
        "options password is set for members of group tarvex)"};
  }
  std::string password;
  if (!env_.readSecret || !env_.readSecret(password)) {
    throw Refusal{"a member of group tarvex gives the options password on standard input"};
  }
  const uint32_t request = session_.NextRequest();
  session::Reply reply;
  std::string error;
  if (!session_.Call(
          session::Encode(session::CheckPassword{request, Take(ToStored("password", password))}),
          request, reply, kSessionTimeoutMs, error)) {
    throw Refusal{"TrvxC: " + error};
  }
  if (reply.code != session::ReplyCode::kOk) throw Refusal{reply.reason};
}

void ClientStore::AwaitNewImage(uint64_t old) {
  while (session_.Image().revision == old) {
    if (!session_.NextFrame(kSessionTimeoutMs)) throw Refusal{"TrvxC: the session has ended"};
  }
}

struct ClientFiles {
  std::string folder;
  std::string path;
  ClientStore* store = nullptr;
};

ClientFiles ClientFolder(const std::string& given, const platform::RegistryStore& registry) {
  std::string folder = given;
  if (folder.empty()) {
    if (auto p = registry.GetString(platform::kProductKey, "sUpsClientPath")) folder = *p;
  }
  if (folder.empty()) {
    throw Refusal{"no client folder: sUpsClientPath is not set in " + registry.Path() +
                  "; give --client-folder DIR"};
  }
  return {folder, folder + "/TrvxC.cfg"};
}

// The texts new entries get (warning texts) come in the client's language.
void LoadClientTexts(const ClientFiles& files, uint32_t language, const Environment& env) {
  SetDateLanguage(language == 1 ? 1 : 0);
  Strings().Clear();
  Strings().LoadCatalogue(res::TrvxCPolish());
  if (language != 1) return;
  for (const std::string& dir : {files.folder, env.programDir}) {
    if (!dir.empty() && platform::FileExists(dir + "/TrvxC__.en") &&
        Strings().LoadModuleFile(dir + "/TrvxC__.en")) {
      return;
    }
  }
  env.err << "trvx-config: TrvxC__.en not found; new entries get the Polish texts\n";
}

bool LoadClient(const ClientFiles& files, const Environment& env, ClientConfig& cfg) {
  if (files.store != nullptr && files.store->Live()) {
    const session::Image& image = files.store->Session().Image();
    if (!ReadConfigBytes(image.bytes, cfg)) {
      throw Refusal{"the running TrvxC sent a configuration that does not load"};
    }
    // The hash never leaves the client; this only makes "password: set" true.
    if (image.hasPassword) cfg.options.sPassword = "(set)";
    LoadClientTexts(files, cfg.nLanguage, env);
    return true;
  }
  const bool exists = platform::FileExists(files.path);
  if (!exists) {
    cfg.nLanguage = env.registry.GetNumber(platform::kProductKey, "dwClientLanguage").value_or(0);
    cfg.options.SetDefaults();
  } else {
    std::string bytes;
    if (!platform::ReadFile(files.path, bytes) || !ReadConfigBytes(bytes, cfg)) {
      throw Refusal{UnreadableText(
          files.path, ", or while TrvxC runs as a member of group tarvex, through its session")};
    }
  }
  LoadClientTexts(files, cfg.nLanguage, env);
  return exists;
}

// The running client applied the change but could not write TrvxC.cfg: it works with the
// change until it ends, and loses it then.
struct NotSaved {
  std::string text;
};

// The running client was checking as many images as it takes: the command runs again shortly.
struct BusyClient {};

// The answer of the running client to a change.
void Answered(const session::Reply& reply) {
  if (reply.code == session::ReplyCode::kStale) throw StaleImage{};
  if (reply.code == session::ReplyCode::kBusy) throw BusyClient{};
  if (reply.code == session::ReplyCode::kFailed) throw NotSaved{reply.reason};
  if (reply.code != session::ReplyCode::kOk) throw Refusal{"TrvxC: " + reply.reason};
}

void SaveClient(Environment& env, const ClientFiles& files, const ClientConfig& cfg) {
  if (files.store != nullptr && files.store->Live()) {
    SessionClient& session = files.store->Session();
    const uint32_t request = session.NextRequest();
    session::Reply reply;
    std::string error;
    const std::string frame = session::Encode(
        session::ApplyImage{request, session.Image().revision, WriteConfigBytes(cfg)});
    if (!session.Call(frame, request, reply, kSessionTimeoutMs, error)) {
      throw Refusal{"TrvxC: " + error};
    }
    Answered(reply);
    env.out << "applied by the running TrvxC (revision " << session.Image().revision << ")\n";
    return;
  }
  if (!ConfigFile(files.folder).SaveConfig(cfg)) throw Refusal{"cannot write " + files.path};
  env.out << "wrote " << files.path << "\n";
}

std::string EntryName(const CUPSConfig& e) {
  const std::string loc = Trim(Shown(e.sLocation));
  return (loc.empty() ? "" : loc + " ") + "[" + Shown(e.sAddress) + "]";
}

// --ups: an address (letter case ignored) or the entry's identifier; "all" for every entry.
std::vector<size_t> SelectEntries(const ClientConfig& cfg, const std::string& which,
                                  bool allowAll) {
  if (cfg.aUps.empty()) throw Refusal{"the UPS devices list is empty: add one first"};
  std::vector<size_t> out;
  if (which.empty()) {
    if (cfg.aUps.size() > 1) {
      throw Refusal{"several UPS devices are listed: choose one with --ups ADDRESS" +
                    std::string(allowAll ? " or --ups all" : "")};
    }
    return {0};
  }
  if (Lower(which) == "all") {
    if (!allowAll) throw Refusal{"--ups all is not possible here"};
    for (size_t i = 0; i < cfg.aUps.size(); ++i) out.push_back(i);
    return out;
  }
  const std::string want = Lower(Trim(which));
  for (size_t i = 0; i < cfg.aUps.size(); ++i) {
    if (Lower(Trim(Shown(cfg.aUps[i]->sAddress))) == want ||
        std::to_string(cfg.aUps[i]->dwId) == want) {
      return {i};
    }
  }
  throw Refusal{"no UPS device " + which + " in the list"};
}

// Whether an address is this computer's, as far as that is known without a name lookup
// (which may wait on a name server for as long as it likes): a dotted IPv4 address against
// this computer's addresses, "localhost" by its name. For any other host name nothing is
// known: the client looks it up at its start and marks the entry local then.
std::optional<bool> KnownLocal(const std::string& address, const Environment& env) {
  in_addr a{};
  if (::inet_aton(address.c_str(), &a) != 0) {
    std::vector<std::string> local =
        env.localAddresses ? env.localAddresses() : std::vector<std::string>{};
    local.push_back("127.0.0.1");
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::find(local.begin(), local.end(), text) != local.end();
  }
  std::string name = Lower(address);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  return std::nullopt;
}

// Without a local UPS the client empties its task list at start; say so now instead.
void DropTasksWithoutLocalUps(Environment& env, ClientConfig& cfg) {
  if (!LocalUpsListed(cfg.aUps) && !cfg.aTasks.empty()) {
    cfg.aTasks.clear();
    env.out << "the scheduled tasks were removed: they need a local UPS\n";
  }
}

// A dotted IPv4 address, or a host name: labels of letters, digits and inner hyphens, each
// at most 63 long, 253 in all, with an optional final dot. Anything else can never be
// looked up, so the client would watch it as lost for ever.
bool IsHostOrIPv4(const std::string& address) {
  in_addr dotted{};
  if (::inet_pton(AF_INET, address.c_str(), &dotted) == 1) return true;
  std::string name = address;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label(name.data() + start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    start = end + 1;
  }
  // All digits and dots, yet not a valid dotted address ("1.2.3", "300.1.1.1").
  return name.find_first_not_of("0123456789.") != std::string::npos;
}

int UpsAdd(Environment& env, const ClientFiles& files, const std::string& typed) {
  ClientConfig cfg;
  LoadClient(files, env, cfg);
  const bool live = files.store != nullptr && files.store->Live();
  const std::string address = Take(ToStored("address", Trim(typed)));
  // The dialog's edit cuts a longer address off; a command line is told instead.
  if (address.size() > UpsDevicesEdit::kMaxAddress) {
    throw Refusal{"address: at most " + std::to_string(UpsDevicesEdit::kMaxAddress) +
                  " characters"};
  }
  // The UPS devices dialog's own rules: trimmed, not empty, one line, not listed already in
  // any letter case, and the smallest free identifier.
  UpsDevicesEdit edit(cfg.aUps);
  switch (edit.Add(address)) {
    case UpsDevicesEdit::AddResult::kAdded:
      if (!IsHostOrIPv4(address)) {
        throw Refusal{"address: \"" + Trim(typed) +
                      "\" is neither a host name nor an IPv4 address"};
      }
      break;
    case UpsDevicesEdit::AddResult::kEmpty:
      throw Refusal{"address: give an IP or DNS address, or localhost"};
    case UpsDevicesEdit::AddResult::kDuplicate:
      throw Refusal{"UPS with this address is already in list."};
    case UpsDevicesEdit::AddResult::kNotOneLine:
      throw Refusal{
          "address: holds a control character (a line break, an escape); it must be "
          "one line"};
  }
  const UpsDevicesEdit::Applied applied = edit.Apply(cfg.aUps, cfg.options.nSelected);
  CUPSConfig& entry = *applied.added.front();
  const uint32_t id = entry.dwId;
  // A running client finds out itself whether the address is this computer's; the file is
  // given the answer now where it is known without a lookup, as the client would at its
  // next start.
  std::optional<bool> known;
  if (!live) {
    known = KnownLocal(address, env);
    entry.bLocal = known.value_or(false) ? 1 : 0;
  }
  if (cfg.options.nSelected < 0) cfg.options.nSelected = 0;
  SaveClient(env, files, cfg);
  bool local = entry.bLocal != 0;
  if (live) {
    ClientConfig now;
    const CUPSConfig* found = nullptr;
    if (ReadConfigBytes(files.store->Session().Image().bytes, now)) found = now.FindUps(id);
    local = found != nullptr && found->bLocal != 0;
  }
  env.out << "added [" << typed << "] as UPS " << id << (local ? " (local)" : "") << "\n";
  if (!live && !known) {
    env.out << "whether " << Trim(typed)
            << " is this computer was not checked: TrvxC looks the name up when it starts "
               "and marks it local then\n";
  }
  return kOk;
}

int UpsRemove(Environment& env, const ClientFiles& files, const std::string& which) {
  ClientConfig cfg;
  LoadClient(files, env, cfg);
  const size_t index = SelectEntries(cfg, which, false).front();
  const uint32_t id = cfg.aUps[index]->dwId;
  const std::string name = EntryName(*cfg.aUps[index]);
  UpsDevicesEdit edit(cfg.aUps);
  edit.Remove(index);
  cfg.options.nSelected = edit.Apply(cfg.aUps, cfg.options.nSelected).selected;
  const bool live = files.store != nullptr && files.store->Live();
  // A running client drops the tasks itself when no local UPS is left.
  if (!live) DropTasksWithoutLocalUps(env, cfg);
  SaveClient(env, files, cfg);
  // As the dialog does: the removed device's lines leave the events log (the running
  // client has done so itself).
  if (!live) CEventLog(files.folder).ClearEntries(id);
  env.out << "removed " << name << "\n";
  return kOk;
}

// --- events

int ParseEvent(const std::string& v) {
  const std::string l = Lower(v);
  for (int i = 0; i < kEventCount; ++i) {
    if (l == kEventKeys[i] || l == std::to_string(i)) return i;
  }
  std::string list;
  for (const char* k : kEventKeys) list += (list.empty() ? "" : ", ") + std::string(k);
  throw Refusal{"no event \"" + v + "\"; events: " + list + " (or 0 to 10)"};
}

// The key of an action's check box.
const char* BoxKey(int action) {
  for (const EventSettingKey& k : EventSettingKeys()) {
    if (k.box && k.action == action) return k.key;
  }
  return "";
}

// The dialogs' message texts the tool words in English whatever the client's language.
std::string RefusalText(uint32_t messageId) {
  switch (messageId) {
    case 57358:
      return "Enter the file name.";
    case 57359:
      return "This field can not contain a national characters.";
    case 57360:
      return "This field can not be empty.";
    default:
      return "holds a control character (a line break, an escape); it must be one line";
  }
}

using KeyValueList = std::vector<std::pair<std::string, std::string>>;

// "OK" of an action's settings dialog. A ticked "Run" or "Send e-mail" needs fields the
// dialog accepts, also when no key of it was given.
void ApplyDialog(const EventDialogs& d, int action, CUPSEventCfg& ev) {
  switch (action) {
    case ACTION_WARN:
      d.warn.Apply(ev);
      return;
    case ACTION_RUN:
      if (const uint32_t refused = d.run.Refusal(); refused != 0) {
        throw Refusal{"program: " + RefusalText(refused)};
      }
      d.run.Apply(ev);
      return;
    case ACTION_MAIL:
      if (const auto refused = d.mail.Apply(ev)) {
        static const char* const kFields[] = {"mail-to", "smtp", "mail-from", "subject"};
        throw Refusal{std::string(kFields[refused->field]) + ": " +
                      RefusalText(refused->messageId)};
      }
      return;
    case ACTION_SHUTDOWN:
      d.shutdown.Apply(ev);
      return;
  }
}

// The event shown by `edit` set as the "Events and Actions" dialog and its settings dialogs
// would: the boxes clicked first, then each ticked action's settings through its dialog's edit.
void SetEvent(EventsActionsEdit& edit, const KeyValueList& kv) {
  std::array<std::vector<std::pair<const EventSettingKey*, std::string>>, kActionCount> settings;
  for (const auto& [key, value] : kv) {
    const EventSettingKey* k = FindEventSetting(key);
    if (k == nullptr) {
      throw Refusal{key + ": not an event setting (see: trvx-config client event show)"};
    }
    if (k->box) {
      const ActionCheck want = Take(ParseFlag(key, value)) ? ActionCheck::kOn : ActionCheck::kOff;
      // A mixed box turns on at the first click, off at the second.
      while (edit.Check(k->action) != want) edit.Click(k->action);
      continue;
    }
    settings[static_cast<size_t>(k->action)].push_back({k, value});
  }
  for (int action = ACTION_WARN; action < kActionCount; ++action) {
    const auto& given = settings[static_cast<size_t>(action)];
    if (!given.empty() && !edit.SettingsEnabled(action)) {
      throw Refusal{std::string(given.front().first->key) + ": needs " + BoxKey(action) +
                    "=on, as its settings are only open then"};
    }
  }
  // The dialogs open on the event as the clicks left it; each writes only its own fields.
  EventDialogs dialogs(edit);
  for (int action = ACTION_WARN; action < kActionCount; ++action) {
    if (!edit.SettingsEnabled(action)) continue;
    for (const auto& [k, value] : settings[static_cast<size_t>(action)]) {
      if (std::string refused = k->set(dialogs, k->key, value); !refused.empty()) {
        throw Refusal{std::move(refused)};
      }
    }
    ApplyDialog(dialogs, action, edit.SourceEvent());
  }
}

// The "Events and Actions" dialog's edit showing one event of the chosen entry, or of all of
// them ("Setting for all UPS devices").
std::unique_ptr<EventsActionsEdit> EditEvent(ClientConfig& cfg, const std::string& ups, int event) {
  const std::vector<size_t> chosen = SelectEntries(cfg, ups, true);
  const bool all = chosen.size() > 1 || Lower(ups) == "all";
  // The abilities are what the UPS reports to a running client, which the tool never hears:
  // a local entry is taken as able, so its switch-off choices can be stored.
  for (auto& entry : cfg.aUps) entry->bCanSwitchOff = entry->bCanAutoRestart = 1;
  auto edit =
      std::make_unique<EventsActionsEdit>(cfg.aUps, all ? -1 : static_cast<int>(chosen.front()));
  edit->Select(edit->DeviceLine(), event);
  return edit;
}

// What each action looks like across the chosen entries: the common value, or "mixed".
int EventShow(Environment& env, const ClientFiles& files, const std::string& eventWord,
              const std::string& ups, bool json) {
  ClientConfig cfg;
  LoadClient(files, env, cfg);
  const std::vector<size_t> chosen = SelectEntries(cfg, ups, true);
  std::vector<int> events;
  if (eventWord.empty()) {
    for (int i = 0; i < kEventCount; ++i) events.push_back(i);
  } else {
    events.push_back(ParseEvent(eventWord));
  }
  QJsonArray jsonEvents;
  const std::unique_ptr<EventsActionsEdit> edit = EditEvent(cfg, ups, events.front());
  for (int ev : events) {
    const CUPSEventCfg& first = cfg.aUps[chosen.front()]->aEvents[static_cast<size_t>(ev)];
    edit->Select(edit->DeviceLine(), ev);
    QJsonObject o;
    if (!json) env.out << kEventKeys[ev] << " (" << kEventNames[ev] << "):\n";
    for (const EventSettingKey& k : EventSettingKeys()) {
      const bool m = edit->Check(k.action) == ActionCheck::kMixed;
      const std::string value = k.shown(first);
      if (json) {
        o[k.key] = m ? QJsonValue("mixed") : QJsonValue(Q(value));
      } else {
        env.out << "  " << k.key << "=" << (m ? "(mixed)" : value) << "\n";
      }
    }
    if (json) {
      o["event"] = Q(kEventKeys[ev]);
      jsonEvents.append(o);
    }
  }
  if (json) {
    QJsonObject root;
    root["events"] = jsonEvents;
    PrintJson(env.out, root);
  }
  return kOk;
}

int EventSet(Environment& env, const ClientFiles& files, const std::string& eventWord,
             const std::string& ups, const std::vector<std::string>& words) {
  ClientConfig cfg;
  LoadClient(files, env, cfg);
  const int ev = ParseEvent(eventWord);
  const std::unique_ptr<EventsActionsEdit> edit = EditEvent(cfg, ups, ev);
  SetEvent(*edit, KeyValues(words));
  edit->Apply(cfg.aUps);
  SaveClient(env, files, cfg);
  return kOk;
}

// "Set default actions for all events", for the chosen entry or all of them.
int EventDefaults(Environment& env, const ClientFiles& files, const std::string& ups) {
  ClientConfig cfg;
  LoadClient(files, env, cfg);
  const std::unique_ptr<EventsActionsEdit> edit = EditEvent(cfg, ups, 0);
  edit->SetDefaults();
  edit->Apply(cfg.aUps);
  SaveClient(env, files, cfg);
  return kOk;
}

// --- tasks

const char* kRepeatNames[] = {"once", "daily", "weekly"};

int TaskAdd(Environment& env, const ClientFiles& files, const std::vector<std::string>& words) {
  ClientConfig cfg;
  LoadClient(files, env, cfg);
  if (!LocalUpsListed(cfg.aUps)) {
    throw Refusal{
        "scheduled tasks switch the local UPS off: add it first "
        "(trvx-config client ups add localhost)"};
  }
  if (words.size() < 2) throw Refusal{"task add needs DATE (YYYY-MM-DD) and TIME (HH:MM)"};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  char tail = 0;
  if (std::sscanf(words[0].c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) != 3 || y < 1900 ||
      mo < 1 || mo > 12 || d < 1 || d > 31) {
    throw Refusal{"date: \"" + words[0] + "\" is not YYYY-MM-DD"};
  }
  if (std::sscanf(words[1].c_str(), "%2d:%2d%c", &h, &mi, &tail) != 2 || h < 0 || h > 23 ||
      mi < 0 || mi > 59) {
    throw Refusal{"time: \"" + words[1] + "\" is not HH:MM"};
  }
  const TaskDateTime when{y, mo, d, h, mi, 0};
  if (TaskDateTime::FromTimeT(when.ToTimeT()).day != d) {
    throw Refusal{"date: " + words[0] + " does not exist"};
  }
  uint8_t repeat = 0;
  bool restart = false;
  int rh = 0, rm = 0;
  for (const auto& [key, value] : words.size() > 2
                                      ? KeyValues({words.begin() + 2, words.end()})
                                      : std::vector<std::pair<std::string, std::string>>{}) {
    if (key == "repeat") {
      const std::string l = Lower(value);
      if (l == "once") {
        repeat = 0;
      } else if (l == "daily" || l == "everyday") {
        repeat = 1;
      } else if (l == "weekly") {
        repeat = 2;
      } else {
        throw Refusal{"repeat: \"" + value + "\" is not once, daily or weekly"};
      }
    } else if (key == "restart-after") {
      // Hours and minutes, each 0 to 59, as the dialog's picker allows.
      if (std::sscanf(value.c_str(), "%2d:%2d%c", &rh, &rm, &tail) != 2 || rh < 0 || rh > 59 ||
          rm < 0 || rm > 59) {
        throw Refusal{"restart-after: \"" + value + "\" is not HH:MM (each 0 to 59)"};
      }
      restart = true;
    } else {
      throw Refusal{key + ": not a task setting (repeat, restart-after)"};
    }
  }
  std::optional<CTaskConfig> task = MakeTask(y, mo, d, h, mi, repeat, restart, rh, rm);
  if (!task) throw Refusal{"UPS device restart time can not be equal to 0."};
  // The scheduler dialog's edit: "Add", then OK.
  SchedulerEdit edit(cfg.aTasks);
  edit.Add(std::make_unique<CTaskConfig>(*task));
  edit.Apply(cfg.aTasks);
  SaveClient(env, files, cfg);
  env.out << "added task " << cfg.aTasks.size() << ": " << Shown(TaskText(*task)) << "\n";
  if (repeat == 0 && when.ToTimeT() < std::time(nullptr)) {
    env.out << "note: that time has passed, so this once-only task will never run\n";
  }
  return kOk;
}

int TaskRemove(Environment& env, const ClientFiles& files, const std::string& which) {
  ClientConfig cfg;
  LoadClient(files, env, cfg);
  if (cfg.aTasks.empty()) throw Refusal{"there is no scheduled task"};
  const long n = Take(ParseNumber("task", which, 1, static_cast<long>(cfg.aTasks.size())));
  // The scheduler dialog's edit: the line removed, then OK.
  SchedulerEdit edit(cfg.aTasks);
  edit.Remove(static_cast<size_t>(n - 1));
  edit.Apply(cfg.aTasks);
  SaveClient(env, files, cfg);
  return kOk;
}

// --- show and options

QJsonObject EventJson(const CUPSEventCfg& e) {
  QJsonObject o;
  for (const EventSettingKey& k : EventSettingKeys()) o[k.key] = Q(k.shown(e));
  return o;
}

std::string EventSummary(const CUPSEventCfg& e) {
  std::string s;
  auto add = [&s](const std::string& part) { s += (s.empty() ? "" : "; ") + part; };
  if (e.bLog) add("log");
  if (e.bWarn) {
    add("warning after " + std::to_string(e.nFirstWarn) + " s" +
        (e.bRepeatWarn ? ", every " + std::to_string(e.nWarnPeriod) + " s" : ""));
  }
  if (e.bRun) add("run " + Shown(e.sProgram) + " after " + std::to_string(e.nRunDelay) + " s");
  if (e.bMail) add("mail to " + Shown(e.sMailTo) + " after " + std::to_string(e.nMailDelay) + " s");
  if (e.bShutdown) {
    add("shutdown after " + std::to_string(e.nShutdownDelay / 60) + " min" +
        (e.bForced ? ", forced" : "") + (e.bSwitchOff ? ", UPS switched off" : "") +
        (e.bAutoStart ? ", UPS restarts with the mains" : ""));
  }
  return s.empty() ? "nothing" : s;
}

int ClientShow(Environment& env, const ClientFiles& files, bool json) {
  ClientConfig cfg;
  const bool exists = LoadClient(files, env, cfg);
  const bool live = files.store != nullptr && files.store->Live();
  const bool running = live || (env.clientRunning && env.clientRunning());
  if (json) {
    QJsonObject o;
    o["file"] = Q(files.path);
    o["fileExists"] = exists;
    o["clientRunning"] = running;
    for (const ClientSettingKey& k : ClientSettingKeys()) o[k.json] = k.shownJson(cfg);
    QJsonArray ups;
    for (const auto& e : cfg.aUps) {
      QJsonObject u;
      u["id"] = static_cast<qint64>(e->dwId);
      u["address"] = Q(Shown(e->sAddress));
      u["location"] = Q(Shown(e->sLocation));
      u["local"] = e->bLocal != 0;
      QJsonObject events;
      for (int i = 0; i < kEventCount; ++i) {
        events[kEventKeys[i]] = EventJson(e->aEvents[static_cast<size_t>(i)]);
      }
      u["events"] = events;
      ups.append(u);
    }
    o["ups"] = ups;
    QJsonArray tasks;
    for (const auto& t : cfg.aTasks) {
      QJsonObject j;
      j["action"] = t->nAction == 2 ? "switch-off-and-restart" : "switch-off";
      if (t->nAction == 2) j["restartAfter"] = t->nRestartDelay;
      char when[32];
      std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", t->tWhen.year, t->tWhen.month,
                    t->tWhen.day, t->tWhen.hour, t->tWhen.minute);
      j["when"] = when;
      j["repeat"] = kRepeatNames[std::min<int>(t->nRepeat, 2)];
      j["text"] = Q(Shown(TaskText(*t)));
      tasks.append(j);
    }
    o["tasks"] = tasks;
    ShowStoreProblems(env, true, &o);
    PrintJson(env.out, o);
    return kOk;
  }
  env.out << "TrvxC settings: " << files.path << (exists ? "" : " (missing: the defaults)") << "\n";
  if (live) {
    env.out << "  (live from the running TrvxC, revision "
            << files.store->Session().Image().revision << ")\n";
  } else if (running) {
    env.out << "  (TrvxC is running: this is what it last saved)\n";
  }
  for (const ClientSettingKey& k : ClientSettingKeys()) {
    env.out << "  " << Label(k.label, 17) << k.shown(cfg) << "\n";
  }
  env.out << "  UPS devices:" << (cfg.aUps.empty() ? " none" : "") << "\n";
  for (const auto& e : cfg.aUps) {
    env.out << "    " << e->dwId << "  " << EntryName(*e) << (e->bLocal ? "  local" : "") << "\n";
    for (int i = 0; i < kEventCount; ++i) {
      env.out << "        " << kEventKeys[i] << ": "
              << EventSummary(e->aEvents[static_cast<size_t>(i)]) << "\n";
    }
  }
  env.out << "  scheduled tasks:" << (cfg.aTasks.empty() ? " none" : "") << "\n";
  for (size_t i = 0; i < cfg.aTasks.size(); ++i) {
    env.out << "    " << i + 1 << "  " << Shown(TaskText(*cfg.aTasks[i])) << "\n";
  }
  ShowStoreProblems(env, true, nullptr);
  return kOk;
}

int UpsList(Environment& env, const ClientFiles& files, bool json) {
  ClientConfig cfg;
  LoadClient(files, env, cfg);
  if (json) {
    QJsonArray a;
    for (const auto& e : cfg.aUps) {
      QJsonObject u;
      u["id"] = static_cast<qint64>(e->dwId);
      u["address"] = Q(Shown(e->sAddress));
      u["location"] = Q(Shown(e->sLocation));
      u["local"] = e->bLocal != 0;
      a.append(u);
    }
    QJsonObject root;
    root["ups"] = a;
    PrintJson(env.out, root);
    return kOk;
  }
  for (const auto& e : cfg.aUps) {
    env.out << e->dwId << "  " << EntryName(*e) << (e->bLocal ? "  local" : "") << "\n";
  }
  return kOk;
}

int ClientSet(Environment& env, const ClientFiles& files, const std::vector<std::string>& words) {
  ClientConfig cfg;
  LoadClient(files, env, cfg);
  for (const auto& [key, value] : KeyValues(words)) {
    const ClientSettingKey* k = Find(ClientSettingKeys(), key);
    if (k == nullptr) {
      throw Refusal{key + ": not a client setting (" + KeyList(ClientSettingKeys()) + ")"};
    }
    if (k->set == nullptr) throw Refusal{key + ": " + k->notHere};
    if (std::string refused = k->set(cfg, key, value); !refused.empty()) {
      throw Refusal{std::move(refused)};
    }
  }
  SaveClient(env, files, cfg);
  return kOk;
}

int ClientPassword(Environment& env, const ClientFiles& files) {
  ClientConfig cfg;
  LoadClient(files, env, cfg);
  std::string first, second;
  if (!env.readSecret || !env.readSecret(first) || !env.readSecret(second)) {
    throw Refusal{"password: give it twice on standard input, one line each (empty removes it)"};
  }
  if (first != second) throw Refusal{"Both passwords has to be the same."};
  if (files.store != nullptr && files.store->Live()) {
    SessionClient& session = files.store->Session();
    const uint32_t request = session.NextRequest();
    session::Reply reply;
    std::string error;
    const std::string frame = session::Encode(
        session::SetPassword{request, session.Image().revision, Take(ToStored("password", first))});
    if (!session.Call(frame, request, reply, kSessionTimeoutMs, error)) {
      throw Refusal{"TrvxC: " + error};
    }
    Answered(reply);
    env.out << "applied by the running TrvxC\n";
  } else {
    if (!cfg.options.SetPassword(Take(ToStored("password", first)))) {
      throw Refusal{"password: hashing failed; nothing changed"};
    }
    SaveClient(env, files, cfg);
  }
  env.out << (first.empty() ? "password removed\n" : "password set\n");
  return kOk;
}

// ------------------------------------------------------------------------------ dispatch

struct UsageError {
  std::string text;
};

struct Args {
  std::string serverFolder, clientFolder, ups, event;
  bool json = false;
  std::vector<std::string> words;
};

Args ParseArgs(const std::vector<std::string>& in) {
  Args a;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& w = in[i];
    const bool hasValue = i + 1 < in.size();
    if (w == "--server-folder" && hasValue) {
      a.serverFolder = in[++i];
    } else if (w == "--client-folder" && hasValue) {
      a.clientFolder = in[++i];
    } else if (w == "--ups" && hasValue) {
      a.ups = in[++i];
    } else if (w == "--event" && hasValue) {
      a.event = in[++i];
    } else if (w == "--json") {
      a.json = true;
    } else if (w.size() > 2 && w.rfind("--", 0) == 0) {
      throw UsageError{"unknown option " + w};
    } else {
      a.words.push_back(w);
    }
  }
  return a;
}

const std::string& Word(const Args& a, size_t i, const char* what) {
  if (i >= a.words.size()) throw UsageError{std::string("missing ") + what};
  return a.words[i];
}

std::vector<std::string> Rest(const Args& a, size_t from) {
  return from < a.words.size()
             ? std::vector<std::string>(a.words.begin() + static_cast<long>(from), a.words.end())
             : std::vector<std::string>{};
}

void NoMore(const Args& a, size_t count) {
  if (a.words.size() > count) throw UsageError{"unexpected \"" + a.words[count] + "\""};
}

int Dispatch(const Args& a, Environment& env) {
  const std::string& program = Word(a, 0, "server or client");
  if (program == "server") {
    const std::string& verb = Word(a, 1, "server command (show, set, ports)");
    if (verb == "ports") {
      NoMore(a, 2);
      return ServerPorts(env, a.json);
    }
    const ServerFiles files = ServerFolder(a.serverFolder, env.registry);
    if (verb == "show") {
      NoMore(a, 2);
      return ServerShow(env, files, a.json);
    }
    if (verb == "set") return ServerSet(env, files, Rest(a, 2));
    throw UsageError{"unknown server command \"" + verb + "\""};
  }
  if (program != "client") throw UsageError{"say server or client, not \"" + program + "\""};
  const std::string& verb = Word(a, 1, "client command");
  // The mail accounts live beside the registry store, whatever the client's folder.
  if (verb == "mail" && Word(a, 2, "mail command (list, add, remove, test)") != "test") {
    MailContext accounts{env, {}, {}, {}, {}, {}};
    return MailCommand(Rest(a, 2), a.ups, a.event, accounts);
  }
  ClientFiles files = ClientFolder(a.clientFolder, env.registry);
  // A folder named on the command line that is not the registry's is not the running
  // client's: its file is edited as it is.
  const auto registered = env.registry.GetString(platform::kProductKey, "sUpsClientPath");
  ClientStore store(env, files.folder,
                    a.clientFolder.empty() || (registered && *registered == a.clientFolder));
  files.store = &store;
  auto changing = [&store](const std::function<int()>& command) {
    store.AttachForChange();
    for (int attempt = 0;; ++attempt) {
      const uint64_t revision = store.Live() ? store.Session().Image().revision : 0;
      try {
        return command();
      } catch (const StaleImage&) {
        if (attempt >= kStaleRetries) throw Refusal{"the running TrvxC kept changing; try again"};
        store.AwaitNewImage(revision);
      } catch (const BusyClient&) {
        if (attempt >= kStaleRetries) throw Refusal{"the running TrvxC stayed busy; try again"};
        // Several tools waiting together must not come back in step.
        static std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + jitter() % 80));
      }
    }
  };
  auto reading = [&store](const std::function<int()>& command) {
    store.AttachForRead();
    return command();
  };
  if (verb == "show") {
    NoMore(a, 2);
    return reading([&] { return ClientShow(env, files, a.json); });
  }
  if (verb == "set") {
    return changing([&] { return ClientSet(env, files, Rest(a, 2)); });
  }
  if (verb == "password") {
    NoMore(a, 2);
    return changing([&] { return ClientPassword(env, files); });
  }
  if (verb == "ups") {
    const std::string& sub = Word(a, 2, "ups command (list, add, remove)");
    if (sub == "list") {
      NoMore(a, 3);
      return reading([&] { return UpsList(env, files, a.json); });
    }
    if (sub == "add" || sub == "remove") {
      const std::string& which = Word(a, 3, "address");
      NoMore(a, 4);
      return changing(
          [&] { return sub == "add" ? UpsAdd(env, files, which) : UpsRemove(env, files, which); });
    }
    throw UsageError{"unknown ups command \"" + sub + "\""};
  }
  if (verb == "event") {
    const std::string& sub = Word(a, 2, "event command (show, set, defaults)");
    if (sub == "show") {
      NoMore(a, 4);
      return reading([&] {
        return EventShow(env, files, a.words.size() > 3 ? a.words[3] : "", a.ups, a.json);
      });
    }
    if (sub == "set") {
      const std::string& event = Word(a, 3, "event");
      return changing([&] { return EventSet(env, files, event, a.ups, Rest(a, 4)); });
    }
    if (sub == "defaults") {
      NoMore(a, 3);
      return changing([&] { return EventDefaults(env, files, a.ups); });
    }
    throw UsageError{"unknown event command \"" + sub + "\""};
  }
  if (verb == "mail") {
    MailContext mail{env,
                     [&store]() -> SessionClient* {
                       store.AttachForRead();
                       if (!store.Live()) return nullptr;
                       store.AttachForChange();  // a test mail is an action of the client's
                       return &store.Session();
                     },
                     [&](ClientConfig& cfg) { LoadClient(files, env, cfg); },
                     ParseEvent,
                     [](const ClientConfig& cfg, const std::string& which) {
                       return SelectEntries(cfg, which, false).front();
                     },
                     files.folder};
    return MailCommand(Rest(a, 2), a.ups, a.event, mail);
  }
  if (verb == "task") {
    const std::string& sub = Word(a, 2, "task command (list, add, remove)");
    if (sub == "list") {
      NoMore(a, 3);
      return reading([&] {
        ClientConfig cfg;
        LoadClient(files, env, cfg);
        for (size_t i = 0; i < cfg.aTasks.size(); ++i) {
          env.out << i + 1 << "  " << Shown(TaskText(*cfg.aTasks[i])) << "\n";
        }
        return kOk;
      });
    }
    if (sub == "add") {
      return changing([&] { return TaskAdd(env, files, Rest(a, 3)); });
    }
    if (sub == "remove") {
      const std::string& n = Word(a, 3, "task number");
      NoMore(a, 4);
      return changing([&] { return TaskRemove(env, files, n); });
    }
    throw UsageError{"unknown task command \"" + sub + "\""};
  }
  throw UsageError{"unknown client command \"" + verb + "\""};
}

}  // namespace

const char* UsageText() {
  return "usage: trvx-config [--server-folder DIR] [--client-folder DIR] [--json] COMMAND\n"
         "  server show | ports\n"
         "  server set [port=COMn|DEVICE|simulation] [location=TEXT] [language=pl|en]\n"
         "             [simulation=on|off]\n"
         "  client show\n"
         "  client set [port=N] [language=pl|en] [allow-changes=on|off] [hide-monitoring=on|off]\n"
         "  client password                  (new password twice on standard input)\n"
         "  client ups list | add ADDRESS | remove ADDRESS|ID\n"
         "  client event show [EVENT] [--ups ADDRESS|ID|all]\n"
         "  client event set EVENT [--ups ADDRESS|ID|all] KEY=VALUE...\n"
         "  client event defaults [--ups ADDRESS|ID|all]\n"
         "  client task list | remove N\n"
         "  client task add YYYY-MM-DD HH:MM [repeat=once|daily|weekly] [restart-after=HH:MM]\n"
         "  client mail list | add SERVER KEY=VALUE... | remove SERVER | test --ups U --event E\n"
         "Folders default to sUpsServerPath / sUpsClientPath of the registry store.\n"
         "While TrvxC runs, client commands read and change it through its session socket.\n";
}

int Run(const std::vector<std::string>& args, Environment& env) {
  try {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      env.out << UsageText();
      return kOk;
    }
    const Args a = ParseArgs(args);
    // "show" lists them in its output; every other command says them as the programs do.
    if (!(a.words.size() == 2 && a.words[1] == "show")) {
      for (const std::string& l : StoreProblems(env, false))
        env.err << "trvx-config: " << l << "\n";
    }
    return Dispatch(a, env);
  } catch (const UsageError& e) {
    env.err << "trvx-config: " << platform::JournalSafe(e.text) << "\n" << UsageText();
    return kUsage;
  } catch (const Refusal& r) {
    env.err << "trvx-config: " << platform::JournalSafe(r.text) << " (nothing was changed)\n";
    return kRefused;
  } catch (const NotSaved& n) {
    env.err << "trvx-config: applied by the running client, but it could not save"
            << (n.text.empty() ? "" : " (" + platform::JournalSafe(n.text) + ")")
            << "; the change is lost when TrvxC ends\n";
    return kNotSaved;
  }
}

}  // namespace trvx::config_tool
