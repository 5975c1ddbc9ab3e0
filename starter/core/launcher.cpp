/*
 * Provides the steps from which a starter's sequences are built: reading settings, handling
 * services, launching programs, retrying and showing messages. Steps report failure as false or
 * nullopt and show nothing themselves; the message functions turn a step number into text
 * afterwards. ReadLanguage stores the language that the message functions use, so it has to run
 * before them for the configured language to take effect. Hooks, where set, replace sleeping,
 * process launching and the checks of the user's rights.
 */
#include "starter/core/launcher.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/string_table.h"
#include "platform/file_util.h"
#include "platform/platform_identity.h"
#include "platform/process.h"

namespace trvx::starter {

namespace {

using platform::ServiceManager;
using platform::ServiceState;

// The original query buffer holds 260 bytes with the terminator.
constexpr size_t kMaxTextValue = 259;
// How long a service that reads "stop pending" is waited for before it is deleted anyway;
// a service that never finishes stopping must not hang the starter.
constexpr int kStopPolls = 300;
// With 300 polls this limits the wait to about 30 seconds.
constexpr std::chrono::milliseconds kStopPollPause{100};

// Reduces the manager's states to two. A service that is still stopping counts as stopped, and
// whatever is neither stopped nor stopping counts as active.
int StateClass(ServiceState s) {
  return (s == ServiceState::Stopped || s == ServiceState::StopPending) ? kServiceStopped
                                                                        : kServiceActive;
}

// Written out instead of calling isspace, which depends on the locale and is undefined for
// negative char values.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// For platform 2, versions 4.0 and 5.0 give class 2, while 5.1 and everything from 6 up give class
// 3. Others, such as 3.51 or 4.10, have no class.
std::optional<int> PlatformClassOf(uint32_t platformId, uint32_t major, uint32_t minor) {
  if (platformId == 1) return 1;
  if (platformId != 2) return std::nullopt;
  if ((major == 4 || major == 5) && minor == 0) return 2;
  if ((major == 5 && minor != 0) || major > 5) return 3;
  return std::nullopt;
}

// True for effective root or for a member of the group "sudo" or "wheel". It looks at membership
// only; the process need not hold any raised rights at this moment.
bool CurrentUserIsAdministrator() {
  if (geteuid() == 0) return true;
  std::vector<gid_t> groups;
  // A size of 0 only asks for the number of groups, which then sizes the buffer for the second
  // call.
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    groups.resize(static_cast<size_t>(n));
    if (getgroups(n, groups.data()) < 0) groups.clear();
  }
  // POSIX leaves open whether getgroups includes the effective group, so it is added here; a
  // duplicate does no harm.
  groups.push_back(getegid());
  for (gid_t gid : groups) {
    struct group grp;
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    // A group that cannot be looked up is skipped, and the remaining ones still count.
    if (getgrgid_r(gid, &grp, buf.data(), buf.size(), &found) != 0 || !found) continue;
    if (std::strcmp(found->gr_name, "sudo") == 0 || std::strcmp(found->gr_name, "wheel") == 0) {
      return true;
    }
  }
  return false;
}

Launcher::Launcher(StarterProfile profile, platform::RegistryStore& registry,
                   platform::ServiceManager& services, StarterUi& ui, LauncherHooks hooks)
    : profile_(std::move(profile)),
      registry_(registry),
      services_(services),
      ui_(ui),
      hooks_(std::move(hooks)) {}

std::optional<std::string> Launcher::ReadRegString(const std::string& key,
                                                   const std::string& value) const {
  auto text = registry_.GetString(key, value);
  // A value that is too long is treated as missing, not cut: 259 bytes pass, 260 do not.
  if (!text || text->size() > kMaxTextValue) return std::nullopt;
  return text;
}

std::optional<uint32_t> Launcher::ReadRegDword(const std::string& key,
                                               const std::string& value) const {
  return registry_.GetNumber(key, value);
}

bool Launcher::WriteRegDword(const std::string& key, const std::string& value, uint32_t number) {
  // A missing key is a failure, so this never sets a number under a key that does not exist yet.
  if (!registry_.KeyExists(key)) return false;
  return registry_.SetNumber(key, value, number);
}

// Returns the folder without surrounding blanks and with a slash at its end, so callers can append
// a file name directly: " /opt/app " becomes "/opt/app/".
std::optional<std::string> Launcher::ReadInstallPath() const {
  auto text = ReadRegString(platform::kProductKey, profile_.pathValue);
  if (!text) return std::nullopt;
  std::string path = *text;
  while (!path.empty() && IsBlank(path.back())) path.pop_back();
  size_t first = 0;
  while (first < path.size() && IsBlank(path[first])) ++first;
  path.erase(0, first);
  // Must come before the slash is added, or a blank value would turn into the root folder.
  if (path.empty()) return std::nullopt;
  if (path.back() != '/') path.push_back('/');
  return path;
}

// Changes the current folder of the whole process, because the profile may name its configuration
// file relative to the installation folder. The language comes from that file, else from the
// registry, else it is 0.
int Launcher::ReadLanguage() {
  if (auto folder = ReadRegString(platform::kProductKey, profile_.pathValue)) {
    // As stored; a folder that cannot be entered leaves the current folder as it is, and
    // the configuration file is then simply not found.
    const int entered = chdir(folder->c_str());
    (void)entered;
  }
  uint32_t number = 0;
  platform::RetryPolicy policy = platform::FileRetry();
  policy.sleep = hooks_.sleep;
  const bool read = platform::ReadFileRetrying(
      profile_.configFile,
      [&](const std::string& data) {
        if (data.size() < 4) return false;
        // The first four bytes form a little-endian number: 01 00 00 00 gives 1. The casts through
        // unsigned char keep bytes from 0x80 up from being sign-extended into the higher ones.
        number = static_cast<uint32_t>(static_cast<unsigned char>(data[0])) |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[3])) << 24;
        return true;
      },
      policy);
  if (!read) number = ReadRegDword(platform::kProductKey, profile_.languageValue).value_or(0);
  // Compared while still unsigned, so a huge value such as 0xFFFFFFFF becomes kPolish and not a
  // negative language.
  language_ = number >= 2 ? kPolish : static_cast<int>(number);
  return language_;
}

