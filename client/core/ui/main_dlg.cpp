#include "client/core/ui/main_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

#include "client/core/ui/client_icons.h"
#include "client/core/ui/options_dlg.h"
#include "client/core/ui/password_dlg.h"
#include "client/core/ui/ui_text.h"
#include "client/core/ui/ups_devices_dlg.h"
#include "client/core/window_host.h"
#include "client/display/display_colors.h"
#include "client/display/ui/about_dlg.h"
#include "client/display/ui/color_label.h"
#include "client/display/ui/color_list_box.h"
#include "client/display/ui/dashboard.h"
#include "client/display/ui/language_dlg.h"
#include "client/display/ui/manual.h"
#include "client/display/ui/measurement_panel.h"
#include "client/display/ui/panels_dlg.h"
#include "client/display/ui/readouts_dlg.h"
#include "client/display/ui/readouts_view.h"
#include "client/display/ui/ups_list_ctrl.h"
#include "client/display/ups_list_texts.h"
#include "client/events/client_host.h"
#include "client/events/event_log.h"
#include "client/events/ui/event_log_dlg.h"
#include "client/events/ui/event_ui_text.h"
#include "client/events/ui/events_actions_dlg.h"
#include "client/events/ui/scheduler_dlg.h"
#include "client/events/ui/warning_dlg.h"
#include "common/string_table.h"

namespace trvx::ui {

namespace {

enum Command : int {
  kExit = 1,
  kUpsDevices = 32782,
  kEventsActions = 32783,
  kScheduler = 32784,
  kReadouts = 32785,
  kPanels = 32786,
  kOptions = 32787,
  kLogView = 32788,
  kLogClear = 32789,
  kHelp = 32790,
  kAbout = 32791,
  kLanguage = 32792,
  kHistory = 32793,
};

}  // namespace

// keepHidden_ starts equal to trayAvailable, so with a tray setVisible() refuses to show the
// window until the user asks for it. The configuration must already be there, because
// BuildDevicesPane takes the address of its UPS list.
CMainDlg::CMainDlg(WindowHost& controller, bool trayAvailable, QWidget* parent)
    : QWidget(parent), controller_(controller), keepHidden_(trayAvailable) {
  setObjectName("mainWindow");
  setWindowTitle(MainText(57344));
  setWindowIcon(ClientIcon(kClientIcon));

  auto* layout = new QVBoxLayout(this);
  auto* bar = new QMenuBar(this);
  bar->setObjectName("mainMenuBar");
  BuildMenu(bar);
  layout->setMenuBar(bar);
  // Shown only by a front-end whose service went away.
  serviceLost_ = new QLabel(MainText(57600) + "\n" + MainText(kUnprotectedText), this);
  serviceLost_->setObjectName("serviceLostLabel");
  serviceLost_->setWordWrap(true);
  // Dark red on a light band of its own, so it reads the same on a dark theme.
  serviceLost_->setStyleSheet(
      "QLabel { color: #b00000; background: #fff4f4; border: 1px solid #b00000; "
      "padding: 4px; font-weight: bold; }");
  // The explicit hide() keeps the label away when the window is shown; otherwise Qt would show it
  // together with its parent. UpdateTrayTip() later reads isHidden() as "service not lost".
  // isVisible() would not do there, since it is also false while the whole window is hidden.
  serviceLost_->hide();
  layout->addWidget(serviceLost_);
  tabs_ = new QTabBar(this);
  tabs_->setObjectName("paneTabBar");
  tabs_->setExpanding(false);
  layout->addWidget(tabs_);
  monitoringPane_ = BuildMonitoringPane();
  devicesPane_ = BuildDevicesPane();
  layout->addWidget(monitoringPane_, 1);
  layout->addWidget(devicesPane_, 1);
  // Only a tab the user picked switches the pane; rebuilding the tabs does not.
  connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
    if (!retabbing_) ShowPane(index);
  });
  resize(860, 520);

  if (trayAvailable) {
    CreateTray();
  } else {
    // Nothing else could bring the window up.
    show();
    // A tray that starts after the window (a common race at login) gets the icon then.
    trayWatch_ = new QTimer(this);
    trayWatch_->setInterval(2000);
    connect(trayWatch_, &QTimer::timeout, this, [this] {
      if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
      // Stopped before the icon is made, so that a later tick cannot create a second one.
      // keepHidden_ is false on this path, so the window stays as it is when the tray arrives.
      trayWatch_->stop();
      CreateTray();
      const bool alarm = trayAlarm_;
      // An alarm raised before the tray existed was kept in trayAlarm_ and shown by the window
      // icon; this call carries it over and makes the new icon visible.
      UpdateTrayIcon(alarm, true);
    });
    trayWatch_->start();
  }
}

