/*
 * Turns textual key/value pairs into fields of a WebSettings through one static table, where each
 * key carries its own setter. ReadSettingsFile splits a file into pairs and hands each to
 * ApplySetting, which looks the key up and runs the setter. Errors travel back as strings, each
 * level adding its context in front. DefaultStateDir stands apart and derives a folder from the
 * environment and the effective user.
 */
#include "web/service/web_settings.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace trvx::web {

namespace {

// Leaves the target untouched when the value is empty, so a default already there survives a
// rejected setting. Whether the path exists is not checked.
bool Path(std::string& into, std::string_view v, std::string& error) {
  if (v.empty()) {
    error = "an empty path";
    return false;
  }
  into = std::string(v);
  return true;
}

// The setter of a key that names one path.
template <std::string WebSettings::*Field>
bool SetPath(WebSettings& s, std::string_view v, std::string& error) {
  return Path(s.*Field, v, error);
}

}  // namespace

const std::vector<SettingKey>& SettingKeys() {
  // Built once, on the first call, so the returned reference stays valid for later callers. The
  // lambdas must stay captureless to convert to the plain function pointer in SettingKey.
  static const std::vector<SettingKey> kKeys = {
      {"listen", "the address to listen on (default 127.0.0.1; another needs TLS and a login)",
       SetPath<&WebSettings::listen>},
      {"port", "the TCP port (default 8890)",
       [](WebSettings& s, std::string_view v, std::string& e) {
         unsigned n = 0;
         const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
         // from_chars stops at the first character it can't use, so the end check is what rejects
         // "8890x". 70000 parses but fails the range test, which has to come before the narrowing
         // cast; 0 passes.
         if (ec != std::errc() || p != v.data() + v.size() || n > 65535) {
           e = "not a port: " + std::string(v);
           return false;
         }
         s.port = static_cast<uint16_t>(n);
         return true;
       }},
      {"tls-certificate", "the certificate (PEM) served on another address",
       SetPath<&WebSettings::certificateFile>},
      {"tls-key", "its private key (PEM, readable by the service alone)",
       SetPath<&WebSettings::keyFile>},
      {"accounts", "the web-accounts file (default <state>/web-accounts)",
       SetPath<&WebSettings::accountsFile>},
      {"pages", "the dashboard's folder (default /opt/tarvex/web)",
       SetPath<&WebSettings::pagesDir>},
      {"dygraphs", "the plotting library's folder (default /usr/share/javascript/dygraphs)",
       SetPath<&WebSettings::dygraphsDir>},
      {"state", "the folder of the history (default $STATE_DIRECTORY or ~/.local/state/tarvex-web)",
       SetPath<&WebSettings::stateDir>},
      {"session-socket", "the client's session socket (may be given more than once)",
       [](WebSettings& s, std::string_view v, std::string& e) {
         std::string p;
         if (!Path(p, v, e)) return false;
         // Appends, so repeating the key collects sockets, where the other keys keep the last
         // value given.
         s.sessionSockets.push_back(p);
         return true;
       }},
  };
  return kKeys;
}

bool ApplySetting(WebSettings& s, std::string_view key, std::string_view value,
                  std::string& error) {
  for (const SettingKey& k : SettingKeys()) {
    if (k.key != key) continue;
    std::string why;
    if (k.apply(s, value, why)) return true;
    error = std::string(key) + ": " + why;
    return false;
  }
  error = "unknown setting: " + std::string(key);
  return false;
}

bool ReadSettingsFile(const std::string& path, bool mayBeMissing, WebSettings& s,
                      std::string& error) {
  std::ifstream in(path);
  if (!in) {
    if (mayBeMissing) return true;
    error = "cannot read " + path;
    return false;
  }
  std::string line;
  int number = 0;
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    // getline removes only the "\n", so the "\r" of a CRLF file is dropped here.
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) {
      t.remove_suffix(1);
    }
    return t;
  };
  while (std::getline(in, line)) {
    ++number;
    const std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    // Splits at the first "=", so "pages = /a=b" gives the value "/a=b".
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) {
      error = path + ":" + std::to_string(number) + ": not \"key = value\"";
      return false;
    }
    std::string why;
    if (!ApplySetting(s, trim(t.substr(0, eq)), trim(t.substr(eq + 1)), why)) {
      error = path + ":" + std::to_string(number) + ": " + why;
      return false;
    }
  }
  return true;
}

std::string DefaultStateDir() {
  if (const char* d = std::getenv("STATE_DIRECTORY"); d != nullptr && *d != '\0') {
    // Several folders are separated by ":"; ours is the first.
    const std::string all(d);
    return all.substr(0, all.find(':'));
  }
  // Root works on the service's own folder (to add an account, to look at the history).
  if (::geteuid() == 0) return "/var/lib/tarvex-web";
  // A relative value is ignored and the choice falls through to HOME.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && *x == '/') {
    return std::string(x) + "/tarvex-web";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && *home == '/' ? home : "/tmp") + "/.local/state/tarvex-web";
}

}  // namespace trvx::web
