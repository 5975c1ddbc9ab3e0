#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "client/model/ups_config.h"

class QGroupBox;
class QLabel;
class QPushButton;

namespace trvx {
namespace platform {
class Clock;
}

namespace ui {

// Where a new warning window opens: the entry's saved place when its title bar lies whole
// on the screen and no other warning stands exactly there; else cascading from a margin
// inside the screen's top-left corner, one step further for every warning already open at
// a step (never the corner itself, whose title bar may lie under a panel or off-screen).
QPoint WarningPlace(QPoint saved, QSize frame, const QRect& available,
                    const std::vector<QPoint>& open);

// The warning window of one UPS entry: names the UPS, shows the running event's warning
// with "%t" as the seconds left to the shutdown (counted down once a second while open),
// sizes itself to the whole text at every showing, stays on top without taking the focus
// when refreshed, and opens where the entry's last window was left (WarningPlace). It frees
// itself when closed; the entry's `pWarnWnd` is cleared at that moment.
class CWarningDlg final : public QDialog, public WarnWindow {
  Q_OBJECT

 public:
  // Shows itself at the entry's saved position. The caller stores it in `pWarnWnd`.
  CWarningDlg(CUPSConfig& entry, const platform::Clock& clock, QWidget* parent = nullptr);
  ~CWarningDlg() override;

  // WarnWindow
  void ShowWarning() override;
  void DestroyWindow() override;

  QString Message() const;
  // Renders the text again (the countdown's tick); resizes when it no longer fits.
  void RefreshText();
  // For a window that shows another process's warning (a front-end of the service): `text`
  // gives that process's rendering, shown where the entry's own text is empty, and "Don't
  // show again" also calls `dontShowAgain`.
  void SetRemote(std::function<std::string()> text, std::function<void()> dontShowAgain);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void DontShowAgain();
  QString Body() const;
  // Where the window stands when it is neither minimised nor maximised.
  QPoint NormalPosition() const;
  // Saves the position, lets go of the entry and schedules the object's deletion.
  void Finish();
  // Sizes the window to hold the whole text: the label's width between a floor and a share
  // of the screen, its height for that width.
  void FitToText();

  CUPSConfig* entry_;
  const platform::Clock& clock_;
  std::function<std::string()> remoteText_;
  std::function<void()> remoteDontShow_;
  QGroupBox* group_ = nullptr;
  QLabel* text_ = nullptr;
  QTimer tick_;
};

}  // namespace ui
}  // namespace trvx