// Creates the icon without showing it. trayAdded_ is still false, so the next UpdateTrayIcon()
// call shows it with the right picture.
void CMainDlg::CreateTray() {
  tray_ = new QSystemTrayIcon(this);
  tray_->setObjectName("trayIcon");
  tray_->setToolTip(MainText(57456));
  tray_->setIcon(ClientIcon(kTrayNormal));
  connect(tray_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
              ToggleFromTray();
            }
          });
  // The right-click menu: the window, the events log, every UPS with its state, and the
  // end of this window.
  trayMenu_ = new QMenu(this);
  trayMenu_->setObjectName("trayMenu");
  connect(trayMenu_, &QMenu::aboutToShow, this, [this] { FillTrayMenu(); });
  tray_->setContextMenu(trayMenu_);
  // Filled once now, so the menu has its lines before it is first opened. This reads the kLogView
  // action, which BuildMenu must have stored by then.
  FillTrayMenu();
}

void CMainDlg::FillTrayMenu() {
  if (trayMenu_ != nullptr) FillTrayMenu(trayMenu_);
}

void CMainDlg::FillTrayMenu(QMenu* menu) {
  menu->clear();
  const bool shown = isVisible() && !isMinimized();
  QAction* window = menu->addAction(MainText(shown ? 57656 : 57655));
  window->setObjectName("trayWindowAction");
  connect(window, &QAction::triggered, this, [this, shown] {
    if (shown) {
      hide();
      return;
    }
    keepHidden_ = false;
    showNormal();
    raise();
    activateWindow();
  });
  QAction* log = menu->addAction(MainText(13003));
  log->setObjectName("trayLogAction");
  log->setEnabled(actions_[kLogView]->isEnabled());
  connect(log, &QAction::triggered, this, &CMainDlg::OnLogView);
  QAction* history = menu->addAction(MainText(kHistory));
  history->setObjectName("trayHistoryAction");
  connect(history, &QAction::triggered, this, &CMainDlg::OnHistory);
  // Every UPS with its state, as the list view shows them (readable, not greyed); a line
  // brings the window up on the UPS Devices tab.
  menu->addSeparator();
  for (const auto& e : controller_.Config().aUps) {
    QAction* line = menu->addAction(QtFrom1250(UpsName(*e) + ": " + StateText(e->nLastStatus)));
    line->setObjectName("trayUpsLine");
    connect(line, &QAction::triggered, this, [this] {
      keepHidden_ = false;
      showNormal();
      raise();
      activateWindow();
      tabs_->setCurrentIndex(tabs_->count() - 1);
    });
  }
  menu->addSeparator();
  QAction* end = menu->addAction(MainText(controller_.ClosesOnlyWindow() ? 57657 : 13005));
  end->setObjectName("trayExitAction");
  connect(end, &QAction::triggered, this, &CMainDlg::OnExit);
}

void CMainDlg::Notify(const QString& body) {
  // The desktop's notification service (through the tray), besides the warning window: a
  // person away from this screen's corner still learns of it.
  lastNotification_ = body;
  // The text is remembered above even when no icon is visible; only the desktop message depends on
  // the tray. 15000 is its display time in milliseconds.
  if (tray_ != nullptr && tray_->isVisible()) {
    tray_->showMessage(EvText(154), body, QSystemTrayIcon::Warning, 15000);
  }
}

void CMainDlg::UpdateTrayTip() {
  const QString tip = QtFrom1250(
      TrayTooltip(controller_.Config().aUps, !serviceLost_->isHidden(), LoadStr(kUnprotectedText)));
  // Sets the tooltip only when the text differs, because this runs on every UpdateTrayIcon() call.
  // trayTip_ is kept even without a tray.
  if (tray_ != nullptr && tray_->toolTip() != tip) tray_->setToolTip(tip);
  trayTip_ = tip;
}

CMainDlg::~CMainDlg() {
  // The message boxes have no parent, so no other object deletes them with the window. A null
  // QPointer marks one that was closed and has deleted itself. Boxes moved to final_ are no longer
  // in this list and survive.
  for (auto& box : boxes_) {
    if (box) delete box.data();
  }
}

