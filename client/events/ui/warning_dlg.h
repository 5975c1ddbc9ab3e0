#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "client/model/ups_config.h"

class QGroupBox;
class QLabel;
class QPushButton;

namespace trvx {
namespace platform {
class Clock;
}

namespace ui {

// The warning window of one UPS entry: names the UPS, shows the running event's warning
// with "%t" as the seconds left to the shutdown, stays on top without taking the focus
// when refreshed, and opens where the entry's last window was left. It frees itself when
// closed; the entry's `pWarnWnd` is cleared at that moment.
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
  // For a window that shows another process's warning (a front-end of the service): the
  // text comes from `text`, and "Don't show again" also calls `dontShowAgain`.
  void SetRemote(std::function<std::string()> text, std::function<void()> dontShowAgain);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void DontShowAgain();
  // Where the window stands when it is neither minimised nor maximised.
  QPoint NormalPosition() const;
  // Saves the position, lets go of the entry and schedules the object's deletion.
  void Finish();

  CUPSConfig* entry_;
  const platform::Clock& clock_;
  std::function<std::string()> remoteText_;
  std::function<void()> remoteDontShow_;
  QGroupBox* group_ = nullptr;
  QLabel* text_ = nullptr;
};

}  // namespace ui
}  // namespace trvx
