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
  enum Outcome { Ignored, Declined, Succeeded, Failed } outcome = Ignored;
  int errorNumber = 0;  // the number reported when Failed
};

// One run of a starter: language, command line, the "/install" question, platform class,
// one sequence and at most one error message. `args` excludes the program name.
RunResult RunStarter(const std::vector<std::string>& args, Launcher& launcher,
                     StarterSequences& sequences);

// Loads the starter's texts (the compiled-in catalogue holds both languages).
void LoadStarterTexts(std::string_view catalogue);

}  // namespace trvx::starter