void CMainDlg::BuildMenu(QMenuBar* bar) {
  auto add = [this](QMenu* menu, int command, auto handler, const char* name) {
    QAction* action =
        menu->addAction(MainText(static_cast<uint32_t>(command == kExit ? 13005 : command)));
    action->setObjectName(name);
    connect(action, &QAction::triggered, this, handler);
    actions_[command] = action;
  };
  QMenu* monitor = bar->addMenu(MainText(13001));
  add(monitor, kExit, &CMainDlg::OnExit, "exitAction");
  QMenu* config = bar->addMenu(MainText(13002));
  add(config, kUpsDevices, &CMainDlg::OnUpsDevices, "upsDevicesAction");
  add(config, kEventsActions, &CMainDlg::OnEventsActions, "eventsActionsAction");
  add(config, kScheduler, &CMainDlg::OnScheduler, "schedulerAction");
  add(
      config, kReadouts, [this] { OnReadouts(0); }, "readoutsAction");  // the first position
  add(config, kPanels, &CMainDlg::OnPanels, "panelsAction");
  add(config, kLanguage, &CMainDlg::OnLanguage, "languageAction");
  config->addSeparator();
  add(config, kOptions, &CMainDlg::OnOptions, "optionsAction");
  QMenu* log = bar->addMenu(MainText(13003));
  add(log, kLogView, &CMainDlg::OnLogView, "logViewAction");
  add(log, kLogClear, &CMainDlg::OnLogClear, "logClearAction");
  add(log, kHistory, &CMainDlg::OnHistory, "historyAction");
  QMenu* help = bar->addMenu(MainText(13004));
  add(help, kHelp, &CMainDlg::OnHelp, "helpAction");
  add(help, kAbout, &CMainDlg::OnAbout, "aboutAction");
}

// Lays out a grid: three group boxes stacked in column 0, one measurement panel in each column
// from 1 on, and the event list across the bottom.
QWidget* CMainDlg::BuildMonitoringPane() {
  auto* pane = new QWidget(this);
  pane->setObjectName("monitoringPane");
  auto* grid = new QGridLayout(pane);
  grid->setContentsMargins(0, 0, 0, 0);

  auto* readouts = new QGroupBox(MainText(10201).trimmed(), pane);
  readouts->setObjectName("readoutsGroupBox");
  readouts_ = new ReadoutsView(catalogue_, readouts);
  readouts_->setObjectName("readoutsView");
  (new QVBoxLayout(readouts))->addWidget(readouts_);
  connect(readouts_, &ReadoutsView::PositionClicked, this,
          [this](int position) { OnReadouts(position); });
  auto* status = new QGroupBox(MainText(10202).trimmed(), pane);
  status->setObjectName("statusGroupBox");
  status_ = new CColorLabel(status);
  status_->setObjectName("statusLabel");
  SetupStatusLabel(*status_);
  status_->setMinimumHeight(34);
  (new QVBoxLayout(status))->addWidget(status_);
  auto* monitored = new QGroupBox(MainText(10203).trimmed(), pane);
  monitoredBox_ = new QComboBox(monitored);
  monitoredBox_->setObjectName("monitoredUpsComboBox");
  (new QVBoxLayout(monitored))->addWidget(monitoredBox_);
  // The user's choice only: refilling the box must not change the monitored UPS.
  connect(monitoredBox_, &QComboBox::activated, this, &CMainDlg::OnMonitoredUpsChanged);
  grid->addWidget(readouts, 0, 0);
  grid->addWidget(status, 1, 0);
  grid->addWidget(monitored, 2, 0);
  for (int i = 0; i < kPanelCount; ++i) {
    // Captions count from 10204 and object names from 1: i = 0 gives text 10204 and
    // "panel1GroupBox", i = 1 gives 10205 and "panel2GroupBox".
    auto* frame = new QGroupBox(MainText(static_cast<uint32_t>(10204 + i)).trimmed(), pane);
    frame->setObjectName(QString("panel%1GroupBox").arg(i + 1));
    auto* panel = new CMeasurementPanel(frame);
    panel->setObjectName(QString("measurementPanel%1").arg(i + 1));
    (new QVBoxLayout(frame))->addWidget(panel);
    // Every panel receives the address of the same scales_ object, so they work from one set of
    // scales.
    panel->Attach(frame, &scales_);
    connect(panel, &CMeasurementPanel::clicked, this, &CMainDlg::OnPanels);
    panels_[static_cast<size_t>(i)] = panel;
    // Row 0, spanning three rows, so each panel is as tall as the three boxes in column 0
    // together.
    grid->addWidget(frame, 0, 1 + i, 3, 1);
  }
  events_ = new CColorListBox(pane);
  events_->setObjectName("eventListBox");
  events_->setMinimumHeight(70);
  grid->addWidget(events_, 3, 0, 1, 4);
  // Row 3 is the only row with a stretch factor, so extra window height goes to the event list.
  grid->setRowStretch(3, 1);
  grid->setColumnStretch(0, 2);
  for (int i = 1; i <= kPanelCount; ++i) grid->setColumnStretch(i, 1);
  return pane;
}

