#include "server/link/nut_accounts.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_util.h"
#include "platform/registry_store.h"
#include "server/link/nut_protocol.h"

namespace trvx::nut {

namespace {

constexpr size_t kMaxFileSize = 64 * 1024;

bool SodiumReady() {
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
  platform::RegistryStore store(registryPath);
  const std::string& p = store.Path();
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  return dir + (dir == "/" ? "" : "/") + "nut-accounts";
}

bool ValidWord(std::string_view word) {
  if (word.empty() || word.size() > 64) return false;
  for (char c : word) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

std::optional<Accounts> LoadAccounts(const std::string& path, std::string* why) {
  auto refuse = [&](const std::string& reason) -> std::optional<Accounts> {
    if (why) *why = reason;
    return std::nullopt;
  };
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return refuse("it is a symbolic link");
    return refuse(errno == ENOENT ? "" : std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return refuse("it is not a regular file");
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    return refuse("it belongs to another user");
  }
  if ((st.st_mode & 077) != 0) {
    close(fd);
    return refuse("others may read or change it (chmod 600)");
  }
  if (st.st_size > static_cast<off_t>(kMaxFileSize)) {
    close(fd);
    return refuse("it is too large");
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return refuse(std::strerror(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxFileSize) {
      close(fd);
      return refuse("it is too large");
    }
  }
  close(fd);

  Accounts a;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto words = SplitLine(line);
    if (!words || words->empty() || (*words)[0].rfind('#', 0) == 0) continue;
    const auto& w = *words;
    if (w[0] == "user" && w.size() == 3 && ValidWord(w[1]) && !w[2].empty() &&
        w[2].size() < crypto_pwhash_STRBYTES) {
      a.users.push_back({w[1], w[2]});
    } else if (w[0] == "upstream" && w.size() == 4 && ParseTarget(w[1]) && ValidWord(w[2]) &&
               ValidWord(w[3])) {
      a.upstreams.push_back({ParseTarget(w[1])->Text(), w[2], w[3]});
    }
    // Anything else is ignored: a damaged line never grants a login.
  }
  return a;
}

bool SaveAccounts(const std::string& path, const Accounts& accounts) {
  std::string out =
      "# Tarvex NUT accounts (trvx-nut-account). Keep this file mode 0600.\n"
      "#   user NAME HASH                          may log in to TrvxS as a secondary monitor\n"
      "#   upstream UPS@HOST:PORT NAME PASSWORD    sent to the NUT server of a nut: port\n";
  for (const User& u : accounts.users) out += "user " + u.name + " " + u.hash + "\n";
  for (const Upstream& u : accounts.upstreams)
    out += "upstream " + u.target + " " + u.name + " " + u.password + "\n";
  // A new file is made 0600 from the start; an old one with looser bits is tightened after
  // the rename (the rename replaces a link, it never writes through one).
  if (!platform::WriteFileAtomic(path, out, 0600)) return false;
  return chmod(path.c_str(), 0600) == 0;
}

std::string HashPassword(std::string_view password) {
  if (!SodiumReady()) return {};
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return {};
  return hash;
}

bool CheckLogin(const Accounts& accounts, std::string_view name, std::string_view password) {
  if (!SodiumReady()) return false;
  const User* user = nullptr;
  for (const User& u : accounts.users)
    if (u.name == name) user = &u;
  const std::string& hash = user ? user->hash : DummyHash();
  bool ok = !hash.empty() &&
            crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  return ok && user != nullptr;
}

std::optional<Upstream> FindUpstream(const Accounts& accounts, const std::string& target) {
  for (const Upstream& u : accounts.upstreams)
    if (u.target == target) return u;
  return std::nullopt;
}

}  // namespace trvx::nut
