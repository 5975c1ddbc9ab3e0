/*
 * Keeps the web accounts in a text file that is rewritten whole on each change. Setting and
 * removing both load the present accounts through Existing(), change the list in memory and end in
 * Save(). A file that is refused stops the change before anything is written, so its contents are
 * not replaced.
 */
#include "web/service/web_accounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/private_file.h"

namespace trvx::web {

namespace {

bool Save(const std::string& path, const nut::Accounts& a, std::string& error) {
  std::string out =
      "# Tarvex web accounts (trvx-web account add NAME). Keep this file mode 0600.\n"
      "#   user NAME HASH    may log in to trvx-web beyond this computer\n";
  for (const nut::User& u : a.users) out += "user " + u.name + " " + u.hash + "\n";
  if (!platform::WriteOwnerOnlyFile(path, out)) {
    error = "cannot write " + path;
    return false;
  }
  // A file written by root would otherwise stay root's and, being owner-only, be unreadable to the
  // service's user. If the handover fails the result is false, although the new contents are
  // already on disk.
  if (::geteuid() == 0) {
    const size_t slash = path.rfind('/');
    // The slash stays in the folder name, so "/web-accounts" gives "/" and not an empty string.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid != 0 &&
        ::chown(path.c_str(), st.st_uid, st.st_gid) != 0) {
      error = "cannot hand " + path + " to the owner of its folder";
      return false;
    }
  }
  return true;
}

// The accounts as they are; a missing file is none, a refused one an error.
bool Existing(const std::string& path, nut::Accounts& a, std::string& error) {
  std::string why;
  std::optional<nut::Accounts> loaded = LoadWebAccounts(path, &why);
  // No accounts and no reason means the file is missing, so the first account can be added to an
  // empty list.
  if (!loaded && !why.empty()) {
    error = path + " is not used: " + why;
    return false;
  }
  a = loaded.value_or(nut::Accounts{});
  a.upstreams.clear();
  return true;
}

}  // namespace

std::optional<nut::Accounts> LoadWebAccounts(const std::string& path, std::string* why) {
  return nut::LoadAccounts(path, why);
}

bool SetWebAccount(const std::string& path, const std::string& name, const std::string& password,
                   std::string& error) {
  // Save() separates the fields with blanks, so a blank within a name would shift them when the
  // line is read back.
  if (!nut::ValidWord(name) || !nut::ValidWord(password)) {
    error = "names and passwords are 1 to 64 printable ASCII characters without blanks or quotes";
    return false;
  }
  nut::Accounts a;
  if (!Existing(path, a, error)) return false;
  const std::string hash = nut::HashPassword(password);
  if (hash.empty()) {
    error = "cannot hash the password";
    return false;
  }
  auto it = std::find_if(a.users.begin(), a.users.end(),
                         [&](const nut::User& u) { return u.name == name; });
  // Replacing the hash in place keeps one line per name.
  if (it != a.users.end()) {
    it->hash = hash;
  } else {
    a.users.push_back({name, hash});
  }
  return Save(path, a, error);
}

bool RemoveWebAccount(const std::string& path, const std::string& name, std::string& error) {
  nut::Accounts a;
  if (!Existing(path, a, error)) return false;
  const size_t before = a.users.size();
  std::erase_if(a.users, [&](const nut::User& u) { return u.name == name; });
  // Nothing was erased, so the file is left unwritten.
  if (a.users.size() == before) {
    error = "no account " + name + " in " + path;
    return false;
  }
  return Save(path, a, error);
}

}  // namespace trvx::web