QWidget* CMainDlg::BuildDevicesPane() {
  auto* pane = new QWidget(this);
  pane->setObjectName("devicesPane");
  auto* layout = new QVBoxLayout(pane);
  layout->setContentsMargins(0, 0, 0, 0);
  upsList_ = new CUpsListCtrl(pane);
  upsList_->setObjectName("upsListCtrl");
  // The list is handed over once by address. Later calls such as Fill() or SetState() pass no
  // list, so the aUps container must stay the same object.
  upsList_->SetUpsList(&controller_.Config().aUps);
  layout->addWidget(upsList_);
  return pane;
}

bool CMainDlg::Running() const { return !controller_.Ended(); }

// Returns nullptr for an unknown id. find() is used because operator[] would add a null action,
// which UpdateMenus() would then dereference.
QAction* CMainDlg::Action(int command) const {
  auto it = actions_.find(command);
  return it == actions_.end() ? nullptr : it->second;
}

// --- MonitorView

void CMainDlg::MessageBox(const std::string& text, Icon icon) {
  // Also into the journal: a service's window may have nobody looking at it.
  HeadlessView().MessageBox(text, icon);
  // Any icon other than kStop and kInformation becomes a question mark, though the box still
  // offers only OK.
  const QMessageBox::Icon qicon = icon == Icon::kStop          ? QMessageBox::Critical
                                  : icon == Icon::kInformation ? QMessageBox::Information
                                                               : QMessageBox::Question;
  // Never modal: a message at start must not hold up monitoring.
  auto* box = new QMessageBox(qicon, MainText(57344), QtFrom1250(text), QMessageBox::Ok);
  box->setObjectName("monitorMessageBox");
  box->setTextFormat(Qt::PlainText);  // a server's or a user's text, shown as it is
  // The box deletes itself when closed, which is why boxes_ and freshStop_ hold QPointer: the
  // pointer turns null instead of dangling.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->setWindowIcon(ClientIcon(kClientIcon));
  box->show();
  boxes_.emplace_back(box);
  if (icon == Icon::kStop) {
    // A run that ends right after it (in this same turn) ends because of it.
    freshStop_ = box;
    // A zero timer fires once control is back in the event loop. An EndRun() called before that
    // still finds freshStop_ set and keeps the box open; after it, the box is closed like the
    // others. A second stop message in the same turn takes the first one's place.
    QTimer::singleShot(0, this, [this] { freshStop_ = nullptr; });
  }
}

WarnWindow* CMainDlg::CreateWarning(CUPSConfig& entry, const platform::Clock& clock) {
  // Its own top-level window: it must show while the main window is hidden in the tray.
  auto* warning = new CWarningDlg(entry, clock);
  // The text goes to the desktop at once, when the warning is created. The window keeps no pointer
  // to the warning; the caller gets the only one.
  Notify(warning->Message());
  return warning;
}

WarnWindow* CMainDlg::CreateRemoteWarning(CUPSConfig& entry, const platform::Clock& clock,
                                          std::function<std::string()> text,
                                          std::function<void()> dontShowAgain) {
  auto* warning = new CWarningDlg(entry, clock);
  // The text source is set first, so that Message() below is asked of a warning that already has
  // it.
  warning->SetRemote(std::move(text), std::move(dontShowAgain));
  Notify(warning->Message());
  return warning;
}

EventList* CMainDlg::MonitoredEventList() { return events_; }

void CMainDlg::EntryChanged(const CUPSConfig& entry, int index, EntryChange what) {
  const ClientConfig& cfg = controller_.Config();
  const bool monitored = index == cfg.options.nSelected;
  if (what == EntryChange::kCountdown) {
    // The countdown is kept current even behind a hidden pane.
    if (!monitored) return;
    RefreshReadoutValues(&entry);
    UpdatePanelValues(&entry);
    return;
  }
  if (monitored && !cfg.options.bHideMonitoring) {
    RepaintMonitored(&entry, what == EntryChange::kRatings);
  }
  SetListState(index, entry.nLastStatus);
}

void CMainDlg::RepaintMonitored(const CUPSConfig* entry, bool ratings) {
  RefreshReadoutValues(entry);
  RefreshStatusBox(entry);
  if (ratings) SetPanelsUps(entry);
  UpdatePanelValues(entry);
}

