#include "server/app/server_app.h"

#include <unistd.h>
#include <QDir>
#include <QLocalSocket>
#include <cstring>

#include "common/string_table.h"
#include "platform/platform_identity.h"
#include "resources/catalogues.h"

namespace trvx {
namespace {

constexpr uint32_t kIdCaption = 57344;
constexpr uint32_t kIdLanguageModuleError = 57345;
constexpr uint32_t kIdRequiresNt = 57377;
constexpr uint32_t kNtFamily = 2;

}  // namespace

bool IsExitCommand(int argc, const char* const* argv) {
  return argc == 2 && std::strcmp(argv[1], "/exit") == 0;
}

std::string ExitEndpoint(const std::string& title, const std::string& runtimeDir) {
  std::string dir = runtimeDir;
  bool privateDir = !dir.empty();
  if (dir.empty()) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && *xdg != '\0' && QDir(QString::fromLocal8Bit(xdg)).exists()) {
      dir = xdg;
      privateDir = true;
    }
  }
  if (dir.empty()) dir = QDir::tempPath().toStdString();
  std::string path = dir + "/" + title;
  if (!privateDir) path.append("-").append(std::to_string(getuid()));
  return path;
}

bool SendExit(const std::string& runtimeDir) {
  for (const char* title : {kServerTitlePolish, kServerTitleEnglish}) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(ExitEndpoint(title, runtimeDir)));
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
  if (platform::CurrentPlatform().platformId == kNtFamily) return true;
  view.ShowMessage(LoadStr(kIdRequiresNt), LoadStr(kIdCaption), MessageIcon::kError);
  return false;
}

}  // namespace trvx
