/*
 * Lists the scheduled tasks and lets the user add and remove them on a working copy, which
 * replaces the task list only on Apply. Adding opens a second dialog that turns its date, time and
 * choices into a task and hands over ownership of it once accepted. After each change the list is
 * rebuilt from the working copy, so a row number is also the position of the task in that copy,
 * and removal relies on this.
 */
#include "client/events/ui/scheduler_dlg.h"

#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "client/events/ui/event_ui_text.h"
#include "client/model/date_text.h"
#include "platform/clock.h"

namespace trvx::ui {

namespace {

// The first is shown when the list and the working copy disagree on the number of tasks, the
// second when no task can be made from the values entered.
constexpr uint32_t kListErrorId = 57347;
constexpr uint32_t kZeroRestartId = 57354;

}  // namespace

// --- CSchedulerDlg

CSchedulerDlg::CSchedulerDlg(TaskList& tasks, const platform::Clock& clock, QWidget* parent)
    : QDialog(parent), tasks_(tasks), clock_(clock), edit_(tasks) {
  setObjectName("schedulerDialog");
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(EvText(159));

  list_ = new QListWidget(this);
  list_->setObjectName("taskListWidget");
  list_->setMinimumSize(480, 160);
  auto* label = new QLabel(EvText(15901), this);
  label->setBuddy(list_);

  auto* buttons = new QDialogButtonBox(Qt::Vertical, this);
  apply_ = buttons->addButton(EvText(1), QDialogButtonBox::AcceptRole);
  apply_->setObjectName("applyPushButton");
  apply_->setDefault(true);
  QPushButton* cancel = buttons->addButton(EvText(2), QDialogButtonBox::RejectRole);
  cancel->setObjectName("cancelPushButton");
  // The action role makes neither accepted nor rejected fire, so Add and Remove leave the dialog
  // open and need their own connections below.
  auto* add = buttons->addButton(EvText(1087), QDialogButtonBox::ActionRole);
  add->setObjectName("addPushButton");
  remove_ = buttons->addButton(EvText(1088), QDialogButtonBox::ActionRole);
  remove_->setObjectName("removePushButton");
  connect(buttons, &QDialogButtonBox::accepted, this, &CSchedulerDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CSchedulerDlg::reject);
  connect(add, &QPushButton::clicked, this, &CSchedulerDlg::Add);
  connect(remove_, &QPushButton::clicked, this, &CSchedulerDlg::Remove);
  connect(list_, &QListWidget::currentRowChanged, this,
          [this](int row) { remove_->setEnabled(row >= 0); });

  auto* left = new QVBoxLayout;
  left->addWidget(label);
  left->addWidget(list_);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left, 1);
  layout->addWidget(buttons);
  Fill();
}

void CSchedulerDlg::Fill() {
  list_->clear();
  for (const SchedulerEdit::Line& line : edit_.Lines()) {
    // Passing the list to the constructor appends the item and gives the list ownership of it;
    // clear() above deletes the items of the previous round.
    auto* item = new QListWidgetItem(FromCp1250(line.text), list_);
    item->setData(Qt::UserRole, line.data);
  }
  // No task is selected after a rebuild. Remove is disabled explicitly because setting -1 when the
  // row is already -1 emits no currentRowChanged, for instance on the first fill.
  list_->setCurrentRow(-1);
  remove_->setEnabled(false);
  // Wide enough for the task lines in either language, within reason.
  list_->setMinimumWidth(
      std::clamp(list_->sizeHintForColumn(0) + 2 * list_->frameWidth() + 8, 480, 900));
}

void CSchedulerDlg::Add() {
  CAddTaskDlg dlg(clock_, this);
  if (dlg.exec() != QDialog::Accepted) return;
  // The task is moved out while dlg still exists. An accepted dialog has always set it, since its
  // accept() stores the task before closing.
  edit_.Add(dlg.TakeTask());
  Fill();
}

void CSchedulerDlg::Remove() {
  const int row = list_->currentRow();
  if (row < 0 || !edit_.Remove(static_cast<size_t>(row))) return;
  Fill();
  // Fill() has just disabled the Remove button the user pressed, so the focus is given a definite
  // place on Apply.
  apply_->setDefault(true);
  apply_->setFocus();
}

void CSchedulerDlg::accept() {
  // Rows and tasks must match one to one before anything is written. On a mismatch the user gets a
  // message and the dialog closes as if cancelled, with tasks_ untouched.
  if (list_->count() != static_cast<int>(edit_.Lines().size())) {
    StopBox(this, kListErrorId);
    reject();
    return;
  }
  edit_.Apply(tasks_);
  QDialog::accept();
}

// --- CAddTaskDlg