void CMainDlg::ListChanged() {
  FillList();
  FillMonitoredUpsBox();
}

void CMainDlg::RefreshReadoutValues(const CUPSConfig* entry) {
  readouts_->RefreshReadoutValues(entry);
}

// The ui:: prefix picks the free function of the same name; the plain name would mean this method.
// FillMonitoredUpsBox() does the same.
void CMainDlg::RefreshStatusBox(const CUPSConfig* entry) { ui::RefreshStatusBox(*status_, entry); }

void CMainDlg::SetPanelsUps(const CUPSConfig* entry) {
  for (CMeasurementPanel* panel : panels_) panel->SetUps(entry);
}

void CMainDlg::UpdatePanelValues(const CUPSConfig* entry) {
  for (CMeasurementPanel* panel : panels_) panel->UpdateValue(entry, false);
}

// Gives each panel its UPS first and then its kind, where the panel's index i selects which of the
// entry's panel settings applies.
void CMainDlg::SetPanelKinds(const CUPSConfig* entry) {
  for (int i = 0; i < kPanelCount; ++i) {
    panels_[static_cast<size_t>(i)]->SetUps(entry);
    panels_[static_cast<size_t>(i)]->SetKind(i, entry);
  }
}

void CMainDlg::SetListState(int index, uint8_t state) { upsList_->SetState(index, state, false); }

void CMainDlg::FillList() { upsList_->Fill(); }

void CMainDlg::FillMonitoredUpsBox() {
  ui::FillMonitoredUpsBox(monitoredBox_, controller_.Config().aUps,
                          controller_.Config().options.nSelected);
}

// Remembers the shown state in trayAlarm_ and changes the picture only when it differs. `force`
// matters only without a tray, where it sets the window icon again although the alarm state is
// unchanged.
void CMainDlg::UpdateTrayIcon(bool alarm, bool force) {
  UpdateTrayTip();
  // Without a tray the window's own icon carries the alarm, in the task bar.
  if (tray_ == nullptr) {
    if (alarm != trayAlarm_ || force) {
      // Without an alarm the window goes back to the program's own icon, not to the tray's normal
      // picture.
      setWindowIcon(ClientIcon(alarm ? kTrayAlarm : kClientIcon));
    }
    trayAlarm_ = alarm;
    return;
  }
  if (!trayAdded_ || !tray_->isVisible()) {
    // Added anew, also when the desktop's tray went away and came back.
    tray_->setIcon(ClientIcon(alarm ? kTrayAlarm : kTrayNormal));
    // Reached on the first call, after RemoveTrayIcon(), and whenever the icon is found invisible,
    // so each later update also tries to bring a lost icon back.
    tray_->show();
    trayAdded_ = true;
    trayAlarm_ = alarm;
    return;
  }
  if (alarm == trayAlarm_) return;
  tray_->setIcon(ClientIcon(alarm ? kTrayAlarm : kTrayNormal));
  trayAlarm_ = alarm;
}

// The icon object is only hidden. With trayAdded_ cleared, the next UpdateTrayIcon() call shows it
// again.
void CMainDlg::RemoveTrayIcon() {
  if (tray_ != nullptr) tray_->hide();
  trayAdded_ = false;
}

// Combines the arguments with the stored rights_. With locked = false and localUps = false, UPS
// Devices is enabled and the scheduler is grey. Commands not named in the switch, such as Exit,
// log view, help and about, stay enabled.
void CMainDlg::UpdateMenus(bool locked, bool hideMonitoring, bool localUps) {
  for (const auto& [command, action] : actions_) {
    switch (command) {
      case kUpsDevices:
      case kEventsActions:
      case kLogClear:
        action->setEnabled(!locked);
        break;
      case kScheduler:
        action->setEnabled(!locked && localUps);
        break;
      case kReadouts:
      case kPanels:
        action->setEnabled(!hideMonitoring && rights_.display);
        break;
      case kOptions:
        action->setEnabled(rights_.options);
        break;
      case kLanguage:
        action->setEnabled(rights_.language);
        break;
      default:
        action->setEnabled(true);
        break;
    }
  }
}

// Only stores the rights. The menu follows at the next UpdateMenus() call, so that call must come
// afterwards.
void CMainDlg::SetCommandRights(const CommandRights& rights) { rights_ = rights; }

