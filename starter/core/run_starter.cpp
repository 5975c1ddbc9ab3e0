/*
 * Carries out one run of a starter and turns its outcome into an exit status. The command line,
 * the rights and the question are checked in that order, and each can end the run before a
 * sequence starts. Then the mode is set, the platform class is passed to the matching sequence,
 * and a nonzero step becomes an error number.
 */
#include "starter/core/run_starter.h"

#include "common/string_table.h"
#include "starter/core/command_line.h"

namespace trvx::starter {

RunResult RunStarter(const std::vector<std::string>& args, Launcher& launcher,
                     StarterSequences& sequences) {
  RunResult result;
  // Comes first because the usage, the refusal, the question and the error message depend on the
  // language it reads.
  launcher.ReadLanguage();
  const auto command = ParseCommandLine(args);
  if (!command) {
    launcher.ShowUsage();
    return result;
  }
  // Asked before the question, so that nobody answers Yes to a run that cannot work.
  if (*command != Command::Start && !launcher.MayChangeServices()) {
    launcher.ReportNeedsRoot(args[0]);
    result.outcome = RunResult::NeedsRoot;
    return result;
  }
  if (*command == Command::Install && !launcher.AskInstall()) {
    result.outcome = RunResult::Declined;
    return result;
  }
  const Mode mode = *command == Command::Uninstall ? Mode::Uninstall : Mode::Start;
  launcher.SetMode(mode);

  const auto platformClass = launcher.DetectPlatform();
  // Stays 0 for an unknown platform, where ErrorNumber ignores it: such an uninstall reports 2000,
  // while step 4 of a start on class 3 reports 1304.
  int step = 0;
  if (platformClass) {
    step = mode == Mode::Start ? sequences.StartSequence(*platformClass)
                               : sequences.UninstallSequence(*platformClass);
    if (step == 0) {
      result.outcome = RunResult::Succeeded;
      return result;
    }
  }
  result.outcome = RunResult::Failed;
  result.errorNumber = ErrorNumber(mode, platformClass, step);
  launcher.ReportError(result.errorNumber);
  return result;
}

int ExitStatus(const RunResult& result) {
  switch (result.outcome) {
    case RunResult::Ignored:
      return 2;
    case RunResult::Failed:
    case RunResult::NeedsRoot:
      return 1;
    case RunResult::Declined:
    case RunResult::Succeeded:
      break;
  }
  return 0;
}

void LoadStarterTexts(std::string_view catalogue) { Strings().LoadCatalogue(catalogue); }

}  // namespace trvx::starter
