/*
 * Brings the server side up or takes it down along one of three paths: a plain program with an
 * autoexec.bat block for class 1, one service for class 2, and another service with an interface
 * program for any other class. Each sequence stops at the first failing step and returns that
 * step's code, or 0 when all went well. Finished steps are not rolled back; a repeated run finds
 * them through the registry flags and service queries.
 */
#include "starter/server/server_starter.h"

namespace trvx::starter {

namespace {

// Step codes of the start sequence.
enum StartStep {
  // Profile() repeats these numbers as plain literals in startMessages, so a renumbered step needs
  // the same change there.
  kStartReadPath = 1,
  kStartEditAutoexec = 2,
  kStartWriteAutoexecFlag = 3,
  kStartProgram9x = 4,
  kStartQueryNT = 5,
  kStartInstallNT = 6,
  kStartServiceNT = 7,
  kStartQueryXP = 8,
  kStartRemoveNT = 9,
  kStartInstallXP = 10,
  kStartServiceXP = 11,
  kStartWriteStopGui = 12,
  kStartProgramGui = 13,
};

// Step codes of the uninstall sequence.
enum UninstallStep {
  // A code has a meaning only within its sequence: 10 is the stop-flag write here but the XP
  // service installation in the start sequence.
  kUninstReadPath = 1,
  kUninstEditAutoexec = 2,
  kUninstWriteAutoexecFlag = 3,
  kUninstStop9x = 4,
  kUninstQueryNT = 5,
  kUninstRemoveNT = 6,
  kUninstQueryXP = 7,
  kUninstRemoveNTonXP = 8,
  kUninstRemoveXP = 9,
  kUninstWriteStopGui = 10,
};

// Time given to running programs at the end of an uninstall on classes 1 and 3; nothing checks
// afterwards that they have gone.
constexpr std::chrono::milliseconds kExitWait{2000};

}  // namespace

std::string ServerStarter::DisplayName(int language) {
  return language == kEnglish ? "Tarvex Server 3.0" : "Tarvex Serwer 3.0";
}

StarterProfile ServerStarter::Profile() {
  StarterProfile p;
  p.pathValue = "sUpsServerPath";
  p.languageValue = "dwServerLanguage";
  p.configFile = "./TrvxS.cfg";
  p.questionPolish = 57345;
  p.questionEnglish = 57346;
  // steps, English (administrator, other), Polish (administrator, other)
  p.startMessages = {
      {{1}, 57361, 57361, 57347, 57347},     {{2}, 57362, 57363, 57348, 57349},
      {{3, 12}, 57364, 57365, 57350, 57351}, {{4, 13}, 57366, 57366, 57352, 57352},
      {{5, 8}, 57367, 57367, 57353, 57353},  {{6, 10}, 57368, 57369, 57354, 57355},
      {{7, 11}, 57370, 57371, 57356, 57357}, {{9}, 57372, 57373, 57358, 57359},
      {{}, 57374, 57374, 57360, 57360},
  };
  // Steps of one kind share a row, as the service removals 6, 8 and 9 do. The administrator and
  // other texts differ for the autoexec edit, the registry writes and the removals, and are the
  // same for the rest.
  p.uninstallMessages = {
      {{1}, 57385, 57385, 57375, 57375},     {{2}, 57386, 57387, 57376, 57377},
      {{3, 10}, 57388, 57389, 57378, 57379}, {{4}, 57390, 57390, 57380, 57380},
      {{5, 7}, 57391, 57391, 57381, 57381},  {{6, 8, 9}, 57392, 57393, 57382, 57383},
      {{}, 57394, 57394, 57384, 57384},
  };
  return p;
}

int ServerStarter::StartSequence(int platformClass) {
  Launcher& l = launcher_;
  const auto folder = l.ReadInstallPath();
  if (!folder) return kStartReadPath;

  if (platformClass == 1) {
    const uint32_t changed = l.ReadRegDword(platform::kProductKey, kAutoexecChanged).value_or(0);
    // A missing flag was read as 0, so a first start makes the edit; the 3 written below has bit 0
    // set, so later starts skip it. The flag follows the edit: if its write fails, the next start
    // edits again, and EditAutoexec drops the old block before adding the new one.
    if ((changed & 1) == 0) {
      if (!EditAutoexec(l, true)) return kStartEditAutoexec;
      if (!l.WriteRegDword(platform::kProductKey, kAutoexecChanged, 3)) {
        return kStartWriteAutoexecFlag;
      }
    }
    if (!l.Retry([&] { return l.StartProgram(*folder, "TrvxS9x.exe"); })) return kStartProgram9x;
    return 0;
  }

  if (platformClass == 2) {
    const auto states = l.QueryServicesRetrying(kServerServiceNT);
    if (!states) return kStartQueryNT;
    if (states->first == kServiceActive) return 0;  // already running: leave it alone
    if (states->first == kServiceAbsent) {
      // The name is joined on without a separator, so the install path must already end in one.
      const std::string program = *folder + "TrvxSNT.exe";
      if (!l.Retry([&] {
            return l.InstallService(kServerServiceNT, DisplayName(l.Language()), program);
          })) {
        return kStartInstallNT;
      }
    }
    // Reached by a service just installed and by one found in any state other than active or
    // absent.
    if (!l.StartServiceAndWait(kServerServiceNT)) return kStartServiceNT;
    return 0;
  }

  // Class 3: the service of the newer family, plus its interface program.
  const auto states = l.QueryServicesRetrying(kServerServiceNT, kServerServiceXP);
  if (!states) return kStartQueryXP;
  // The NT service is removed here even when it is running, and a failure ends the sequence before
  // the XP service is touched.
  if (states->first != kServiceAbsent &&
      !l.Retry([&] { return l.RemoveService(kServerServiceNT); })) {
    return kStartRemoveNT;
  }
  int xp = states->second;
  if (xp == kServiceAbsent) {
    const std::string program = *folder + "TrvxSsrv.exe";
    if (!l.Retry([&] {
          return l.InstallService(kServerServiceXP, DisplayName(l.Language()), program);
        })) {
      return kStartInstallXP;
    }
    // A new service is taken as stopped without a second query, so the check below starts it. One
    // found in any state but absent or stopped is left as it is.
    xp = kServiceStopped;
  }
  if (xp == kServiceStopped && !l.StartServiceAndWait(kServerServiceXP)) return kStartServiceXP;
  // A missing value counts as 1 and is written as 0 too. This clears the 1 left by an uninstall
  // before the interface program is started.
  if (l.ReadRegDword(platform::kProductKey, kServerStopGui).value_or(1) == 1 &&
      !l.WriteRegDword(platform::kProductKey, kServerStopGui, 0)) {
    return kStartWriteStopGui;
  }
  if (!l.Retry([&] { return l.StartProgram(*folder, "TrvxS.exe"); })) return kStartProgramGui;
  return 0;
}

int ServerStarter::UninstallSequence(int platformClass) {
  Launcher& l = launcher_;
  const auto folder = l.ReadInstallPath();
  if (!folder) return kUninstReadPath;

  // On every class: a block left from the 9x family goes first.
  if (l.ReadRegDword(platform::kProductKey, kAutoexecChanged).value_or(1) != 0) {
    // A missing flag counts as 1 here, unlike in the start sequence, so the file is cleaned even
    // when no edit was recorded. The flag drops to 0 only after a successful edit, so a failed one
    // is tried again by the next uninstall.
    if (!EditAutoexec(l, false)) return kUninstEditAutoexec;
    if (!l.WriteRegDword(platform::kProductKey, kAutoexecChanged, 0)) {
      return kUninstWriteAutoexecFlag;
    }
  }

  if (platformClass == 1) {
    if (!l.Retry([&] { return l.StartProgram(*folder, "TrvxS9x.exe", "/exit"); })) {
      return kUninstStop9x;
    }
    l.Wait(kExitWait);
    return 0;
  }

  if (platformClass == 2) {
    const auto states = l.QueryServicesRetrying(kServerServiceNT);
    if (!states) return kUninstQueryNT;
    if (states->first != kServiceAbsent &&
        !l.Retry([&] { return l.RemoveService(kServerServiceNT); })) {
      return kUninstRemoveNT;
    }
    return 0;
  }

  const auto states = l.QueryServicesRetrying(kServerServiceNT, kServerServiceXP);
  if (!states) return kUninstQueryXP;
  if (states->first != kServiceAbsent &&
      !l.Retry([&] { return l.RemoveService(kServerServiceNT); })) {
    return kUninstRemoveNTonXP;
  }
  // Checked apart from the NT service, so either one may be absent; with both absent the sequence
  // still goes on to the flag.
  if (states->second != kServiceAbsent &&
      !l.Retry([&] { return l.RemoveService(kServerServiceXP); })) {
    return kUninstRemoveXP;
  }
  if (!l.WriteRegDword(platform::kProductKey, kServerStopGui, 1)) return kUninstWriteStopGui;
  l.Wait(kExitWait);
  return 0;
}

}  // namespace trvx::starter