void CMainDlg::InitDisplays(const CUPSConfig* monitored, bool hideMonitoring) {
  SetTabs(hideMonitoring);
  tabs_->setCurrentIndex(0);
  // Called directly because index 0 is already current after SetTabs(), so setCurrentIndex() emits
  // no signal that would switch the pane. With monitoring hidden, ShowPane() turns the 0 into 1.
  ShowPane(0);
  readouts_->RefreshReadoutNames(monitored);
  RefreshStatusBox(monitored);
  FillMonitoredUpsBox();
  LoadEvents(monitored);
  SetPanelKinds(monitored);
  // The columns are set up before FillList() puts rows into them.
  upsList_->SetupColumns();
  FillList();
}

void CMainDlg::ShowMonitored(const CUPSConfig* entry) {
  readouts_->RefreshReadoutNames(entry);
  SetPanelKinds(entry);
  RefreshStatusBox(entry);
  LoadEvents(entry);
}

void CMainDlg::LoadEvents(const CUPSConfig* entry) {
  std::vector<EventLogRow> rows;
  const uint32_t id = entry != nullptr ? entry->dwId : 0xFFFFFFFFu;
  bool read = true;
  controller_.EventLog().LoadInto(rows, id, &read);
  // Every change of the configuration shows the monitored UPS again. A log that cannot be
  // read at that moment (a writer holds it, it is being replaced) keeps the lines shown for
  // the same UPS: the list must never go blank while changes are applied.
  if (!read && eventsShownFor_ == id) return;
  eventsShownFor_ = id;
  events_->SetRows(rows);
}

void CMainDlg::SetTabs(bool hideMonitoring) {
  // QTabBar emits currentChanged while tabs are removed and added. The flag keeps those signals
  // from reaching ShowPane() and must be cleared again before returning.
  retabbing_ = true;
  while (tabs_->count() > 0) tabs_->removeTab(0);
  if (!hideMonitoring) tabs_->addTab(MainText(57441));
  tabs_->addTab(MainText(57442));
  retabbing_ = false;
}

void CMainDlg::SetMonitoringShown(bool shown) {
  if (shown) {
    // The displays were left alone while hidden: they show the monitored entry as it is now.
    const CUPSConfig* monitored = controller_.Monitored();
    RepaintMonitored(monitored, true);
    LoadEvents(monitored);
  }
  retabbing_ = true;
  if (shown) {
    tabs_->insertTab(0, MainText(57441));
  } else if (tabs_->count() > 1) {
    tabs_->removeTab(0);
  }
  tabs_->setCurrentIndex(shown ? 1 : 0);
  retabbing_ = false;
  ShowPane(1);
}

void CMainDlg::ShowPane(int page) {
  // With the monitoring tab gone, the devices tab has index 0, so the tab index alone would pick
  // the wrong pane. The option in the configuration decides, so it must agree with the tabs.
  if (controller_.Config().options.bHideMonitoring) page = 1;
  const bool monitoring = page == 0;
  monitoringPane_->setVisible(monitoring);
  monitoringPane_->setEnabled(monitoring);
  devicesPane_->setVisible(!monitoring);
  devicesPane_->setEnabled(!monitoring);
  paneShown_ = monitoring ? 0 : 1;
  ++paneSwitches_;
}

namespace {

// Every modal dialog (and its message boxes) ends as cancelled; their own event loops
// return, and the commands that opened them see that they must not apply anything.
void RejectDialogs() {
  // Only modal dialogs are rejected, so the monitor message boxes, which are not modal, stay open.
  // reject() merely asks a dialog's loop to quit: the exec() calls return after this function's
  // caller has returned, the innermost first.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* menu = qobject_cast<QMenu*>(w); menu != nullptr && menu->isVisible()) {
      menu->close();
    } else if (auto* dialog = qobject_cast<QDialog*>(w);
               dialog != nullptr && dialog->isVisible() && dialog->isModal()) {
      dialog->reject();
    }
  }
}

}  // namespace

// Sorts the open messages before rejecting dialogs: the fresh stop message is kept, the others are
// closed, and null pointers of boxes already gone are skipped.
void CMainDlg::EndRun() {
  for (auto& box : boxes_) {
    if (!box) continue;
    if (box == freshStop_) {
      final_.push_back(box);  // the reason of the end stays until read
    } else {
      box->close();
    }
  }
  // Dropping the pointers also stops the destructor from deleting the box that was moved to
  // final_.
  boxes_.clear();
  RejectDialogs();
}

// Moves the list out, so the caller takes over the boxes and a second call returns an empty list.
std::vector<QPointer<QMessageBox>> CMainDlg::TakeFinalMessages() { return std::move(final_); }

void CMainDlg::SetServiceLost(bool lost) {
  // Set before UpdateTrayTip(), which reads this label's hidden state to choose the tooltip.
  serviceLost_->setVisible(lost);
  UpdateTrayTip();
  // What the dialogs hold may no longer be what the service has.
  if (lost) RejectDialogs();
}

