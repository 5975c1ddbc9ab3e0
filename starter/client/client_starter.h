#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "starter/core/launcher.h"
#include "starter/core/run_starter.h"

namespace trvx::starter {

inline constexpr const char* kClientServiceNT = "Tarvex Client 3.0 NT";
inline constexpr const char* kClientServiceXP = "Tarvex Client 3.0 XP";
// The unprivileged web service that records the client and serves its history; installed
// and removed with the client's service when the installation holds its program.
inline constexpr const char* kWebService = "Tarvex Web 3.0";
inline constexpr const char* kWebProgram = "trvx-web";
inline constexpr const char* kClientStopGui = "dwClientStopGUI";
inline constexpr const char* kSaveUserCfg = "dwSaveUserCfg";
// The list of per-user configuration folders, kept in the installation folder.
inline constexpr const char* kUserLocationsFile = "./TrvxC.loc";
// Below a folder of each user; the user's configuration file lies in it.
inline constexpr const char* kUserConfigSubPath = "Halvorn/Tarvex/3.0";
inline constexpr const char* kUserConfigFile = "TrvxC.usr";

// The starter of the client side: brings TrvxC into the running form of the platform class
// and takes it out again, with the users' saved configurations.
class ClientStarter : public StarterSequences {
 public:
  explicit ClientStarter(Launcher& launcher) : launcher_(launcher) {}

  int StartSequence(int platformClass) override;
  int UninstallSequence(int platformClass) override;

  static StarterProfile Profile();
  // "Tarvex Client 3.0" or "Tarvex Klient 3.0".
  static std::string DisplayName(int language);

 private:
  // The web service beside the client's: a failure is said in the journal and never keeps
  // the client from protecting the computer.
  void InstallWebService(const std::string& folder);
  void RemoveWebService();

  Launcher& launcher_;
};

// Deletes every user's configuration listed in "./TrvxC.loc" of the installation folder
// (made the current folder) and leaves the list empty. False when the list cannot be read or
// written back.
bool RemoveUserConfigs(Launcher& launcher);

// Deletes "<base>Halvorn/Tarvex/3.0/TrvxC.usr" and then the folders "3.0", "Tarvex" and
// "Halvorn" when they are empty, where <base> is what precedes the first occurrence of the
// sub-path in `location`. A location without it is skipped. Symbolic links inside the
// sub-path are never followed, so a list entry cannot steer a deletion elsewhere.
void RemoveUserConfig(const std::string& location);

// The list file's content: an archive count and that many texts. False (and no locations)
// when it is cut short or holds anything but texts.
bool ParseUserLocations(std::string_view bytes, std::vector<std::string>& locations);
// Where RemoveUserConfig works for `location`: the folder that holds the top folder, and the
// top folder's name ("<prefix>Halvorn"). False for a location without the sub-path.
bool SplitUserLocation(const std::string& location, std::string& baseDir, std::string& top);

}  // namespace trvx::starter
