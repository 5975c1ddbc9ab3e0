#pragma once

#include <string>

#include "starter/core/launcher.h"
#include "starter/core/run_starter.h"

namespace trvx::starter {

inline constexpr const char* kServerServiceNT = "Tarvex Server 3.0 NT";
inline constexpr const char* kServerServiceXP = "Tarvex Server 3.0 XP";
inline constexpr const char* kAutoexecChanged = "dwAutoexecChanged";
inline constexpr const char* kServerStopGui = "dwServerStopGUI";
// Where the boot folder of the autoexec.bat block is kept.
inline constexpr const char* kSetupKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup";
inline constexpr const char* kBootDir = "BootDir";
inline constexpr const char* kAutoexecMarker = "rem *** Tarvex 3.0 ***";

// The starter of the server side: brings TrvxS into the running form of the platform class
// and takes it out again.
class ServerStarter : public StarterSequences {
 public:
  explicit ServerStarter(Launcher& launcher) : launcher_(launcher) {}

  int StartSequence(int platformClass) override;
  int UninstallSequence(int platformClass) override;

  // Registry names, configuration file, question and message tables of this starter.
  static StarterProfile Profile();
  // "Tarvex Server 3.0" or "Tarvex Serwer 3.0".
  static std::string DisplayName(int language);

 private:
  Launcher& launcher_;
};

// Adds the switch-off block at the top of autoexec.bat in the boot folder, or removes it,
// keeping a copy in autoexec.bak and the files' attributes. Read-only is the file's write
// permission; hidden, system and archive are kept in the extended attribute
// kDosAttributesName, which the in-place rewrite leaves on the file (on a file system
// without user attributes only read-only is kept).
bool EditAutoexec(Launcher& launcher, bool add);

inline constexpr const char* kDosAttributesName = "user.trvx.dosattrib";

// The switch-off command for an installation folder: the folder's short form (on Linux the
// folder itself, which must exist), a "/" unless it ends in one, and "TurnOff.exe".
std::optional<std::string> SwitchOffCommand(const std::string& folder);

}  // namespace trvx::starter