// --- window behaviour

void CMainDlg::setVisible(bool visible) {
  // Started behind the tray icon: stays hidden until the icon is used.
  if (visible && keepHidden_) return;
  // show() and showNormal() also arrive here, so whoever brings the window up on the user's behalf
  // must clear keepHidden_ first. Hiding is never refused.
  QWidget::setVisible(visible);
}

void CMainDlg::ToggleFromTray() {
  // Trays report a double click as a click too; one gesture toggles once.
  if (lastToggle_.isValid() && lastToggle_.elapsed() < QApplication::doubleClickInterval()) {
    return;
  }
  // An ignored activation does not restart the timer. With an interval of 400 ms, clicks at 0, 150
  // and 900 ms toggle, do nothing and toggle. Before the first use the timer is invalid, so the
  // first click always counts.
  lastToggle_.start();
  keepHidden_ = false;
  // Qt counts a minimised window as visible, so that case needs its own test; otherwise a click
  // would hide it instead of restoring it.
  if (!isVisible() || isMinimized()) {
    showNormal();
    raise();
    activateWindow();
  } else {
    hide();
  }
}

void CMainDlg::CloseToTray() {
  if (tray_ != nullptr) {
    hide();
  } else {
    showMinimized();
  }
}

void CMainDlg::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps Qt from closing the window itself; CloseToTray() then decides between
  // hiding and minimising.
  event->ignore();
  CloseToTray();
}

void CMainDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    CloseToTray();
    return;
  }
  QWidget::keyPressEvent(event);
}

// --- commands

bool CMainDlg::NeedsMonitored() {
  if (controller_.Monitored() != nullptr) return true;
  MainMessage(this, MainText(57356), QMessageBox::Information, QMessageBox::Ok);
  return false;
}

