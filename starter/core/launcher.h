#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "platform/service_manager.h"
#include "starter/core/starter_ui.h"

namespace trvx::starter {

// Mode of a run: start (from "/install" or "/start") or uninstall.
enum class Mode { Start = 1, Uninstall = 2 };

// Languages of the starters; any other stored value counts as Polish.
inline constexpr int kPolish = 0;
inline constexpr int kEnglish = 1;

// Service states as the sequences use them.
inline constexpr int kServiceAbsent = 1;
inline constexpr int kServiceStopped = 2;  // stopped or stopping
inline constexpr int kServiceActive = 3;   // any other state

// One row of a starter's message table: the steps it covers and its four texts. Steps whose
// failure may come from missing rights have a second text (the "not administrator" one);
// for the others both ids of a language are the same.
struct MessageRow {
  std::vector<int> steps;  // empty: the mode's generic text
  uint32_t englishAdmin = 0;
  uint32_t englishOther = 0;
  uint32_t polishAdmin = 0;
  uint32_t polishOther = 0;
};

// What makes one starter differ from the other in the shared launcher.
struct StarterProfile {
  std::string pathValue;      // "sUpsServerPath" / "sUpsClientPath"
  std::string languageValue;  // "dwServerLanguage" / "dwClientLanguage"
  std::string configFile;     // "./TrvxS.cfg" / "./TrvxC.cfg"
  uint32_t questionPolish = 0;
  uint32_t questionEnglish = 0;
  std::vector<MessageRow> startMessages;      // the last row is the generic one
  std::vector<MessageRow> uninstallMessages;  // likewise
};

// Answer hint ids of the terminal prompt (same in both starters' catalogues).
inline constexpr uint32_t kIdCaption = 57344;
inline constexpr uint32_t kIdHintPolish = 57400;
inline constexpr uint32_t kIdHintEnglish = 57401;
// Usage, and the refusal of a run without root that would change services (Polish, English).
inline constexpr uint32_t kIdUsagePolish = 57402;
inline constexpr uint32_t kIdUsageEnglish = 57403;
inline constexpr uint32_t kIdNeedsRootPolish = 57404;
inline constexpr uint32_t kIdNeedsRootEnglish = 57405;

// The side effects a starter has besides the registry and the service manager, injectable so
// tests neither wait nor start programs.
struct LauncherHooks {
  // Every pause of the launcher (retry pauses, stop polling, the waits after uninstalling).
  // Empty: a real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts `program` with `args` in `workDir`, no shell; empty: platform::StartProcess.
  std::function<bool(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir)>
      startProcess;
  // Empty: CurrentUserIsAdministrator().
  std::function<bool()> isAdministrator;
  // Whether the process runs as root; empty: the effective user id is 0.
  std::function<bool()> isRoot;
};

// The shared half of both starters: registry key, language, platform class, service and
// program operations, the retry rule and the error message.
class Launcher {
 public:
  static constexpr int kRetryAttempts = 15;
  static constexpr std::chrono::milliseconds kRetryPause{1000};

  Launcher(StarterProfile profile, platform::RegistryStore& registry,
           platform::ServiceManager& services, StarterUi& ui, LauncherHooks hooks = {});

  const StarterProfile& Profile() const { return profile_; }
  platform::RegistryStore& Registry() { return registry_; }
  platform::ServiceManager& Services() { return services_; }
  StarterUi& Ui() { return ui_; }

  // Text values longer than 259 bytes do not fit the 260-byte buffer and count as absent.
  std::optional<std::string> ReadRegString(const std::string& key, const std::string& value) const;
  std::optional<uint32_t> ReadRegDword(const std::string& key, const std::string& value) const;
  // Fails when the key does not exist: the starters never create it.
  bool WriteRegDword(const std::string& key, const std::string& value, uint32_t number);

  // The installation folder, trimmed, with a final "/"; nullopt when absent or blank.
  std::optional<std::string> ReadInstallPath() const;
  // Makes the stored installation folder the current folder, reads the first number of the
  // configuration file (15 tries, 20 ms apart), else the registry fall-back; 0 or 1.
  int ReadLanguage();
  int Language() const { return language_; }
  void SetLanguage(int language) { language_ = language; }
  Mode CurrentMode() const { return mode_; }
  void SetMode(Mode mode) { mode_ = mode; }

  // Class 1, 2 or 3, nullopt when the platform is not one the starters know.
  std::optional<int> DetectPlatform() const;

  struct ServiceStates {
    int first = kServiceAbsent;
    int second = kServiceAbsent;
  };
  // The states of up to two services in one pass; an empty name is not looked for.
  std::optional<ServiceStates> QueryServices(const std::string& first,
                                             const std::string& second = {});
  bool InstallService(const std::string& name, const std::string& displayName,
                      const std::string& programPath);
  bool RemoveService(const std::string& name);
  bool StartServiceByName(const std::string& name);
  // Starts `folder` + `file` with `folder` as current folder; `args` split like a command line.
  bool StartProgram(const std::string& folder, const std::string& file,
                    const std::optional<std::string>& args = std::nullopt);
  bool IsAdministrator() const;

  // The retry rule of the sequences: up to 15 tries, 1000 ms apart.
  bool Retry(const std::function<bool()>& action);
  // QueryServices under the retry rule.
  std::optional<ServiceStates> QueryServicesRetrying(const std::string& first,
                                                     const std::string& second = {});
  // Start once; on failure up to 15 more rounds 1000 ms apart, each ending the wait when the
  // service reads active or another start succeeds.
  bool StartServiceAndWait(const std::string& name);
  void Wait(std::chrono::milliseconds ms);

  // The message of an error number in the current mode and language (code page 1250).
  std::string ErrorText(int number) const;
  // Shows ErrorText(number) with the caption "Tarvex 3.0".
  void ReportError(int number);
  // The "/install" question of the current language, answered through the UI.
  bool AskInstall();
  // The usage text of the current language, shown through the UI.
  void ShowUsage();
  // Whether this run may install and remove services: as root, or where the service manager
  // lets this user write its units (a staged unit folder). Otherwise every step would fail
  // after its retries with a message that says nothing about rights.
  bool MayChangeServices();
  // Says, through the UI, that `switchText` needs root.
  void ReportNeedsRoot(const std::string& switchText);

 private:
  StarterProfile profile_;
  platform::RegistryStore& registry_;
  platform::ServiceManager& services_;
  StarterUi& ui_;
  LauncherHooks hooks_;
  int language_ = kPolish;
  Mode mode_ = Mode::Start;
};

// Class of a platform identity: 9x family 1; NT 4.0 and 5.0 class 2; NT 5.x (x > 0) and 6+
// class 3; anything else nullopt.
std::optional<int> PlatformClassOf(uint32_t platformId, uint32_t major, uint32_t minor);

// Root, or a member of the groups that administer a Debian or Fedora-like system: "sudo"
// or "wheel". ("adm" only grants reading the logs, so it does not count.)
bool CurrentUserIsAdministrator();

// The error number shown to the user: mode × 1000 + class × 100 + step; mode × 1000 when the
// platform was not recognised.
inline int ErrorNumber(Mode mode, std::optional<int> platformClass, int step) {
  if (!platformClass) return static_cast<int>(mode) * 1000;
  return static_cast<int>(mode) * 1000 + *platformClass * 100 + step;
}

}  // namespace trvx::starter
