#pragma once

#include <QDialog>
#include <memory>
#include <optional>

#include "client/model/config_file.h"
#include "client/events/scheduler.h"

class QDateEdit;
class QLabel;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTimeEdit;

namespace trvx {
namespace platform {
class Clock;
}

namespace ui {

// "Scheduler": the tasks of the local UPS. Tasks added here and removals reach `tasks`
// only on "Apply"; "Cancel" drops them. After `Accepted` the caller saves the
// configuration and chooses the next task (ScheduleNextTask).
class CSchedulerDlg final : public QDialog {
  Q_OBJECT

 public:
  // `clock` gives the date and time the "Add New Task" dialog starts from.
  CSchedulerDlg(TaskList& tasks, const platform::Clock& clock, QWidget* parent = nullptr);

  const SchedulerEdit& Edit() const { return edit_; }
  void accept() override;

 private:
  void Add();
  void Remove();
  void Fill();

  TaskList& tasks_;
  const platform::Clock& clock_;
  SchedulerEdit edit_;
  QListWidget* list_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPushButton* apply_ = nullptr;
};

// "Add New Task": date, time, repetition, and switch-off with or without a restart after
// a delay entered as hours:minutes. A delay of 0 is refused and the dialog stays open.
class CAddTaskDlg final : public QDialog {
  Q_OBJECT

 public:
  CAddTaskDlg(const platform::Clock& clock, QWidget* parent = nullptr);

  // The task built by "Apply" (empty before).
  std::unique_ptr<CTaskConfig> TakeTask() { return std::move(task_); }
  void accept() override;

 private:
  void ActionChanged();

  QDateEdit* date_;
  QTimeEdit* time_;
  QRadioButton* once_;
  QRadioButton* everyday_;
  QRadioButton* weekly_;
  QRadioButton* switchOff_;
  QRadioButton* restart_;
  QLabel* afterLabel_;
  QTimeEdit* after_;
  std::unique_ptr<CTaskConfig> task_;
};

}  // namespace ui
}  // namespace trvx
