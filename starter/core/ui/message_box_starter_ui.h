#pragma once

#include <memory>

#include "starter/core/starter_ui.h"

namespace trvx::starter {

// The starter's question and error message as message boxes; the caption is the starter's.
class MessageBoxStarterUi : public StarterUi {
 public:
  bool AskYesNo(const std::string& caption, const std::string& question,
                const std::string& hint) override;
  void ShowError(const std::string& caption, const std::string& text) override;
};

// The desktop's message boxes when a display is reachable (a QApplication is created for
// them and lives as long as the returned object), else the terminal prompt.
std::unique_ptr<StarterUi> CreateStarterUi(int& argc, char** argv);

}  // namespace trvx::starter
