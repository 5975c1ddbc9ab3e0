// The client configuration file as LoadConfig reads it: any content is refused or read
// without harm, a refused file leaves the lists alone, and whatever is read is written
// back in a form that reads the same again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/model/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  trvx::ClientConfig cfg;
  if (trvx::ReadConfigBytes(bytes, cfg)) {
    const std::string written = trvx::WriteConfigBytes(cfg);
    trvx::ClientConfig back;
    if (!trvx::ReadConfigBytes(written, back) || trvx::WriteConfigBytes(back) != written) {
      std::abort();
    }
    if (cfg.options.HasLegacyPassword()) {
      (void)trvx::legacy_password::Unscramble(cfg.options.sPassword);
    }
  } else if (!cfg.aUps.empty() || !cfg.aTasks.empty() || cfg.options.nPort != 8881) {
    std::abort();
  }
  uint32_t language = 0;
  (void)trvx::ReadConfigLanguage(bytes, language);
  // The same bytes as a model table.
  trvx::ModelTable models;
  trvx::ParseModelTable(bytes, "-", models);
  return 0;
}
