/*
 * Talks to the user over standard error and standard input, and decides whether a desktop can be
 * used at all. Texts arrive in code page 1250, so each is converted to UTF-8 on its way out.
 * AskYesNo leaves the judging of the typed line to IsYes.
 */
#include "starter/core/starter_ui.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/codepage.h"

namespace trvx::starter {

// Compares just the first word, lower-cased: " Yes please" is Yes, but "tak," is No because the
// comma stays in the word.
bool TerminalStarterUi::IsYes(const std::string& answer) {
  std::string word;
  for (char c : answer) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (word.empty()) continue;
      break;
    }
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return word == "y" || word == "yes" || word == "t" || word == "tak";
}

bool TerminalStarterUi::AskYesNo(const std::string& caption, const std::string& question,
                                 const std::string& hint) {
  std::cerr << Cp1250ToUtf8(caption) << ": " << Cp1250ToUtf8(question) << Cp1250ToUtf8(hint)
            << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::cerr << '\n';
    return false;
  }
  return IsYes(line);
}

void TerminalStarterUi::ShowError(const std::string& caption, const std::string& text) {
  std::cerr << Cp1250ToUtf8(caption) << ": " << Cp1250ToUtf8(text) << std::endl;
}

void StarterUi::ShowUsage(const std::string& text) {
  std::cerr << Cp1250ToUtf8(text) << std::flush;
}

bool RunningHeadless() {
  const char* headless = std::getenv("TRVX_HEADLESS");
  if (headless && std::string(headless) == "1") return true;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable set to an empty string counts as unset.
  return !(x && *x) && !(wayland && *wayland);
}

}  // namespace trvx::starter
