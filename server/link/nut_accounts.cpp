/*
 * Loads and saves a line-based accounts file and answers the two questions asked of it. User lines
 * hold a libsodium password hash, which CheckLogin verifies; upstream lines hold the password
 * itself, since it has to be sent on, and FindUpstream returns it. Hashing and verifying both wait
 * for SodiumReady.
 */
#include "server/link/nut_accounts.h"

#include <sodium.h>

#include "platform/private_file.h"
#include "server/link/nut_protocol.h"

namespace trvx::nut {

namespace {

constexpr size_t kMaxFileSize = 64 * 1024;

bool SodiumReady() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure. The static runs it once.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A hash of a password nobody knows, so that an unknown name costs as much as a known one.
const std::string& DummyHash() {
  static const std::string hash = HashPassword("tarvex-no-such-user");
  return hash;
}

}  // namespace

std::string AccountsPathFor(const std::string& registryPath) {
  return platform::PathBesideRegistry(registryPath, "nut-accounts");
}

bool ValidWord(std::string_view word) {
  if (word.empty() || word.size() > 64) return false;
  for (char c : word) {
    unsigned char u = static_cast<unsigned char>(c);
    // Spaces separate words, and quotes and backslashes are quoting characters in NUT lines, so a
    // word without them can be written as it is.
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

std::optional<Accounts> LoadAccounts(const std::string& path, std::string* why) {
  std::optional<std::string> file = platform::ReadOwnerOnlyFile(path, kMaxFileSize, why);
  // nullopt means the file could not be read; a file without usable lines gives empty Accounts
  // instead.
  if (!file) return std::nullopt;
  const std::string& data = *file;

  Accounts a;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    // The last line may lack its newline; pos then moves past the end and the loop stops.
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto words = SplitLine(line);
    if (!words || words->empty() || (*words)[0].rfind('#', 0) == 0) continue;
    const auto& w = *words;
    // crypto_pwhash_STRBYTES includes the terminating zero, so a hash must be shorter than that.
    if (w[0] == "user" && w.size() == 3 && ValidWord(w[1]) && !w[2].empty() &&
        w[2].size() < crypto_pwhash_STRBYTES) {
      a.users.push_back({w[1], w[2]});
    } else if (w[0] == "upstream" && w.size() == 4 && ParseTarget(w[1]) && ValidWord(w[2]) &&
               ValidWord(w[3])) {
      // The target is stored as ParseTarget writes it, and FindUpstream compares whole strings, so
      // callers must look it up in that same form.
      a.upstreams.push_back({ParseTarget(w[1])->Text(), w[2], w[3]});
    }
    // Anything else is ignored: a damaged line never grants a login.
  }
  return a;
}

bool SaveAccounts(const std::string& path, const Accounts& accounts) {
  // The file is rebuilt from `accounts` alone: comments added by hand and lines the loader ignored
  // do not survive a save.
  std::string out =
      "# Tarvex NUT accounts (trvx-nut-account). Keep this file mode 0600.\n"
      "#   user NAME HASH                          may log in to TrvxS as a secondary monitor\n"
      "#   upstream UPS@HOST:PORT NAME PASSWORD    sent to the NUT server of a nut: port\n";
  for (const User& u : accounts.users) out += "user " + u.name + " " + u.hash + "\n";
  for (const Upstream& u : accounts.upstreams)
    out += "upstream " + u.target + " " + u.name + " " + u.password + "\n";
  return platform::WriteOwnerOnlyFile(path, out);
}

std::string HashPassword(std::string_view password) {
  if (!SodiumReady()) return {};
  char hash[crypto_pwhash_STRBYTES];
  // The string holds its own random salt and cost limits, so hashing the same password twice gives
  // different results and only the verify function can compare them.
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return {};
  return hash;
}

bool CheckLogin(const Accounts& accounts, std::string_view name, std::string_view password) {
  if (!SodiumReady()) return false;
  const User* user = nullptr;
  // The scan does not stop at a match, so the last of several equal names counts; FindUpstream
  // takes the first.
  for (const User& u : accounts.users)
    if (u.name == name) user = &u;
  const std::string& hash = user ? user->hash : DummyHash();
  bool ok = !hash.empty() &&
            crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  // Matching the dummy hash is not enough; the name must exist too.
  return ok && user != nullptr;
}

std::optional<Upstream> FindUpstream(const Accounts& accounts, const std::string& target) {
  for (const Upstream& u : accounts.upstreams)
    if (u.target == target) return u;
  return std::nullopt;
}

}  // namespace trvx::nut
