#pragma once

#include <QDialog>
#include <array>
#include <functional>
#include <string>

#include "client/events/events_actions_edit.h"
#include "client/model/config_file.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace trvx::ui {

// "Events and Actions": one UPS device or all of them, one event, its five actions. It
// edits copies (EventsActionsEdit); "Apply" writes them into `entries` and hands them to the
// caller's apply function before it closes; "Cancel" leaves the entries untouched.
class CEventsActionsDlg final : public QDialog {
  Q_OBJECT

 public:
  CEventsActionsDlg(UpsList& entries, int shownIndex, QWidget* parent = nullptr);

  const EventsActionsEdit& Edit() const { return edit_; }

  // Sends the mail of an event of an entry, as applied, now; its callback hears whether the
  // server took it and what it said (code page 1250). False: nothing to send. Set, it shows
  // the "Send test mail" button.
  using TestMailDone = std::function<void(bool sent, const std::string& text)>;
  using TestMailSender = std::function<bool(uint32_t id, int event, TestMailDone done)>;
  void SetTestMail(TestMailSender send);
  // Called once "Apply" has written the entries: false keeps the dialog open with every
  // edit (the caller has said why the entries were not taken; it put back what holds).
  void SetApply(std::function<bool()> apply) { applyEntries_ = std::move(apply); }

  void accept() override;

 private:
  void SelectionChanged();
  void ActionClicked(int action);
  void OpenSettings(int action);
  void SetDefaults();
  void LoadControls();
  void MakeApplyDefault();
  void SendTestMail();

  UpsList& entries_;
  EventsActionsEdit edit_;
  QComboBox* upsCombo_ = nullptr;
  QListWidget* eventList_ = nullptr;
  std::array<QCheckBox*, kActionCount> checks_{};
  std::array<QPushButton*, kActionCount> settings_{};  // none for the log
  QPushButton* apply_ = nullptr;
  QPushButton* testMail_ = nullptr;
  TestMailSender sendTestMail_;
  std::function<bool()> applyEntries_;
};

// "Show Warning": text, first delay, repeat and period of one event.
class CWarningSettingsDlg final : public QDialog {
  Q_OBJECT
 public:
  CWarningSettingsDlg(CUPSEventCfg& ev, QWidget* parent = nullptr);
  void accept() override;

 private:
  CUPSEventCfg& ev_;
  QLineEdit* text_;
  QSpinBox* first_;
  QCheckBox* repeat_;
  QSpinBox* period_;
};

// "Run ...": the program and its delay; a blank path is refused.
class CRunSettingsDlg final : public QDialog {
  Q_OBJECT
 public:
  CRunSettingsDlg(CUPSEventCfg& ev, QWidget* parent = nullptr);
  void accept() override;

 private:
  void Browse();

  CUPSEventCfg& ev_;
  QLineEdit* program_;
  QSpinBox* delay_;
};

// "Send e-mail / SMS": delay, recipient, server, sender, subject and text.
class CMailSettingsDlg final : public QDialog {
  Q_OBJECT
 public:
  CMailSettingsDlg(CUPSEventCfg& ev, QWidget* parent = nullptr);
  void accept() override;

 private:
  CUPSEventCfg& ev_;
  QSpinBox* delay_;
  std::array<QLineEdit*, 3> fields_{};  // to, SMTP, from
  QLineEdit* subject_;
  QPlainTextEdit* text_;
};

// "Operating System Shutdown": delay in minutes, normal or forced, and the two UPS
// switch-off options where the source entry allows them.
class CShutdownSettingsDlg final : public QDialog {
  Q_OBJECT
 public:
  CShutdownSettingsDlg(CUPSConfig& source, int event, QWidget* parent = nullptr);
  void accept() override;

 private:
  CUPSConfig& source_;
  int event_;
  ShutdownSettingsEdit edit_;
  QSpinBox* minutes_;
  QRadioButton* normal_;
  QRadioButton* forced_;
  QCheckBox* switchOff_;
  QCheckBox* autoStart_;
};

}  // namespace trvx::ui
