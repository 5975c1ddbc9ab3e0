#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trvx::web {

// What trvx-web is told: where it listens, its TLS files and accounts, the folders it serves
// and keeps its history in, and where the client's session socket is. One table of keys
// serves the settings file ("key = value" lines, "#" comments) and the command line
// ("--key value"); the command line wins.
struct WebSettings {
  std::string listen = "127.0.0.1";
  uint16_t port = 8890;
  std::string certificateFile;  // PEM
  std::string keyFile;          // PEM, owner-only
  std::string accountsFile;     // empty: <state>/web-accounts
  std::string pagesDir = "/opt/tarvex/web";
  std::string dygraphsDir = "/usr/share/javascript/dygraphs";
  std::string stateDir;                     // empty: $STATE_DIRECTORY or the user's own
  std::vector<std::string> sessionSockets;  // empty: the client's usual places
};

inline constexpr const char* kDefaultSettingsFile = "/etc/tarvex/trvx-web.conf";

struct SettingKey {
  std::string_view key;
  std::string_view help;
  // False with a reason for a value that does not fit.
  bool (*apply)(WebSettings&, std::string_view value, std::string& error);
};
const std::vector<SettingKey>& SettingKeys();

// One key's value; false with `error` for an unknown key or a bad value.
bool ApplySetting(WebSettings& s, std::string_view key, std::string_view value, std::string& error);
// The settings file; a missing one changes nothing when `mayBeMissing`.
bool ReadSettingsFile(const std::string& path, bool mayBeMissing, WebSettings& s,
                      std::string& error);

// The folder the history goes to when none is named: the service manager's state directory,
// for root the service's (/var/lib/tarvex-web), else the user's own ($XDG_STATE_HOME or
// ~/.local/state, then "tarvex-web").
std::string DefaultStateDir();

}  // namespace trvx::web
