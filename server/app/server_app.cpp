#include "server/app/server_app.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QLocalSocket>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/string_table.h"
#include "platform/platform_identity.h"
#include "platform/registry_store.h"
#include "resources/catalogues.h"

namespace trvx {
namespace {

constexpr uint32_t kIdCaption = 57344;
constexpr uint32_t kIdLanguageModuleError = 57345;
constexpr uint32_t kIdRequiresNt = 57377;
constexpr uint32_t k9xFamily = 1;
constexpr uint32_t kNtFamily = 2;

}  // namespace

bool IsExitCommand(int argc, const char* const* argv) {
  return argc == 2 && std::strcmp(argv[1], "/exit") == 0;
}

std::string ExitFolder(uid_t uid) {
  if (uid == 0) return "/run/tarvex";
  return "/tmp/tarvex-" + std::to_string(uid);
}

std::string ExitEndpoint(const std::string& title, const std::string& folder) {
  std::string dir = folder;
  if (dir.empty()) {
    const char* forTests = std::getenv("TRVX_RUNTIME_DIR");
    dir = forTests != nullptr && *forTests != '\0' ? forTests : ExitFolder(geteuid());
  }
  return dir + "/" + title;
}

bool PrepareExitFolder(const std::string& endpoint) {
  const size_t slash = endpoint.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string dir = endpoint.substr(0, slash);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool SendExit(const std::string& folder) {
  for (const char* title : {kServerTitlePolish, kServerTitleEnglish}) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(ExitEndpoint(title, folder)));
    if (!socket.waitForConnected(1000)) continue;
    socket.write("exit\n");
    socket.flush();
    socket.waitForBytesWritten(1000);
    // Wait until the server has taken it (it hangs up), so a caller that starts a new
    // server right after finds the port free sooner.
    socket.waitForDisconnected(2000);
    return true;
  }
  return false;
}

void EnterServerFolder(const platform::RegistryStore& registry) {
  if (auto dir = RegistryServerPath(registry)) {
    if (chdir(dir->c_str()) != 0) {
      // The files are then looked for in the folder we were started in.
    }
  }
}

uint32_t SelectLanguage(ServerView& view, const StartupOptions& options) {
  Strings().Clear();
  Strings().LoadCatalogue(res::TrvxSPolish());
  platform::RegistryStore registry(options.registryPath);
  platform::ReportUnreadableLines(registry, "TrvxS");
  EnterServerFolder(registry);
  uint32_t language = ReadConfigLanguage(options.configPath, options.configRetry)
                          .value_or(RegistryServerLanguage(registry).value_or(0));
  if (language != 1) return 0;
  StringTable english;
  if (platform::FileExists(options.languageModule) &&
      english.LoadModuleFile(options.languageModule)) {
    Strings() = std::move(english);
    return 1;
  }
  view.ShowMessage(LoadStr(kIdLanguageModuleError), LoadStr(kIdCaption), MessageIcon::kError);
  return 0;
}

bool CheckPlatform(ServerView& view) {
  // One Linux program stands for both builds: the starter runs it as the 9x build on
  // platform class 1 and as the NT build otherwise.
  const uint32_t family = platform::CurrentPlatform().platformId;
  if (family == k9xFamily || family == kNtFamily) return true;
  view.ShowMessage(LoadStr(kIdRequiresNt), LoadStr(kIdCaption), MessageIcon::kError);
  return false;
}

}  // namespace trvx