std::optional<int> Launcher::DetectPlatform() const {
  const platform::PlatformIdentity id = platform::CurrentPlatform();
  return PlatformClassOf(id.platformId, id.major, id.minor);
}

// Nullopt means the list could not be read, which callers must keep apart from a service that is
// not in it. A name that is not found keeps the default state of ServiceStates.
std::optional<Launcher::ServiceStates> Launcher::QueryServices(const std::string& first,
                                                               const std::string& second) {
  auto list = services_.List();
  if (!list) return std::nullopt;
  ServiceStates states;
  // An empty name counts as found from the start, so a query for one service can leave the loop at
  // its first match.
  bool foundFirst = first.empty();
  bool foundSecond = second.empty();
  for (const auto& service : *list) {
    if (!foundFirst && service.name == first) {
      states.first = StateClass(service.state);
      foundFirst = true;
    } else if (!foundSecond && service.name == second) {
      states.second = StateClass(service.state);
      foundSecond = true;
    }
    if (foundFirst && foundSecond) break;
  }
  return states;
}

bool Launcher::InstallService(const std::string& name, const std::string& displayName,
                              const std::string& programPath) {
  // Installing and removing need the manager with full access.
  if (!services_.Available()) return false;
  platform::ServiceInfo info;
  info.name = name;
  info.displayName = displayName;
  info.programPath = programPath;
  const auto r = services_.Create(info);
  // An existing service counts as success, which lets a repeated attempt pass; its stored program
  // path and display name are not updated here.
  return r == ServiceManager::Result::Ok || r == ServiceManager::Result::AlreadyExists;
}

// A service that does not exist gives false here, so callers query first and skip the removal when
// it is absent.
bool Launcher::RemoveService(const std::string& name) {
  if (!services_.Available() || !services_.Query(name)) return false;  // cannot be opened
  // If the stop is not accepted, for instance because the service is not running, deletion follows
  // without a wait.
  if (services_.Stop(name) == ServiceManager::Result::Ok) {
    for (int i = 0; i < kStopPolls; ++i) {
      auto state = services_.Query(name);
      // A failed query ends the wait as well; the deletion below then decides the result.
      if (!state || *state != ServiceState::StopPending) break;
      Wait(kStopPollPause);
    }
  }
  const auto r = services_.Delete(name);
  // NotFound: it went away meanwhile, as good as marked for deletion.
  return r == ServiceManager::Result::Ok || r == ServiceManager::Result::NotFound;
}

bool Launcher::StartServiceByName(const std::string& name) {
  const auto r = services_.Start(name);
  return r == ServiceManager::Result::Ok || r == ServiceManager::Result::AlreadyRunning;
}

