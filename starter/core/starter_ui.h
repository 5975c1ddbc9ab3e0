#pragma once

#include <string>

namespace trvx::starter {

// The only things a starter ever shows: the "/install" question and one error message.
// Behind an interface so the launcher and its tests stay headless; the desktop build
// uses message boxes (starter/core/ui), a terminal gets a prompt and a line on stderr.
// All texts are code page 1250 byte strings.
class StarterUi {
 public:
  virtual ~StarterUi() = default;
  // A yes/no question; true only for an explicit Yes. `hint` is the terminal's answer hint.
  virtual bool AskYesNo(const std::string& caption, const std::string& question,
                        const std::string& hint) = 0;
  virtual void ShowError(const std::string& caption, const std::string& text) = 0;
  // The usage of a command line the starter does not take: on standard error, where the
  // person who typed it looks, whatever the desktop.
  virtual void ShowUsage(const std::string& text);
};

// Prompt on standard error, answer from standard input: "y"/"yes" or the Polish "t"/"tak"
// (any letter case) mean Yes; anything else, an empty line or end of input mean No.
// Errors are written to standard error as "<caption>: <text>".
class TerminalStarterUi : public StarterUi {
 public:
  bool AskYesNo(const std::string& caption, const std::string& question,
                const std::string& hint) override;
  void ShowError(const std::string& caption, const std::string& text) override;

  // The answer rule on its own, for the prompt and its tests.
  static bool IsYes(const std::string& answer);
};

// True when no desktop is reachable: TRVX_HEADLESS=1, or neither DISPLAY nor
// WAYLAND_DISPLAY is set.
bool RunningHeadless();

}  // namespace trvx::starter
