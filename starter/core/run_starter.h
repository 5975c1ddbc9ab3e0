#pragma once

#include <string>
#include <vector>

#include "starter/core/launcher.h"

namespace trvx::starter {

// What a starter adds to the launcher: its two sequences. Each returns 0 for success or the
// step code of the action that failed.
class StarterSequences {
 public:
  virtual ~StarterSequences() = default;
  virtual int StartSequence(int platformClass) = 0;
  virtual int UninstallSequence(int platformClass) = 0;
};

struct RunResult {
  // Ignored: not one of the three switches (the usage was shown, nothing else happened).
  // NeedsRoot: "/install" or "/uninstall" without the rights to change services.
  enum Outcome { Ignored, Declined, Succeeded, Failed, NeedsRoot } outcome = Ignored;
  int errorNumber = 0;  // the number reported when Failed
};

// The starter's exit status: 2 for a command line it does not take, 1 when it failed or
// lacked the rights, 0 otherwise.
int ExitStatus(const RunResult& result);

// One run of a starter: language, command line, the "/install" question, platform class,
// one sequence and at most one error message. `args` excludes the program name. A command
// line that is not exactly one switch changes nothing and shows the usage.
RunResult RunStarter(const std::vector<std::string>& args, Launcher& launcher,
                     StarterSequences& sequences);

// Loads the starter's texts (the compiled-in catalogue holds both languages).
void LoadStarterTexts(std::string_view catalogue);

}  // namespace trvx::starter