void CMainDlg::OnExit() {
  const uint32_t question = controller_.ClosesOnlyWindow() ? kCloseWindowText : 57361;
  // The run may end while the question is open. RunEnded() is evaluated after the answer, so a Yes
  // given too late does not end the dialog again.
  if (MainMessage(this, MainText(question), QMessageBox::Question,
                  QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes &&
      !controller_.RunEnded()) {
    controller_.EndDialog(kIdOk);
  }
}

// In the apply callback Running() is tested first, so edits confirmed after the end of the run
// never reach ApplyDevices().
void CMainDlg::OnUpsDevices() {
  CUpsDevicesDlg dlg(controller_.Config().aUps, this);
  // Applied from the dialog, which stays open with the edits when the service refuses them.
  dlg.SetApply(
      [this](const UpsDevicesEdit& edit) { return Running() && controller_.ApplyDevices(edit); });
  dlg.exec();
}

void CMainDlg::OnEventsActions() {
  if (!NeedsMonitored()) return;
  CEventsActionsDlg dlg(controller_.Config().aUps, controller_.Config().options.nSelected, this);
  dlg.SetTestMail([this](uint32_t id, int event, CEventsActionsDlg::TestMailDone done) {
    // The dialog's completion callback is moved on to the controller, which is the one to report
    // the outcome of the test mail.
    return controller_.SendTestMail(id, event, std::move(done));
  });
  // Applied from the dialog, which stays open with the edits when the service refuses them.
  dlg.SetApply([this] { return Running() && controller_.EntrySettingsChanged(); });
  dlg.exec();
}

void CMainDlg::OnScheduler() {
  CSchedulerDlg dlg(controller_.Config().aTasks, controller_.Clock(), this);
  // exec() returns only after a nested event loop in which monitoring goes on. A cancelled dialog
  // and a run that ended meanwhile are treated alike: the controller is not told of any change.
  if (dlg.exec() != QDialog::Accepted || !Running()) return;
  controller_.TasksChanged();
}

void CMainDlg::OnReadouts(int position) {
  // A click on the readouts while the pane is hidden cannot happen; the menu is greyed.
  if (!NeedsMonitored()) return;
  CUPSConfig* entry = controller_.Monitored();
  CReadoutsDlg dlg(catalogue_, entry->aReadout, position, this);
  if (dlg.exec() != QDialog::Accepted || !Running()) return;
  // Fetched again because the monitored UPS may have changed or gone while the dialog was open,
  // which would make the earlier pointer stale. The choices go to the entry monitored now.
  entry = controller_.Monitored();
  if (entry == nullptr) return;
  entry->aReadout = dlg.Choices();
  readouts_->RefreshReadoutNames(entry);
  controller_.DisplaySettingsChanged();
}

void CMainDlg::OnPanels() {
  if (!NeedsMonitored()) return;
  CPanelsDlg dlg(controller_.Monitored()->aPanel, this);
  if (dlg.exec() != QDialog::Accepted || !Running()) return;
  CUPSConfig* entry = controller_.Monitored();
  if (entry == nullptr) return;
  entry->aPanel = dlg.Choices();
  // SetKind() alone is enough here: the choice changes what the panels measure, not which UPS they
  // belong to.
  for (int i = 0; i < kPanelCount; ++i) panels_[static_cast<size_t>(i)]->SetKind(i, entry);
  controller_.DisplaySettingsChanged();
}

void CMainDlg::OnLanguage() {
  CLanguageDlg dlg(controller_.Config().nLanguage, this);
  if (dlg.exec() != QDialog::Accepted || !Running()) return;
  controller_.SetLanguage(dlg.Language());
}

void CMainDlg::OnOptions() {
  if (controller_.OptionsNeedPassword()) {
    // Asks until the password is right or the user cancels. A wrong one shows text 57351 and asks
    // again, while kNotChecked asks again without calling it wrong. Each round makes a new dialog,
    // so nothing typed before is carried over. Running() is tested after each step that may let
    // the run end.
    for (;;) {
      CPasswordDlg password(this);
      if (password.exec() != QDialog::Accepted || !Running()) return;
      const WindowHost::PasswordAnswer answer = controller_.CheckPassword(password.Password());
      if (!Running()) return;
      if (answer == WindowHost::PasswordAnswer::kRight) break;
      if (answer == WindowHost::PasswordAnswer::kNotChecked) continue;
      MainMessage(this, MainText(57351), QMessageBox::Critical, QMessageBox::Ok);
      if (!Running()) return;
    }
  }
  COptionsDlg options(controller_.Config().options, controller_.PasswordSet(), this);
  // Applied from the dialog, which stays open with what was typed when it is refused.
  options.SetApply([this, &options](const OptionsValues& values) {
    // After the run has ended the values are refused without a message. The callback holds
    // `options` by reference, which is valid because it is used only while exec() below is
    // running.
    if (!Running()) return false;
    if (controller_.ApplyOptions(values)) return true;
    // A window beside the service has said why in the service's code already.
    if (!controller_.ClosesOnlyWindow() && Running()) {
      // Nothing was changed: the old password and lock stay.
      MainMessage(&options, MainText(57592), QMessageBox::Critical, QMessageBox::Ok);
    }
    return false;
  });
  // The result is not read, because the values were already applied through the callback while the
  // dialog was open.
  options.exec();
}

void CMainDlg::OnLogView() {
  if (!NeedsMonitored()) return;
  CEventLogDlg dlg(controller_.Config().aUps, controller_.Config().options.nSelected,
                   controller_.EventLog(), this);
  // No Running() test is needed afterwards, since nothing is applied once the dialog closes.
  dlg.exec();
}

void CMainDlg::OnLogClear() {
  if (!NeedsMonitored()) return;
  CClearLogDlg dlg(controller_.Config().aUps, controller_.Config().options.nSelected,
                   controller_.EventLog(), this);
  dlg.SetClearer([this](uint32_t id) { return controller_.ClearLog(id); });
  if (dlg.exec() != QDialog::Accepted || !Running()) return;
  // The event list shows rows loaded earlier, so it is read again in case the cleared log belongs
  // to the monitored UPS.
  LoadEvents(controller_.Monitored());
}

void CMainDlg::OnHistory() {
  // This computer's power history in the browser, as Help opens the manual.
  if (dashboard_ == nullptr)
    dashboard_ = new DashboardProbe(kDashboardPort, std::chrono::milliseconds(500), this);
  OpenDashboard(this, controller_.Language(), *dashboard_, urlOpener_);
}

void CMainDlg::OnHelp() {
  // The user manual in the language in effect, installed beside the program.
  OpenManual(this, controller_.Language(), urlOpener_);
}

void CMainDlg::OnAbout() {
  // TRVX_VERSION must be defined by the build as a string literal, because QStringLiteral accepts
  // nothing else.
  CAboutDlg dlg(this, urlOpener_, QStringLiteral(TRVX_VERSION), controller_.Language());
  dlg.exec();
}

// Passes the position in the box, not a UPS id, so the order in which FillMonitoredUpsBox() fills
// it from aUps matters.
void CMainDlg::OnMonitoredUpsChanged(int index) { controller_.SelectMonitored(index); }

}  // namespace trvx::ui
