/*
 * Shows one event of one UPS entry, or of the whole set, with its five actions, and opens a
 * settings dialog for four of them. The main dialog works on an edit object made from the entries:
 * a click or a new selection goes into that object first, and the controls are then reloaded from
 * it. The settings dialogs hold references into the edit object and write there in their own
 * accept(), so their changes still wait for Apply in the main dialog. Apply copies the edits into
 * the entries first and then calls the optional apply function, which can keep the dialog open.
 */
#include "client/events/ui/events_actions_dlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <tuple>

#include "client/events/ui/event_ui_text.h"
#include "common/string_table.h"

namespace trvx::ui {

namespace {

// The test mail's button and answers.
constexpr uint32_t kTestMailId = 57722;
constexpr uint32_t kTestMailSentId = 57723;
constexpr uint32_t kTestMailFailedId = 57724;
constexpr uint32_t kApplyFirstId = 57725;
constexpr uint32_t kNothingToSendId = 57726;
constexpr uint32_t kCaptionId = 57344;

// Apply (IDOK) and Cancel under a dialog.
QDialogButtonBox* ApplyCancel(QDialog* dlg, QPushButton** applyOut = nullptr) {
  auto* buttons = new QDialogButtonBox(dlg);
  QPushButton* apply = buttons->addButton(EvText(1), QDialogButtonBox::AcceptRole);
  apply->setObjectName("applyPushButton");
  apply->setDefault(true);
  QPushButton* cancel = buttons->addButton(EvText(2), QDialogButtonBox::RejectRole);
  cancel->setObjectName("cancelPushButton");
  // QDialog::accept is virtual, so this connection reaches the accept() of the dialog at hand,
  // where the fields are read and stored. Cancel goes to the plain reject() and stores nothing.
  QObject::connect(buttons, &QDialogButtonBox::accepted, dlg, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dlg, &QDialog::reject);
  if (applyOut) *applyOut = apply;
  return buttons;
}

// A number field with its up-down arrows (0 to 32767). A larger stored value still shows
// as it is rather than being cut down behind the user's back.
QSpinBox* Number(QWidget* parent, const char* name, uint32_t value) {
  auto* spin = new QSpinBox(parent);
  spin->setObjectName(name);
  // The range comes before the value because a spin box clamps what it is given, and its own
  // default top is 99. A stored 500 gets the usual top of 32767, a stored 40000 raises the top to
  // 40000, and values above 0x7FFFFFFF stop there because the spin box holds an int.
  spin->setRange(0, static_cast<int>(std::min<uint32_t>(
                        std::max<uint32_t>(value, kSettingsNumberMax), 0x7FFFFFFF)));
  spin->setValue(static_cast<int>(std::min<uint32_t>(value, 0x7FFFFFFF)));
  return spin;
}

// A number field followed by its unit.
QHBoxLayout* WithUnit(QWidget* field, uint32_t unitId, QWidget* parent) {
  // The row has no parent yet; the form layout it is added to takes it over. The stretch at the
  // end keeps the unit next to the field when the dialog is widened.
  auto* row = new QHBoxLayout;
  row->addWidget(field);
  row->addWidget(new QLabel(EvText(unitId), parent));
  row->addStretch();
  return row;
}

// The buddy link lets a mnemonic in the label text move the focus to the field, which a plain
// label could not do.
QLabel* Buddy(uint32_t id, QWidget* buddy, QWidget* parent) {
  auto* label = new QLabel(EvText(id), parent);
  label->setBuddy(buddy);
  return label;
}

}  // namespace

// --- CEventsActionsDlg

CEventsActionsDlg::CEventsActionsDlg(UpsList& entries, int shownIndex, QWidget* parent)
    : QDialog(parent), entries_(entries), edit_(entries, shownIndex) {
  setObjectName("eventsActionsDialog");
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(EvText(147));

  upsCombo_ = new QComboBox(this);
  upsCombo_->setObjectName("upsComboBox");
  for (const std::string& line : edit_.DeviceLines()) upsCombo_->addItem(FromCp1250(line));
  // The edit object has already settled which line and event to show, so the widgets follow it
  // here and not the other way round.
  upsCombo_->setCurrentIndex(edit_.DeviceLine());

  eventList_ = new QListWidget(this);
  eventList_->setObjectName("eventListWidget");
  for (const std::string& name : EventsActionsEdit::EventNames()) {
    eventList_->addItem(FromCp1250(name));
  }
  eventList_->setCurrentRow(edit_.Event());
  // Every name whole and every event in view, in either language.
  eventList_->setMinimumHeight(eventList_->sizeHintForRow(0) * kEventCount +
                               2 * eventList_->frameWidth());
  eventList_->setMinimumWidth(eventList_->sizeHintForColumn(0) + 2 * eventList_->frameWidth() +
                              eventList_->verticalScrollBar()->sizeHint().width());

  // These four tables are indexed by action number, so their order has to follow the ACTION_
  // values. The nullptr and the 0 belong to the log, which has no settings button; the loop moves
  // on before reading them.
  static constexpr const char* kCheckNames[kActionCount] = {
      "logCheckBox", "warnCheckBox", "runCheckBox", "mailCheckBox", "shutdownCheckBox"};
  static constexpr const char* kSettingsNames[kActionCount] = {
      nullptr, "warnSettingsPushButton", "runSettingsPushButton", "mailSettingsPushButton",
      "shutdownSettingsPushButton"};
  static constexpr uint32_t kCheckIds[kActionCount] = {1045, 1046, 1048, 1050, 1052};
  static constexpr uint32_t kSettingsIds[kActionCount] = {0, 1047, 1049, 1051, 1053};

  auto* actions = new QGridLayout;
  for (int a = 0; a < kActionCount; ++a) {
    checks_[a] = new QCheckBox(EvText(kCheckIds[a]), this);
    checks_[a]->setObjectName(kCheckNames[a]);
    actions->addWidget(checks_[a], a, 0);
    // The signal is clicked and not toggled because LoadControls sets the boxes from code. That
    // emits no clicked, whereas toggled would feed the reload back in as a new user action.
    connect(checks_[a], &QCheckBox::clicked, this, [this, a] { ActionClicked(a); });
    if (a == ACTION_LOG) continue;
    settings_[a] = new QPushButton(EvText(kSettingsIds[a]), this);
    settings_[a]->setObjectName(kSettingsNames[a]);
    // Push buttons in a dialog are auto-default and would take over Enter on getting the focus.
    // Turned off here and on the buttons below, so that Enter stays with Apply.
    settings_[a]->setAutoDefault(false);
    actions->addWidget(settings_[a], a, 1);
    connect(settings_[a], &QPushButton::clicked, this, [this, a] { OpenSettings(a); });
  }
  actions->setColumnStretch(0, 1);

  auto* defaults = new QPushButton(EvText(1054), this);
  defaults->setObjectName("defaultActionsPushButton");
  defaults->setAutoDefault(false);
  connect(defaults, &QPushButton::clicked, this, &CEventsActionsDlg::SetDefaults);
  testMail_ = new QPushButton(FromCp1250(LoadStr(kTestMailId)), this);
  testMail_->setObjectName("testMailPushButton");
  testMail_->setAutoDefault(false);
  // Stays hidden until SetTestMail supplies a sender.
  testMail_->hide();
  connect(testMail_, &QPushButton::clicked, this, &CEventsActionsDlg::SendTestMail);

  auto* top = new QFormLayout;
  top->addRow(Buddy(14701, upsCombo_, this), upsCombo_);

  auto* middle = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  left->addWidget(Buddy(14702, eventList_, this));
  left->addWidget(eventList_);
  auto* right = new QVBoxLayout;
  right->addLayout(actions);
  right->addStretch();
  right->addWidget(defaults);
  right->addWidget(testMail_);
  middle->addLayout(left, 1);
  middle->addLayout(right, 1);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(middle);
  layout->addWidget(ApplyCancel(this, &apply_));

  // Connected only after the controls exist: currentRowChanged also fires for a row set from code,
  // and the setCurrentRow above would have run LoadControls on check boxes not yet created. The
  // combo's activated fires for the user's choice alone.
  connect(upsCombo_, &QComboBox::activated, this, &CEventsActionsDlg::SelectionChanged);
  connect(eventList_, &QListWidget::currentRowChanged, this, &CEventsActionsDlg::SelectionChanged);
  // The first fill has to be asked for, since no selection signal was connected while the widgets
  // were being set up.
  LoadControls();
}

// Both selectors come here, and both positions are read again, so it does not matter which one
// moved. An index of -1 means nothing is current, and the edit object then keeps its last
// selection.
void CEventsActionsDlg::SelectionChanged() {
  const int line = upsCombo_->currentIndex();
  const int event = eventList_->currentRow();
  if (line < 0 || event < 0) return;
  edit_.Select(line, event);
  LoadControls();
}

// Brings the check boxes, settings buttons and test button in line with the edit object. Call it
// after anything that changes the selection or the actions; it writes nothing back.
void CEventsActionsDlg::LoadControls() {
  for (int a = 0; a < kActionCount; ++a) {
    const ActionCheck check = edit_.Check(a);
    QCheckBox* box = checks_[a];
    // The third state is allowed only while the check is mixed. Left on, it would let a click on
    // an ordinary box step through "partly checked" as well as on and off.
    box->setTristate(check == ActionCheck::kMixed);
    box->setCheckState(check == ActionCheck::kMixed ? Qt::PartiallyChecked
                       : check == ActionCheck::kOn  ? Qt::Checked
                                                    : Qt::Unchecked);
    if (settings_[a]) settings_[a]->setEnabled(edit_.SettingsEnabled(a));
  }
  // A test mail goes to one entry's server.
  testMail_->setEnabled(!edit_.AllDevices());
}

// An empty function hides the button again. LoadControls governs whether it is enabled, separately
// from whether it is visible.
void CEventsActionsDlg::SetTestMail(TestMailSender send) {
  sendTestMail_ = std::move(send);
  testMail_->setVisible(static_cast<bool>(sendTestMail_));
}

void CEventsActionsDlg::SendTestMail() {
  const int index = edit_.DeviceLine() - 1;
  const int event = edit_.Event();
  if (!sendTestMail_ || index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
  // open() returns at once, unlike exec(), so no nested event loop runs here. The box therefore
  // has to live on the heap and delete itself when closed.
  auto tell = [this](QMessageBox::Icon icon, const std::string& text) {
    auto* box = new QMessageBox(icon, EvText(kCaptionId), FromCp1250(text), QMessageBox::Ok, this);
    box->setObjectName("testMailMessageBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);  // never the warnings
    box->open();
  };
  // What goes out is what the client keeps: changes made here count only once applied.
  const CUPSEventCfg& shown = edit_.Copy(static_cast<size_t>(index)).aEvents[event];
  const CUPSEventCfg& kept = entries_[static_cast<size_t>(index)]->aEvents[event];
  // Five mail fields are compared by reference, without copying the strings. If only the recipient
  // was edited here, the tuples differ, and the user is asked to apply first instead of a mail
  // going to the old address. Differences in other fields, such as the delay, do not block the
  // test.
  if (std::tie(shown.sMailTo, shown.sSmtpServer, shown.sMailFrom, shown.sSubject,
               shown.sMailText) !=
      std::tie(kept.sMailTo, kept.sSmtpServer, kept.sMailFrom, kept.sSubject, kept.sMailText)) {
    tell(QMessageBox::Information, LoadStr(kApplyFirstId));
    return;
  }
  // The answer may come after the dialog has been closed and destroyed. The QPointer is null by
  // then, and it must be tested before tell, because tell holds a plain this.
  QPointer<CEventsActionsDlg> self(this);
  const bool asked =
      sendTestMail_(entries_[static_cast<size_t>(index)]->dwId, event,
                    [self, tell](bool sent, const std::string& text) {
                      if (!self) return;
                      // Asked afresh and not simply set to true: the user may have moved to the
                      // line for all devices while the mail was on its way, where the button has
                      // to stay disabled.
                      self->testMail_->setEnabled(!self->edit_.AllDevices());
                      // The server's text is in code page 1250, like the string table, so the two
                      // are joined first and tell converts the result once.
                      tell(sent ? QMessageBox::Information : QMessageBox::Warning,
                           FormatText(LoadStr(sent ? kTestMailSentId : kTestMailFailedId), text));
                    });
  if (asked) {
    testMail_->setEnabled(false);  // until the answer comes
  } else {
    tell(QMessageBox::Information, LoadStr(kNothingToSendId));
  }
}

// Puts Enter back on Apply after a settings button has been used. The slot for the log is null and
// is skipped.
void CEventsActionsDlg::MakeApplyDefault() {
  for (QPushButton* b : settings_) {
    if (b) b->setDefault(false);
  }
  apply_->setDefault(true);
}

void CEventsActionsDlg::ActionClicked(int action) {
  // Qt has already flipped the box by the time this runs. The edit object decides what the click
  // means, and the reload then replaces Qt's guess with that result.
  edit_.Click(action);
  LoadControls();
  if (action != ACTION_LOG) MakeApplyDefault();
}

void CEventsActionsDlg::OpenSettings(int action) {
  // A reference, not a copy: what a settings dialog accepts lands straight in the edited event,
  // and that dialog has to be gone before the selection can change. Its window modality sees to
  // that.
  CUPSEventCfg& ev = edit_.SourceEvent();
  std::unique_ptr<QDialog> dlg;
  switch (action) {
    case ACTION_WARN:
      dlg = std::make_unique<CWarningSettingsDlg>(ev, this);
      break;
    case ACTION_RUN:
      dlg = std::make_unique<CRunSettingsDlg>(ev, this);
      break;
    case ACTION_MAIL:
      dlg = std::make_unique<CMailSettingsDlg>(ev, this);
      break;
    case ACTION_SHUTDOWN:
      // This dialog gets the whole source entry and the event number instead of one event, because
      // the entry decides whether its two switch-off options are available.
      dlg = std::make_unique<CShutdownSettingsDlg>(edit_.Source(), edit_.Event(), this);
      break;
    default:
      return;
  }
  // The result is not needed: an accepted dialog has already written its values in accept(), and a
  // cancelled one has written none.
  dlg->exec();
  MakeApplyDefault();
}

void CEventsActionsDlg::SetDefaults() {
  edit_.SetDefaults();
  LoadControls();
}

void CEventsActionsDlg::accept() {
  // The entries are written before the callback because it takes no arguments and has to find the
  // new values in them. When it returns false, QDialog::accept is not reached and the window stays
  // open; without a callback the dialog closes straight away.
  edit_.Apply(entries_);
  if (applyEntries_ && !applyEntries_()) return;
  QDialog::accept();
}

// --- CWarningSettingsDlg

CWarningSettingsDlg::CWarningSettingsDlg(CUPSEventCfg& ev, QWidget* parent)
    : QDialog(parent), ev_(ev) {
  setObjectName("warningSettingsDialog");
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(EvText(148));
  const WarningSettingsEdit edit(ev);
  text_ = new QLineEdit(FromCp1250(edit.text), this);
  text_->setObjectName("warningTextLineEdit");
  // The whole text in view where it fits a screen, in either language.
  text_->setMinimumWidth(
      std::clamp(text_->fontMetrics().horizontalAdvance(text_->text()) + 24, 360, 720));
  first_ = Number(this, "firstWarnSpinBox", edit.firstWarn);
  repeat_ = new QCheckBox(EvText(1058), this);
  repeat_->setObjectName("repeatCheckBox");
  repeat_->setChecked(edit.repeat);
  period_ = Number(this, "periodSpinBox", edit.period);
  // Set by hand because toggled reports changes only, and the connection is made after the box got
  // its state. Without this line an event without repetition would open with the period enabled.
  period_->setEnabled(edit.repeat);
  connect(repeat_, &QCheckBox::toggled, period_, &QSpinBox::setEnabled);

  auto* form = new QFormLayout;
  form->addRow(Buddy(1055, text_, this));
  form->addRow(text_);
  form->addRow(Buddy(14801, first_, this), WithUnit(first_, 14802, this));
  form->addRow(repeat_, WithUnit(period_, 14802, this));
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(ApplyCancel(this));
}

void CWarningSettingsDlg::accept() {
  // Built again from the stored event, then the four shown values are laid over it. The period is
  // read even when repetition is off; a disabled spin box keeps its number, so it is there when
  // repetition is turned on again.
  WarningSettingsEdit edit(ev_);
  edit.text = ToCp1250(text_->text());
  edit.firstWarn = static_cast<uint32_t>(first_->value());
  edit.repeat = repeat_->isChecked();
  edit.period = static_cast<uint32_t>(period_->value());
  edit.Apply(ev_);
  QDialog::accept();
}

// --- CRunSettingsDlg

CRunSettingsDlg::CRunSettingsDlg(CUPSEventCfg& ev, QWidget* parent) : QDialog(parent), ev_(ev) {
  setObjectName("runSettingsDialog");
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(EvText(149));
  const RunSettingsEdit edit(ev);
  program_ = new QLineEdit(FromCp1250(edit.program), this);
  program_->setObjectName("programLineEdit");
  program_->setMinimumWidth(320);
  auto* browse = new QPushButton(EvText(1064), this);
  browse->setObjectName("browsePushButton");
  browse->setAutoDefault(false);
  connect(browse, &QPushButton::clicked, this, &CRunSettingsDlg::Browse);
  delay_ = Number(this, "runDelaySpinBox", edit.delay);

  auto* programRow = new QHBoxLayout;
  programRow->addWidget(program_, 1);
  programRow->addWidget(browse);
  auto* form = new QFormLayout;
  form->addRow(Buddy(1061, program_, this), programRow);
  form->addRow(Buddy(14901, delay_, this), WithUnit(delay_, 14802, this));
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(ApplyCancel(this));
}

void CRunSettingsDlg::Browse() {
  // Same filter text in both languages.
  const QString filter =
      QStringLiteral("Programy i skrypty (*.com *.exe *.bat *.sh);;Wszystkie pliki (*)");
  QFileDialog dlg(this, EvText(57363), QString(), filter);
  dlg.setObjectName("browseFileDialog");
  dlg.setWindowModality(Qt::WindowModal);
  dlg.setFileMode(QFileDialog::ExistingFile);
  // Keeps the file dialog to choosing: it offers no creating, renaming or deleting of files and
  // folders.
  dlg.setOption(QFileDialog::ReadOnly, true);
  if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty()) {
    // Only the text field changes. The path goes through the same check in accept() as one typed
    // by hand.
    program_->setText(dlg.selectedFiles().front());
  }
}

void CRunSettingsDlg::accept() {
  RunSettingsEdit edit(ev_);
  edit.program = ToCp1250(program_->text());
  edit.delay = static_cast<uint32_t>(delay_->value());
  // Refusal() returns the text id of the message, or 0 when the values are acceptable. It is asked
  // before Apply, so a refused path leaves ev_ as it was and the user can correct the field.
  if (const uint32_t refused = edit.Refusal(); refused != 0) {
    InformationBox(this, refused);
    program_->setFocus();
    return;
  }
  edit.Apply(ev_);
  QDialog::accept();
}

// --- CMailSettingsDlg

CMailSettingsDlg::CMailSettingsDlg(CUPSEventCfg& ev, QWidget* parent) : QDialog(parent), ev_(ev) {
  setObjectName("mailSettingsDialog");
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(EvText(150));
  const MailSettingsEdit edit(ev);
  delay_ = Number(this, "mailDelaySpinBox", edit.delay);
  // The order recipient, server, sender is shared by these names, the values, the form rows,
  // accept() and the field number of a refusal. Change it in all of them together.
  static constexpr const char* kNames[3] = {"toLineEdit", "smtpLineEdit", "fromLineEdit"};
  const std::string* values[3] = {&edit.to, &edit.smtp, &edit.from};
  for (int f = 0; f < 3; ++f) {
    fields_[f] = new QLineEdit(FromCp1250(*values[f]), this);
    fields_[f]->setObjectName(kNames[f]);
    fields_[f]->setMaxLength(static_cast<int>(kMailFieldMax));
  }
  subject_ = new QLineEdit(FromCp1250(edit.subject), this);
  subject_->setObjectName("subjectLineEdit");
  subject_->setMaxLength(static_cast<int>(kMailFieldMax));
  text_ = new QPlainTextEdit(FromCp1250(edit.text), this);
  text_->setObjectName("mailTextEdit");
  // Tab moves on to the next control instead of putting a tab character in the mail, so the dialog
  // can be worked from the keyboard.
  text_->setTabChangesFocus(true);
  text_->setMinimumSize(360, 100);

  auto* form = new QFormLayout;
  form->addRow(Buddy(15001, delay_, this), WithUnit(delay_, 14802, this));
  form->addRow(Buddy(1067, fields_[0], this), fields_[0]);
  form->addRow(Buddy(1068, fields_[1], this), fields_[1]);
  form->addRow(Buddy(1069, fields_[2], this), fields_[2]);
  form->addRow(Buddy(1070, subject_, this), subject_);
  form->addRow(Buddy(1071, text_, this), text_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(ApplyCancel(this));
}

void CMailSettingsDlg::accept() {
  MailSettingsEdit edit(ev_);
  edit.delay = static_cast<uint32_t>(delay_->value());
  edit.to = ToCp1250(fields_[0]->text());
  edit.smtp = ToCp1250(fields_[1]->text());
  edit.from = ToCp1250(fields_[2]->text());
  edit.subject = ToCp1250(subject_->text());
  edit.text = ToCp1250(text_->toPlainText());
  // Checking and storing are one call here, unlike in the run dialog. A returned refusal carries
  // the message and the field at fault; numbers other than kSubject index fields_, and the focus
  // goes to that field.
  if (const auto refusal = edit.Apply(ev_)) {
    InformationBox(this, refusal->messageId);
    (refusal->field == MailSettingsEdit::kSubject ? subject_ : fields_[refusal->field])->setFocus();
    return;
  }
  QDialog::accept();
}

// --- CShutdownSettingsDlg

CShutdownSettingsDlg::CShutdownSettingsDlg(CUPSConfig& source, int event, QWidget* parent)
    : QDialog(parent), source_(source), event_(event), edit_(source, event) {
  setObjectName("shutdownSettingsDialog");
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(EvText(151));
  minutes_ = Number(this, "minutesSpinBox", edit_.minutes);
  // The two radio buttons share a parent, so Qt keeps them exclusive without a button group and
  // checking one of them is enough.
  normal_ = new QRadioButton(EvText(1075), this);
  normal_->setObjectName("normalRadioButton");
  forced_ = new QRadioButton(EvText(1076), this);
  forced_->setObjectName("forcedRadioButton");
  (edit_.forced ? forced_ : normal_)->setChecked(true);
  switchOff_ = new QCheckBox(EvText(1078), this);
  switchOff_->setObjectName("switchOffCheckBox");
  // Availability and state are set separately: an option that is not available still shows its
  // stored state, greyed out.
  switchOff_->setEnabled(edit_.switchOffEnabled);
  switchOff_->setChecked(edit_.switchOff);
  autoStart_ = new QCheckBox(EvText(1077), this);
  autoStart_->setObjectName("autoStartCheckBox");
  autoStart_->setEnabled(edit_.autoStartEnabled);
  autoStart_->setChecked(edit_.autoStart);

  auto* form = new QFormLayout;
  form->addRow(Buddy(1072, minutes_, this), WithUnit(minutes_, 15101, this));
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(normal_);
  layout->addWidget(forced_);
  layout->addSpacing(6);
  layout->addWidget(switchOff_);
  layout->addWidget(autoStart_);
  layout->addWidget(ApplyCancel(this));
}

void CShutdownSettingsDlg::accept() {
  edit_.minutes = static_cast<uint32_t>(minutes_->value());
  // One button is enough to ask, as exactly one of the pair is checked. The two check boxes are
  // read even when disabled and then give back the state they were loaded with.
  edit_.forced = !normal_->isChecked();
  edit_.switchOff = switchOff_->isChecked();
  edit_.autoStart = autoStart_->isChecked();
  // event_ is used as an index without a check, so the caller has to pass a valid event number.
  edit_.Apply(source_.aEvents[static_cast<size_t>(event_)]);
  QDialog::accept();
}

}  // namespace trvx::ui
