/*
 * Brings the client's programs and services up or takes them down, in a form that depends on the
 * platform class. Class 1 has a plain program, class 2 a single service, and the remaining case
 * replaces the NT service with the XP one and starts an interface program as well. Each sequence
 * stops at the first step that fails and returns that step's number, or 0 when it got through;
 * Profile ties the numbers to message texts. The web service is an extra whose failures go to the
 * journal and never change the result.
 */
#include "starter/client/client_starter.h"

#include <unistd.h>

#include "platform/journal.h"

namespace trvx::starter {

namespace {

// These numbers are the return values of StartSequence and the keys of startMessages in Profile,
// so a change here needs the same change there. They must stay below 100, because
// Launcher::ErrorText looks up the number modulo 100.
enum StartStep {
  kStartReadPath = 1,
  kStartProgram9x = 2,
  kStartQueryNT = 3,
  kStartInstallNT = 4,
  kStartServiceNT = 5,
  kStartQueryXP = 6,
  kStartRemoveNT = 7,
  kStartInstallXP = 8,
  kStartServiceXP = 9,
  kStartWriteStopGui = 10,
  kStartProgramGui = 11,
};

// The same numbers mean other steps than in StartStep; the launcher's mode decides which message
// table is searched.
enum UninstallStep {
  kUninstReadPath = 1,
  kUninstStop9x = 2,
  kUninstQueryNT = 3,
  kUninstRemoveNT = 4,
  kUninstQueryXP = 5,
  kUninstRemoveNTonXP = 6,
  kUninstRemoveXP = 7,
  kUninstWriteSaveUserCfg = 8,
  kUninstWriteStopGui = 9,
  kUninstRemoveUserConfigs = 10,
};

// A fixed pause for a program that was told to end; nothing checks afterwards whether it did.
constexpr std::chrono::milliseconds kExitWait{2000};

}  // namespace

std::string ClientStarter::DisplayName(int language) {
  return language == kEnglish ? "Tarvex Client 3.0" : "Tarvex Klient 3.0";
}

// The row without steps must stay last, since ErrorText falls back on the last row for a step it
// finds nowhere. Example: step 8, kStartInstallXP, matches the row {4, 8}, and an English user who
// is no administrator gets text 57363.
StarterProfile ClientStarter::Profile() {
  StarterProfile p;
  p.pathValue = "sUpsClientPath";
  p.languageValue = "dwClientLanguage";
  p.configFile = "./TrvxC.cfg";
  p.questionPolish = 57345;
  p.questionEnglish = 57346;
  // steps, English (administrator, other), Polish (administrator, other)
  p.startMessages = {
      {{1}, 57359, 57359, 57347, 57347},    {{2, 11}, 57360, 57360, 57348, 57348},
      {{3, 6}, 57361, 57361, 57349, 57349}, {{4, 8}, 57362, 57363, 57350, 57351},
      {{5, 9}, 57364, 57365, 57352, 57353}, {{7}, 57366, 57367, 57354, 57355},
      {{10}, 57368, 57369, 57356, 57357},   {{}, 57370, 57370, 57358, 57358},
  };
  p.uninstallMessages = {
      {{1}, 57381, 57381, 57371, 57371},    {{2}, 57382, 57382, 57372, 57372},
      {{3, 5}, 57383, 57383, 57373, 57373}, {{4, 6, 7}, 57384, 57385, 57374, 57375},
      {{8, 9}, 57386, 57387, 57376, 57377}, {{10}, 57388, 57389, 57378, 57379},
      {{}, 57390, 57390, 57380, 57380},
  };
  return p;
}

int ClientStarter::StartSequence(int platformClass) {
  Launcher& l = launcher_;
  const auto folder = l.ReadInstallPath();
  if (!folder) return kStartReadPath;

  if (platformClass == 1) {
    if (!l.Retry([&] { return l.StartProgram(*folder, "TrvxC9x.exe"); })) return kStartProgram9x;
    return 0;
  }

  if (platformClass == 2) {
    const auto states = l.QueryServicesRetrying(kClientServiceNT);
    if (!states) return kStartQueryNT;
    if (states->first == kServiceActive) {  // already running: leave it alone
      InstallWebService(*folder);
      return 0;
    }
    // A service that exists but is stopped skips the installation and goes straight to the start
    // below.
    if (states->first == kServiceAbsent) {
      const std::string program = *folder + "TrvxCNT.exe";
      if (!l.Retry([&] {
            return l.InstallService(kClientServiceNT, DisplayName(l.Language()), program);
          })) {
        return kStartInstallNT;
      }
    }
    if (!l.StartServiceAndWait(kClientServiceNT)) return kStartServiceNT;
    InstallWebService(*folder);
    return 0;
  }

  // Every class other than 1 and 2 ends up here. The old NT service has to be gone before the XP
  // service is installed or started, so a failed removal ends the sequence.
  const auto states = l.QueryServicesRetrying(kClientServiceNT, kClientServiceXP);
  if (!states) return kStartQueryXP;
  if (states->first != kServiceAbsent &&
      !l.Retry([&] { return l.RemoveService(kClientServiceNT); })) {
    return kStartRemoveNT;
  }
  int xp = states->second;
  if (xp == kServiceAbsent) {
    const std::string program = *folder + "TrvxCsrv.exe";
    if (!l.Retry([&] {
          return l.InstallService(kClientServiceXP, DisplayName(l.Language()), program);
        })) {
      return kStartInstallXP;
    }
    // A service just installed counts as stopped; without this the start below would be skipped.
    xp = kServiceStopped;
  }
  if (xp == kServiceStopped && !l.StartServiceAndWait(kClientServiceXP)) return kStartServiceXP;
  InstallWebService(*folder);
  // Uninstalling sets this value to 1, so it is cleared before the interface program is launched.
  // A missing value is read as 1 and therefore written too; any value other than 1 is left alone.
  if (l.ReadRegDword(platform::kProductKey, kClientStopGui).value_or(1) == 1 &&
      !l.WriteRegDword(platform::kProductKey, kClientStopGui, 0)) {
    return kStartWriteStopGui;
  }
  if (!l.Retry([&] { return l.StartProgram(*folder, "TrvxC.exe"); })) return kStartProgramGui;
  return 0;
}

int ClientStarter::UninstallSequence(int platformClass) {
  Launcher& l = launcher_;
  const auto folder = l.ReadInstallPath();
  if (!folder) return kUninstReadPath;

  if (platformClass == 1) {
    // Stopping means launching the same program with "/exit"; only the launch itself is checked.
    if (!l.Retry([&] { return l.StartProgram(*folder, "TrvxC9x.exe", "/exit"); })) {
      return kUninstStop9x;
    }
    l.Wait(kExitWait);
    return 0;
  }

  if (platformClass == 2) {
    // Done before the service query, so a failure further down does not leave the web service
    // unattempted.
    RemoveWebService();
    const auto states = l.QueryServicesRetrying(kClientServiceNT);
    if (!states) return kUninstQueryNT;
    if (states->first != kServiceAbsent &&
        !l.Retry([&] { return l.RemoveService(kClientServiceNT); })) {
      return kUninstRemoveNT;
    }
    return 0;
  }

  RemoveWebService();
  const auto states = l.QueryServicesRetrying(kClientServiceNT, kClientServiceXP);
  if (!states) return kUninstQueryXP;
  if (states->first != kServiceAbsent &&
      !l.Retry([&] { return l.RemoveService(kClientServiceNT); })) {
    return kUninstRemoveNTonXP;
  }
  if (states->second != kServiceAbsent &&
      !l.Retry([&] { return l.RemoveService(kClientServiceXP); })) {
    return kUninstRemoveXP;
  }
  // A running interface program ends without saving the user's configuration again.
  if (!l.WriteRegDword(platform::kProductKey, kSaveUserCfg, 0)) return kUninstWriteSaveUserCfg;
  // Written after the save flag, so a program that sees the stop request already finds saving
  // turned off. The wait then gives it time to end before the users' files are deleted.
  if (!l.WriteRegDword(platform::kProductKey, kClientStopGui, 1)) return kUninstWriteStopGui;
  l.Wait(kExitWait);
  if (!RemoveUserConfigs(l)) return kUninstRemoveUserConfigs;
  return 0;
}

void ClientStarter::InstallWebService(const std::string& folder) {
  Launcher& l = launcher_;
  const std::string program = folder + kWebProgram;
  if (::access(program.c_str(), X_OK) != 0) return;  // an installation without it
  const auto states = l.QueryServices(kWebService);
  if (states && states->first == kServiceActive) return;
  // A failed query is treated like an absent service. That works because InstallService also
  // accepts a service that already exists, and the start below is then still tried.
  if ((!states || states->first == kServiceAbsent) &&
      !l.InstallService(kWebService, kWebService, program)) {
    platform::JournalF("Client: the web service %s could not be installed\n", program.c_str());
    return;
  }
  if (!l.StartServiceByName(kWebService)) {
    platform::JournalF("Client: the web service could not be started\n");
  }
}

// A failed query and an absent service both end this quietly; only a removal that was tried and
// failed reaches the journal.
void ClientStarter::RemoveWebService() {
  Launcher& l = launcher_;
  const auto states = l.QueryServices(kWebService);
  if (!states || states->first == kServiceAbsent) return;
  if (!l.RemoveService(kWebService)) {
    platform::JournalF("Client: the web service could not be removed\n");
  }
}

}  // namespace trvx::starter
