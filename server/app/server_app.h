#pragma once

#include <cstdint>
#include <string>

#include "platform/file_util.h"
#include "server/app/server_config.h"
#include "server/app/server_view.h"

namespace trvx {

// Start-up of TrvxS before its main window: the "/exit" command, the language and the
// platform check.

// The running server answers "/exit" on a local endpoint named after its window title;
// the titles of the Polish and the English build.
inline constexpr const char* kServerTitlePolish = "Tarvex Serwer 3.0";
inline constexpr const char* kServerTitleEnglish = "Tarvex Server 3.0";
inline constexpr const char* kLanguageModule = "./TrvxS__.en";

struct StartupOptions {
  std::string registryPath;  // empty: the default registry store
  std::string configPath = kServerConfigFile;
  std::string languageModule = kLanguageModule;
  platform::RetryPolicy configRetry = platform::FileRetry();
  // Folder of the exit endpoints; empty: $XDG_RUNTIME_DIR, else the temporary folder.
  std::string runtimeDir;
};

// The command line is exactly "/exit" (case matters).
bool IsExitCommand(int argc, const char* const* argv);

// The endpoint path for a window title. It lives in the user's private runtime folder;
// without one, in the temporary folder with the user id appended so users never meet.
std::string ExitEndpoint(const std::string& title, const std::string& runtimeDir = {});
// Asks a running server to end: the Polish title first, then the English one. False when
// none answers; nothing is shown either way.
bool SendExit(const std::string& runtimeDir = {});

// Makes sUpsServerPath the current folder when it is set.
void EnterServerFolder(const platform::RegistryStore& registry);

// Loads the Polish texts, then chooses the language: the first field of the configuration
// file, else dwServerLanguage, else Polish. English needs the language module; when it is
// missing or broken, message 57345 is shown and the server goes on in Polish. Returns the
// language in effect (0 or 1).
uint32_t SelectLanguage(ServerView& view, const StartupOptions& options);

// This build serves the platform family the Linux build reports (the NT family); on any
// other, message 57377 is shown and false returned.
bool CheckPlatform(ServerView& view);

// The window title in the language in effect.
inline const char* ServerTitle(uint32_t language) {
  return language == 1 ? kServerTitleEnglish : kServerTitlePolish;
}

}  // namespace trvx
