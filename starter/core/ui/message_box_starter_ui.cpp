/*
 * Shows the starter's question and errors as Qt message boxes, or hands over to the terminal when
 * no display is reachable.
 */
#include "starter/core/ui/message_box_starter_ui.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include "common/codepage.h"
#include "common/ui/text_room.h"

namespace trvx::starter {

namespace {

QString FromCp1250(const std::string& s) { return QString::fromStdString(Cp1250ToUtf8(s)); }

// Owns the application object the boxes need, for as long as the UI is used.
class DesktopStarterUi : public MessageBoxStarterUi {
 public:
  // QApplication keeps the reference to argc, so the caller's argc and argv must outlive this
  // object.
  DesktopStarterUi(int& argc, char** argv) : app_(argc, argv) { ui::UseRoomForTexts(app_); }

 private:
  QApplication app_;
};

}  // namespace

bool MessageBoxStarterUi::AskYesNo(const std::string& caption, const std::string& question,
                                   const std::string&) {
  // No is the default button, so pressing Enter at once or closing the box declines.
  return QMessageBox::question(nullptr, FromCp1250(caption), FromCp1250(question),
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void MessageBoxStarterUi::ShowError(const std::string& caption, const std::string& text) {
  QMessageBox::critical(nullptr, FromCp1250(caption), FromCp1250(text));
}

std::unique_ptr<StarterUi> CreateStarterUi(int& argc, char** argv) {
  // Tested before a QApplication is constructed, since that would end the process without a
  // display.
  if (RunningHeadless()) return std::make_unique<TerminalStarterUi>();
  return std::make_unique<DesktopStarterUi>(argc, argv);
}

}  // namespace trvx::starter
