// trvx-nut-account: the accounts of the NUT protocol, beside the registry store.
//
//   trvx-nut-account [--file PATH] user NAME                  password from standard input
//   trvx-nut-account [--file PATH] upstream UPS@HOST[:PORT] NAME   password from standard input
//   trvx-nut-account [--file PATH] remove NAME|UPS@HOST[:PORT]
//   trvx-nut-account [--file PATH] list
//
// "user" lets a NUT secondary monitor log in to TrvxS (the password is kept as its hash);
// "upstream" gives TrvxS what to send to the NUT server of a "nut:" port for a switch-off.
// Passwords are read from standard input (one line), never from the command line, where
// every user of the machine could see them.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/journal.h"
#include "server/link/nut_accounts.h"
#include "server/link/nut_protocol.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: trvx-nut-account [--file PATH] user NAME\n"
               "       trvx-nut-account [--file PATH] upstream UPS@HOST[:PORT] NAME\n"
               "       trvx-nut-account [--file PATH] remove NAME|UPS@HOST[:PORT]\n"
               "       trvx-nut-account [--file PATH] list\n"
               "Passwords are read from standard input.\n");
  return 2;
}

bool ReadPassword(std::string& password) {
  if (isatty(STDIN_FILENO)) std::fprintf(stderr, "Password: ");
  if (!std::getline(std::cin, password)) return false;
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (!trvx::nut::ValidWord(password)) {
    trvx::platform::JournalF(
        "trvx-nut-account: a password is 1 to 64 printable characters without blanks, "
        "quotes or backslashes\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trvx::nut;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string path;
  if (args.size() >= 2 && args[0] == "--file") {
    path = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (path.empty()) path = AccountsPathFor({});
  if (args.empty()) return Usage();

  std::string why;
  Accounts accounts;
  if (auto loaded = LoadAccounts(path, &why)) {
    accounts = *loaded;
  } else if (!why.empty()) {
    trvx::platform::JournalF("trvx-nut-account: %s is not used: %s\n", path.c_str(), why.c_str());
    return 1;
  }

  const std::string& verb = args[0];
  if (verb == "list" && args.size() == 1) {
    for (const User& u : accounts.users) std::printf("user %s\n", u.name.c_str());
    for (const Upstream& u : accounts.upstreams)
      std::printf("upstream %s %s\n", u.target.c_str(), u.name.c_str());
    return 0;
  }
  if (verb == "user" && args.size() == 2) {
    if (!ValidWord(args[1])) {
      trvx::platform::JournalF("trvx-nut-account: a name is 1 to 64 printable characters\n");
      return 2;
    }
    std::string password;
    if (!ReadPassword(password)) return 1;
    std::string hash = HashPassword(password);
    if (hash.empty()) return 1;
    std::erase_if(accounts.users, [&](const User& u) { return u.name == args[1]; });
    accounts.users.push_back({args[1], hash});
  } else if (verb == "upstream" && args.size() == 3) {
    auto target = ParseTarget(args[1]);
    if (!target || !ValidWord(args[2])) {
      trvx::platform::JournalF("trvx-nut-account: give UPS@HOST[:PORT] and a user name\n");
      return 2;
    }
    std::string password;
    if (!ReadPassword(password)) return 1;
    std::erase_if(accounts.upstreams,
                  [&](const Upstream& u) { return u.target == target->Text(); });
    accounts.upstreams.push_back({target->Text(), args[2], password});
  } else if (verb == "remove" && args.size() == 2) {
    size_t before = accounts.users.size() + accounts.upstreams.size();
    std::erase_if(accounts.users, [&](const User& u) { return u.name == args[1]; });
    auto target = ParseTarget(args[1]);
    std::erase_if(accounts.upstreams,
                  [&](const Upstream& u) { return target && u.target == target->Text(); });
    if (accounts.users.size() + accounts.upstreams.size() == before) {
      trvx::platform::JournalF("trvx-nut-account: no account %s\n", args[1].c_str());
      return 1;
    }
  } else {
    return Usage();
  }
  if (!SaveAccounts(path, accounts)) {
    trvx::platform::JournalF("trvx-nut-account: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