// The folder serves twice: as the start of the program's path and as the folder argument of the
// process launch. Without args the program gets an empty argument list.
bool Launcher::StartProgram(const std::string& folder, const std::string& file,
                            const std::optional<std::string>& args) {
  std::string program = folder;
  if (!program.empty() && program.back() != '/') program.push_back('/');
  program += file;
  std::vector<std::string> argv;
  if (args) argv = platform::SplitCommandLine(*args);
  if (hooks_.startProcess) return hooks_.startProcess(program, argv, folder);
  return platform::StartProcess(program, argv, folder);
}

bool Launcher::IsAdministrator() const {
  if (hooks_.isAdministrator) return hooks_.isAdministrator();
  return CurrentUserIsAdministrator();
}

void Launcher::Wait(std::chrono::milliseconds ms) {
  if (hooks_.sleep) {
    hooks_.sleep(ms);
  } else {
    std::this_thread::sleep_for(ms);
  }
}

bool Launcher::Retry(const std::function<bool()>& action) {
  // Passes on the sleep hook, so the pauses between attempts can be replaced just as in Wait.
  platform::RetryPolicy policy{kRetryAttempts, kRetryPause, hooks_.sleep};
  return policy.Run(action);
}

// Each attempt overwrites the result, so the caller gets the first successful answer, or nullopt
// when every attempt failed.
std::optional<Launcher::ServiceStates> Launcher::QueryServicesRetrying(const std::string& first,
                                                                       const std::string& second) {
  std::optional<ServiceStates> result;
  Retry([&] {
    result = QueryServices(first, second);
    return result.has_value();
  });
  return result;
}

// The first start is tried without a pause; then up to kRetryAttempts rounds follow, each with a
// pause, a look at the state and another start. The state is checked first because a service may
// have become active although its start call reported failure.
bool Launcher::StartServiceAndWait(const std::string& name) {
  if (StartServiceByName(name)) return true;
  for (int i = 0; i < kRetryAttempts; ++i) {
    Wait(kRetryPause);
    auto states = QueryServices(name);
    if (states && states->first == kServiceActive) return true;
    if (StartServiceByName(name)) return true;
  }
  return false;
}

// Only the last two digits select the row, while the full number appears in the text: 304 looks up
// step 4 but shows 304. An unknown step takes the last row, and an empty table gives just the
// number.
std::string Launcher::ErrorText(int number) const {
  const auto& rows = mode_ == Mode::Start ? profile_.startMessages : profile_.uninstallMessages;
  const int step = number % 100;
  const MessageRow* chosen = rows.empty() ? nullptr : &rows.back();
  for (const auto& row : rows) {
    if (std::find(row.steps.begin(), row.steps.end(), step) != row.steps.end()) {
      chosen = &row;
      break;
    }
  }
  if (!chosen) return std::to_string(number);
  const bool english = language_ == kEnglish;
  uint32_t id = english ? chosen->englishAdmin : chosen->polishAdmin;
  const uint32_t other = english ? chosen->englishOther : chosen->polishOther;
  // Only rows with a second text need to know who runs the starter.
  if (other != id && !IsAdministrator()) id = other;
  return FormatText(LoadStr(id), std::to_string(number));
}

void Launcher::ReportError(int number) { ui_.ShowError(LoadStr(kIdCaption), ErrorText(number)); }

void Launcher::ShowUsage() {
  ui_.ShowUsage(LoadStr(language_ == kEnglish ? kIdUsageEnglish : kIdUsagePolish));
}

// Either condition is enough: root, or a service manager that reports itself available. The
// manager is asked only when the user is not root.
bool Launcher::MayChangeServices() {
  const bool root = hooks_.isRoot ? hooks_.isRoot() : ::geteuid() == 0;
  return root || services_.Available();
}

void Launcher::ReportNeedsRoot(const std::string& switchText) {
  const uint32_t id = language_ == kEnglish ? kIdNeedsRootEnglish : kIdNeedsRootPolish;
  ui_.ShowError(LoadStr(kIdCaption), FormatText(LoadStr(id), switchText));
}

// The question belongs to the profile and so differs between starters, whereas the caption and the
// hint are shared.
bool Launcher::AskInstall() {
  const bool english = language_ == kEnglish;
  return ui_.AskYesNo(LoadStr(kIdCaption),
                      LoadStr(english ? profile_.questionEnglish : profile_.questionPolish),
                      LoadStr(english ? kIdHintEnglish : kIdHintPolish));
}

}  // namespace trvx::starter
