// trvx-web: records what the protecting client shows its windows and serves it read-only
// over HTTP (docs/web-api.md).
//
//   trvx-web [--settings FILE] [--KEY VALUE ...]     run (keys as in the settings file)
//   trvx-web [--settings FILE] [--state DIR] [--accounts FILE] account add NAME
//   trvx-web [--settings FILE] [--state DIR] [--accounts FILE] account remove NAME
//
// Passwords are read from standard input (one line), never from the command line.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "client/core/session_rights.h"
#include "platform/clock.h"
#include "platform/journal.h"
#include "platform/private_file.h"
#include "platform/service_manager.h"
#include "web/history/store.h"
#include "web/service/http_server.h"
#include "web/service/recorder.h"
#include "web/service/web_accounts.h"
#include "web/service/web_settings.h"

namespace {

using trvx::platform::JournalF;

// The key list is built from SettingKeys(), so a new setting shows up in the help without a change
// here. The return value 2 is the exit code for wrong use, which lets callers write "return
// Usage()".
int Usage() {
  std::string keys;
  for (const auto& k : trvx::web::SettingKeys()) {
    keys += "  --" + std::string(k.key) + " VALUE   " + std::string(k.help) + "\n";
  }
  std::fprintf(stderr,
               "usage: trvx-web [--settings FILE] [--KEY VALUE ...]\n"
               "       trvx-web [--settings FILE] [--KEY VALUE ...] account add|remove NAME\n"
               "Settings (the file's keys, \"key = value\"; default file %s):\n%s"
               "A password for \"account add\" is read from standard input.\n",
               trvx::web::kDefaultSettingsFile, keys.c_str());
  return 2;
}

// A folder of the service's own: made owner-only when it is new.
bool EnsureFolder(const std::string& dir) {
  // Makes each missing parent in turn: "/var/lib/x" tries "/var", "/var/lib" and then the whole
  // path. Starting at 1 keeps a leading slash from being tried as an empty name. An empty `dir`
  // skips the loop and fails at stat.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so only this check proves
  // that the path is a folder. stat follows links, so a link to a folder passes.
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// main has already checked that words[0] is "account". The result is the process's exit code: 0
// done, 1 refused by the accounts code, 2 wrong use.
int Account(const std::vector<std::string>& words, const std::string& path) {
  std::string error;
  if (words.size() == 3 && words[1] == "add") {
    std::string password;
    // The prompt appears only on a terminal, so a piped password produces no stray output.
    if (isatty(STDIN_FILENO)) std::fprintf(stderr, "Password: ");
    // Fails only when no line can be read at all; an empty line goes on to SetWebAccount as an
    // empty password.
    if (!std::getline(std::cin, password)) return Usage();
    // getline strips the line feed but not the carriage return of a CRLF line, which would
    // otherwise become part of the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (!trvx::web::SetWebAccount(path, words[2], password, error)) {
      JournalF("trvx-web: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr,
                 "trvx-web: account %s kept in %s; a running service reads it at its next start\n",
                 words[2].c_str(), path.c_str());
    return 0;
  }
  if (words.size() == 3 && words[1] == "remove") {
    if (!trvx::web::RemoveWebAccount(path, words[2], error)) {
      JournalF("trvx-web: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  return Usage();
}

// The certificate is public: any regular file. The key must be the service's alone.
bool ReadTls(const trvx::web::WebSettings& s, trvx::web::ServerOptions& o, std::string& error) {
  // With neither file set the certificate stays empty, which main also reads as plain "http" in
  // its start message.
  if (s.certificateFile.empty() && s.keyFile.empty()) return true;
  if (s.certificateFile.empty() || s.keyFile.empty()) {
    error = "tls-certificate and tls-key go together";
    return false;
  }
  std::string why;
  auto key = trvx::platform::ReadOwnerOnlyFile(s.keyFile, 64 * 1024, &why);
  if (!key) {
    // An empty `why` after a failed read is taken to mean that the file does not exist.
    error = "the key " + s.keyFile + " is not used: " + (why.empty() ? "it is missing" : why);
    return false;
  }
  FILE* f = std::fopen(s.certificateFile.c_str(), "re");
  if (f == nullptr) {
    error = "cannot read the certificate " + s.certificateFile;
    return false;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && o.certificate.size() < 256 * 1024) {
    o.certificate.append(buf, n);
  }
  std::fclose(f);
  o.key = std::move(*key);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trvx;
  std::vector<std::string> args(argv + 1, argv + argc);
  web::WebSettings settings;
  std::string settingsFile = web::kDefaultSettingsFile;
  bool namedFile = false;
  // A first pass looks for --settings alone, because the file has to be applied before the other
  // options for the command line to override it. If it is given twice, the last one counts.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--settings") {
      settingsFile = args[i + 1];
      namedFile = true;
    }
  }
  std::string error;
  if (!web::ReadSettingsFile(settingsFile, !namedFile, settings, error)) {
    JournalF("trvx-web: %s\n", error.c_str());
    return 2;
  }
  // Every option takes the next argument as its value, hence the extra ++i; what remains are the
  // command words. "--state /srv/t account add ann" leaves "account", "add", "ann".
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return Usage();
    if (args[i].rfind("--", 0) == 0) {
      if (i + 1 >= args.size()) return Usage();
      if (args[i] != "--settings" &&
          !web::ApplySetting(settings, args[i].substr(2), args[i + 1], error)) {
        JournalF("trvx-web: %s\n", error.c_str());
        return 2;
      }
      ++i;
      continue;
    }
    words.push_back(args[i]);
  }
  // Defaults are filled in after file and command line, since the accounts path is derived from
  // the final state folder.
  if (settings.stateDir.empty()) settings.stateDir = web::DefaultStateDir();
  if (settings.accountsFile.empty()) {
    settings.accountsFile = settings.stateDir + "/" + web::kAccountsFileName;
  }
  if (!words.empty()) {
    if (words[0] != "account") return Usage();
    if (!EnsureFolder(settings.stateDir)) {
      JournalF("trvx-web: cannot make the folder %s\n", settings.stateDir.c_str());
      return 1;
    }
    return Account(words, settings.accountsFile);
  }

  web::ServerOptions options;
  options.address = settings.listen;
  options.port = settings.port;
  if (!ReadTls(settings, options, error)) {
    JournalF("trvx-web: %s\n", error.c_str());
    return 1;
  }
  std::string why;
  // A failed load does not stop the service: the reason, if there is one, goes to the journal and
  // start-up goes on without accounts.
  options.accounts = web::LoadWebAccounts(settings.accountsFile, &why);
  if (!options.accounts && !why.empty()) {
    JournalF("trvx-web: %s is not used: %s\n", settings.accountsFile.c_str(), why.c_str());
  }
  if (!EnsureFolder(settings.stateDir)) {
    JournalF("trvx-web: cannot make the folder %s\n", settings.stateDir.c_str());
    return 1;
  }

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stopSignals;
  // Unblocked, SIGTERM would end the process by its default action and the orderly stop at the end
  // of main would not run.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  platform::SystemClock clock;
  // Declared before the server and the recorder, which work on it through a plain pointer and a
  // reference, so it is destroyed after them.
  std::unique_ptr<history::Store> store =
      history::Store::Open(settings.stateDir, clock, {}, &error);
  if (store == nullptr) {
    JournalF("trvx-web: no history store in %s: %s\n", settings.stateDir.c_str(), error.c_str());
    return 1;
  }
  web::LiveState live;
  web::Services services;
  services.live = &live;
  services.store = store.get();
  services.pagesDir = settings.pagesDir;
  services.dygraphsDir = settings.dygraphsDir;
  services.nowMs = &web::WallMs;

  web::HttpServer http(services);
  // Started before the recorder, so a server that cannot start ends the program before any
  // recording begins.
  if (!http.Start(options, error)) {
    JournalF("trvx-web: %s\n", error.c_str());
    return 1;
  }
  web::Recorder::Options ro;
  ro.socketPaths =
      settings.sessionSockets.empty() ? SessionSocketCandidates() : settings.sessionSockets;
  web::Recorder recorder(*store, live, ro);
  recorder.Start();
  JournalF("trvx-web: serving http%s://%s:%u/, history in %s\n",
           options.certificate.empty() ? "" : "s", options.address.c_str(),
           static_cast<unsigned>(http.Port()), store->Path().c_str());
  platform::ServiceNotifier::Notify("READY=1");

  int sig = 0;
  // SIGHUP is swallowed and the wait resumes; SIGTERM, SIGINT or a failing sigwait ends the loop.
  while (sigwait(&stopSignals, &sig) == 0 && sig == SIGHUP) {
  }
  platform::ServiceNotifier::Notify("STOPPING=1");
  live.Wake();
  http.Stop();
  recorder.Stop();
  // Flushed after the recorder has stopped, so that what it added up to then is included.
  store->Flush();
  return 0;
}
