#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/model/task_config.h"
#include "client/model/trvx_config.h"
#include "client/model/ups_config.h"
#include "client/model/ups_model.h"
#include "platform/file_util.h"

namespace trvx {

namespace platform {
class RegistryStore;
}

using UpsList = std::vector<std::unique_ptr<CUPSConfig>>;
using TaskList = std::vector<std::unique_ptr<CTaskConfig>>;
using ModelTable = std::vector<std::unique_ptr<CUpsModel>>;

// Everything the client remembers between runs, in its stored order, plus the model
// table read at start-up. A UPS entry's position in `aUps` is its UPS index.
struct ClientConfig {
  uint32_t nLanguage = 0;  // 0 Polish, 1 English; takes effect at the next start
  CTrvxConfig options;
  UpsList aUps;
  TaskList aTasks;
  ModelTable aModels;  // not stored

  // The entry with `dwId`, or nullptr.
  CUPSConfig* FindUps(uint32_t dwId) const;
};

// The stored byte layout of the configuration file.
std::string WriteConfigBytes(const ClientConfig& cfg);
// Reads a whole file image into `cfg` (language, options, both lists). On failure the
// lists of `cfg` are left as they were and false is returned. Bytes after the task list
// are ignored.
bool ReadConfigBytes(std::string_view bytes, ClientConfig& cfg);
// The language number at the front of a configuration file image.
bool ReadConfigLanguage(std::string_view bytes, uint32_t& language);
// Parses the model table text; rows are appended to `models`. `unavailable` replaces a
// manufacturer of exactly "-".
void ParseModelTable(std::string_view text, const std::string& unavailable, ModelTable& models);

// The client's files in its working folder: "TrvxC.cfg" and "TrvxC.dat".
class ConfigFile {
 public:
  // `folder` without a trailing "/" ("." in production); `registry` is read for
  // "dwClientLanguage" when the file cannot be read (nullptr: the default store).
  explicit ConfigFile(std::string folder = ".", platform::RetryPolicy retry = platform::FileRetry(),
                      const platform::RegistryStore* registry = nullptr);

  std::string CfgPath() const { return folder_ + "/TrvxC.cfg"; }
  std::string DatPath() const { return folder_ + "/TrvxC.dat"; }
  // The lock file TrvxC and trvx-config take around their edits of "TrvxC.cfg".
  std::string LockPath() const { return folder_ + "/TrvxC.lck"; }

  // True when the file was read. Otherwise, after the retries: the language from the
  // registry (or 0), default options, empty lists, the unreadable file kept as
  // "TrvxC.cfg.bad" (platform::KeepAside), then the defaults saved at once, false. When the
  // file cannot be kept the defaults are not saved over it.
  // A password still in the old scrambled form is converted to its hash in memory.
  bool LoadConfig(ClientConfig& cfg) const;
  // Writes the file atomically, with retries; false when every attempt failed.
  bool SaveConfig(const ClientConfig& cfg) const;
  // Reads the model table; a missing or unreadable file leaves it empty.
  void LoadModelTable(ClientConfig& cfg) const;
  // The language stored at the front of the file, with retries; false when unreadable.
  bool ReadLanguage(uint32_t& language) const;

 private:
  std::string folder_;
  platform::RetryPolicy retry_;
  const platform::RegistryStore* registry_;
};

}  // namespace trvx
