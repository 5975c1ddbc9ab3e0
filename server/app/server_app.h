#pragma once

#include <sys/types.h>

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
};

// The command line is exactly "/exit" (case matters).
bool IsExitCommand(int argc, const char* const* argv);

// The folder of the exit endpoints of a user. It follows from the user id alone, so a
// server started by systemd and a "/exit" typed in a login shell meet, however different
// their environments: root's is /run/tarvex, any other user's /tmp/tarvex-<uid>.
std::string ExitFolder(uid_t uid);
// The endpoint path for a window title, in `folder`; without one, in $TRVX_RUNTIME_DIR
// (which only tests set, to keep apart from a server running on the machine), else in the
// effective user's ExitFolder.
std::string ExitEndpoint(const std::string& title, const std::string& folder = {});
// Makes sure the endpoint's folder exists and is ours alone to write: created with mode
// 0700 when missing; refused when it is no real folder, belongs to another user, or others
// may write it (they could plant an endpoint there). False when it is not safe to listen.
bool PrepareExitFolder(const std::string& endpoint);
// Asks a running server to end: the Polish title first, then the English one. False when
// none answers; nothing is shown either way.
bool SendExit(const std::string& folder = {});

// Makes sUpsServerPath the current folder when it is set.
void EnterServerFolder(const platform::RegistryStore& registry);

// Loads the Polish texts, then chooses the language: the first field of the configuration
// file, else dwServerLanguage, else Polish. English needs the language module; when it is
// missing or broken, message 57345 is shown and the server goes on in Polish. Returns the
// language in effect (0 or 1).
uint32_t SelectLanguage(ServerView& view, const StartupOptions& options);

// The Linux program serves both platform families (9x and NT), since the starter runs it
// under either build's name; on any other, message 57377 is shown and false returned.
bool CheckPlatform(ServerView& view);

// The window title in the language in effect.
inline const char* ServerTitle(uint32_t language) {
  return language == 1 ? kServerTitleEnglish : kServerTitlePolish;
}

}  // namespace trvx