CAddTaskDlg::CAddTaskDlg(const platform::Clock& clock, QWidget* parent) : QDialog(parent) {
  setObjectName("addTaskDialog");
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(EvText(160));
  const std::tm now = clock.LocalTime();

  // std::tm counts years from 1900 and months from 0, while QDate wants the calendar values:
  // tm_year 100 with tm_mon 0 becomes January 2000.
  date_ = new QDateEdit(QDate(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday), this);
  date_->setObjectName("dateEdit");
  // The names of months and days in the client's language, not the machine's.
  date_->setLocale(LanguageLocale(DateLanguage()));
  date_->setDisplayFormat(LongDateFormat());
  time_ = new QTimeEdit(QTime(now.tm_hour, now.tm_min), this);
  time_->setObjectName("timeEdit");
  time_->setDisplayFormat("HH:mm");

  once_ = new QRadioButton(EvText(1091), this);
  once_->setObjectName("onceRadioButton");
  once_->setChecked(true);
  everyday_ = new QRadioButton(EvText(1092), this);
  everyday_->setObjectName("everydayRadioButton");
  weekly_ = new QRadioButton(EvText(1093), this);
  weekly_->setObjectName("weeklyRadioButton");
  auto* repeat = new QGroupBox(EvText(16001), this);
  // Adding the buttons to this layout makes the group box their parent, and Qt keeps radio buttons
  // exclusive per parent. This has to happen before switchOff_ is checked below: while they shared
  // the dialog as parent, checking it would clear once_.
  auto* repeatLayout = new QVBoxLayout(repeat);
  repeatLayout->addWidget(once_);
  repeatLayout->addWidget(everyday_);
  repeatLayout->addWidget(weekly_);

  switchOff_ = new QRadioButton(EvText(1095), this);
  switchOff_->setObjectName("switchOffRadioButton");
  switchOff_->setChecked(true);
  restart_ = new QRadioButton(EvText(1096), this);
  restart_->setObjectName("restartRadioButton");
  // The picker shows "mm:ss" but its two fields are read as hours and minutes, so up to
  // 59:59 can be entered; it starts at 08:00, eight hours.
  after_ = new QTimeEdit(QTime(0, 8, 0), this);
  after_->setObjectName("restartTimeEdit");
  after_->setDisplayFormat("mm:ss");
  afterLabel_ = new QLabel(EvText(1094), this);
  afterLabel_->setBuddy(after_);
  auto* action = new QGroupBox(EvText(16002), this);
  auto* actionLayout = new QVBoxLayout(action);
  actionLayout->addWidget(switchOff_);
  actionLayout->addWidget(restart_);
  auto* afterRow = new QHBoxLayout;
  afterRow->addSpacing(20);
  afterRow->addWidget(afterLabel_);
  afterRow->addWidget(after_);
  afterRow->addStretch();
  actionLayout->addLayout(afterRow);
  connect(switchOff_, &QRadioButton::toggled, this, &CAddTaskDlg::ActionChanged);
  connect(restart_, &QRadioButton::toggled, this, &CAddTaskDlg::ActionChanged);
  // switchOff_ was checked before the signals were connected, so the delay field is brought to its
  // disabled state here.
  ActionChanged();

  auto* form = new QFormLayout;
  auto* dateLabel = new QLabel(EvText(1089), this);
  dateLabel->setBuddy(date_);
  auto* timeLabel = new QLabel(EvText(1090), this);
  timeLabel->setBuddy(time_);
  form->addRow(dateLabel, date_);
  form->addRow(timeLabel, time_);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* apply = buttons->addButton(EvText(1), QDialogButtonBox::AcceptRole);
  apply->setObjectName("applyPushButton");
  apply->setDefault(true);
  QPushButton* cancel = buttons->addButton(EvText(2), QDialogButtonBox::RejectRole);
  cancel->setObjectName("cancelPushButton");
  connect(buttons, &QDialogButtonBox::accepted, this, &CAddTaskDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CAddTaskDlg::reject);

  auto* groups = new QHBoxLayout;
  groups->addWidget(repeat);
  groups->addWidget(action, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(groups);
  layout->addWidget(buttons);
}

// A change of choice toggles both buttons and calls this twice. It reads only the current state of
// restart_, so the last call leaves the right result.
void CAddTaskDlg::ActionChanged() {
  const bool restart = restart_->isChecked();
  afterLabel_->setEnabled(restart);
  after_->setEnabled(restart);
}

void CAddTaskDlg::accept() {
  const QDate d = date_->date();
  const QTime t = time_->time();
  // Repetition is passed as a number: 0 for once, 1 for every day, and 2 for weekly, which is what
  // remains when the first two are unchecked.
  const uint8_t repeat = once_->isChecked() ? 0 : everyday_->isChecked() ? 1 : 2;
  const QTime after = after_->time();
  // The picker's minutes go in as hours and its seconds as minutes, so 08:30 arrives as 8 and 30.
  // They are passed for a plain switch-off too, with the restart flag telling the two cases apart.
  std::optional<CTaskConfig> task =
      MakeTask(d.year(), d.month(), d.day(), t.hour(), t.minute(), repeat, restart_->isChecked(),
               after.minute(), after.second());
  if (!task) {
    StopBox(this, kZeroRestartId);
    after_->setFocus();
    return;
  }
  // Stored before QDialog::accept so that the task is ready when exec() returns to the caller.
  task_ = std::make_unique<CTaskConfig>(*task);
  QDialog::accept();
}

}  // namespace trvx::ui
