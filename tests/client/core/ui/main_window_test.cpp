// The main window over a real controller: menu rules, tray and close behaviour, the password
// gate, the tabs, the devices dialog, and a service stop while dialogs are open.
#include "client/core/ui/main_dlg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <QUrl>
#include <fstream>
#include <functional>
#include <thread>

#include "client/core/frontend.h"
#include "client/core/monitor_controller.h"
#include "client/core/service_control.h"
#include "client/core/session_rights.h"
#include "client/core/ui/password_dlg.h"
#include "client/core/ui/ui_text.h"
#include "client/core/ui/ups_devices_dlg.h"
#include "client/core/ui/windowed_view.h"
#include "client/display/display_colors.h"
#include "client/display/ui/color_label.h"
#include "client/display/ui/color_list_box.h"
#include "client/display/ui/ups_list_ctrl.h"
#include "client/events/action_executor.h"
#include "client/events/scheduler.h"
#include "client/events/ui/warning_dlg.h"
#include "client/events/warning_text.h"
#include "common/codepage.h"
#include "common/shared_memory.h"
#include "common/string_table.h"
#include "platform/registry_store.h"
#include "tests/client/core/engine_test_util.h"
#include "tests/client/core/test_monitor_settings.h"

namespace trvx::ui {
namespace {

// Qt allows one application object per process, so the first test to get here creates it and later
// calls find it through instance(). It is deliberately never deleted.
void EnsureApp() {
  // QApplication keeps a reference to argc and uses argv for its whole life, so both are static
  // rather than locals of this call.
  static int argc = 1;
  static char name[] = "client_main_window_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) {
    auto* app = new QApplication(argc, argv);
    // The tests hide and close windows all the time. With Qt's default, closing the last one would
    // quit the application and end the event loops the tests run in.
    app->setQuitOnLastWindowClosed(false);
  }
}

// The visible top-level widget of that object name and type, or nullptr.
template <typename T>
T* Visible(const char* name) {
  // Both name and type must match, and a dialog that exists but is hidden does not count.
  // qobject_cast accepts derived classes, so Visible<QDialog>("optionsDialog") finds the dialog
  // whatever its concrete class.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->objectName() == name) {
      if (auto* t = qobject_cast<T*>(w)) return t;
    }
  }
  return nullptr;
}

// Runs `step` once the widget shows up (modal dialogs run their own loop, so the test acts
// from a timer). Steps chain: a step may wait for the next window.
template <typename T>
void When(const char* name, std::function<void(T*)> step, int tries = 250) {
  // The step must be armed before the call that opens a modal dialog, since that call returns only
  // once the dialog closes. It looks 20 ms from now and then again after each miss: 250 retries
  // give about 5 seconds. The step is copied into the timer, but only the pointer of `name` is, so
  // pass a string literal.
  QTimer::singleShot(20, [name, step, tries] {
    if (T* w = Visible<T>(name)) {
      step(w);
    } else if (tries > 0) {
      // Each retry is a new single-shot timer, so it fires in whichever nested event loop is
      // running by then.
      When<T>(name, step, tries - 1);
    } else {
      // The test body is usually blocked in a modal call at this point, so the failure is recorded
      // from the timer itself.
      ADD_FAILURE() << "no window " << name;
    }
  });
}

// Fixture that owns one client: the configuration folder, the view, the controller and the window.
// A test calls WriteConfig first, then Start, or Create when it drives the run itself. Win() is
// usable only after that.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    test::LoadEnglishTexts();
    // The process id keeps the shared memory names of test programs running side by side apart.
    shmName = "TrvxMainWinTest" + std::to_string(::getpid());
  }
  // Takes things down in the reverse order of Create: the window was opened on the controller, and
  // the controller holds a reference to the view. The shared memory is removed last, when the
  // controller has gone.
  void TearDown() override {
    window.reset();
    controller.reset();
    view.reset();
    CSharedMemory::Remove(shmName);
  }

  void WriteConfig(const std::vector<std::string>& addresses, int32_t selected,
                   const std::function<void(ClientConfig&)>& more = {}) {
    ClientConfig cfg;
    uint32_t id = 1;
    for (const std::string& a : addresses) {
      auto e = std::make_unique<CUPSConfig>();
      e->sAddress = a;
      e->dwId = id++;
      cfg.aUps.push_back(std::move(e));
    }
    cfg.options.nSelected = selected;
    // Runs after the list and the selection are filled in, so the callback can reach aUps[0] and
    // may override anything set above.
    if (more) more(cfg);
    ASSERT_TRUE(ConfigFile(dir.Path()).SaveConfig(cfg));
  }
  // Builds the controller and its window as the windowed client does.
  void Create(bool tray, ServiceLink* link = nullptr) {
    MonitorSettings s;
    s.folder = dir.Path();
    s.changeDirectory = false;
    // Binding to port 0 lets the system choose a free one, so tests do not fight over a fixed
    // port.
    s.clientPort = 0;
    s.bindAddress = QHostAddress::LocalHost;
    s.sharedMemoryName = shmName;
    // With the timer off, nothing is refreshed behind a test's back; the tests call the refresh
    // and action functions themselves.
    s.timer = false;
    // An address from the range reserved for documentation, so none of the 10.0.0.x entries the
    // tests use is taken for this computer.
    s.localAddresses = std::vector<std::string>{"192.0.2.200"};
    view = std::make_unique<WindowedView>(tray);
    // The reporter goes in only together with a link. Without one the controller gets two null
    // pointers and runs as a plain windowed client.
    controller = std::make_unique<CMonitorController>(*view, clock, shutdown, registry, s, link,
                                                      link != nullptr ? &reporter : nullptr);
    // Must come after the controller exists. The returned handle keeps the window open, and
    // resetting it ends the window.
    window = view->OpenWindow(*controller);
  }
  void Start(bool tray) {
    Create(tray);
    // An ASSERT in a helper leaves only the helper, so a test whose start failed goes on to its
    // own checks.
    ASSERT_TRUE(controller->OnInitDialog());
  }
  CMainDlg& Win() { return *view->Window(); }

  // Declared before `registry`, whose initializer already asks for a path in this folder.
  test::ModelTempDir dir;
  std::string shmName;
  platform::RegistryStore registry{dir.File("registry")};
  platform::ManualClock clock;
  test::RecordingShutdown shutdown;
  ServiceLink link;
  // The callback stands in for the service manager and accepts each status it is handed.
  ServiceStatusReporter reporter{[](const std::string&) { return true; }};
  // Members are destroyed in reverse order of declaration, so window, controller and view go in
  // the same order as in TearDown even if that has not reset them.
  std::unique_ptr<WindowedView> view;
  std::unique_ptr<CMonitorController> controller;
  std::shared_ptr<void> window;
};

// Covers all eight combinations of lock, hidden monitoring and a local UPS. Devices, events and
// clear need the lock off; the scheduler needs the lock off and a local UPS; readouts and panels
// depend only on monitoring not being hidden, so they stay enabled under the lock.
TEST_F(MainWindowTest, MenuEnableRules) {
  WriteConfig({"10.0.0.1"}, 0);
  Start(false);
  struct Row {
    bool locked, hide, local;
    bool devices, events, scheduler, readouts, panels, clear;
  };
  const std::vector<Row> table = {
      {false, false, false, true, true, false, true, true, true},
      {false, false, true, true, true, true, true, true, true},
      {false, true, false, true, true, false, false, false, true},
      {false, true, true, true, true, true, false, false, true},
      {true, false, false, false, false, false, true, true, false},
      {true, false, true, false, false, false, true, true, false},
      {true, true, false, false, false, false, false, false, false},
      {true, true, true, false, false, false, false, false, false},
  };
  // One controller serves all rows, so each row sets all three inputs; anything left out would
  // carry over from the row before. The actions change only when UpdateMenus runs.
  for (const Row& r : table) {
    controller->Config().options.bLocked = r.locked;
    controller->Config().options.bHideMonitoring = r.hide;
    controller->NoteLocalUps(r.local);
    controller->UpdateMenus();
    // Names the failing row by its inputs: "101" is locked, monitoring shown, UPS local.
    const std::string row =
        std::to_string(r.locked) + std::to_string(r.hide) + std::to_string(r.local);
    EXPECT_EQ(Win().Action(32782)->isEnabled(), r.devices) << row;
    EXPECT_EQ(Win().Action(32783)->isEnabled(), r.events) << row;
    EXPECT_EQ(Win().Action(32784)->isEnabled(), r.scheduler) << row;
    EXPECT_EQ(Win().Action(32785)->isEnabled(), r.readouts) << row;
    EXPECT_EQ(Win().Action(32786)->isEnabled(), r.panels) << row;
    EXPECT_EQ(Win().Action(32789)->isEnabled(), r.clear) << row;
    // Never greyed.
    for (int id : {1, 32787, 32788, 32790, 32791, 32792}) {
      EXPECT_TRUE(Win().Action(id)->isEnabled()) << row << " " << id;
    }
  }
}

// Covers the hidden start, the first use of the tray icon and the two ways of closing. Neither the
// close button nor Escape may end the controller, because monitoring has to go on behind the icon.
TEST_F(MainWindowTest, WithATrayTheWindowStartsHiddenAndClosingOnlyHides) {
  WriteConfig({"10.0.0.1"}, 0);
  Start(true);
  ASSERT_TRUE(Win().HasTray());
  EXPECT_FALSE(Win().isVisible());
  Win().show();  // refused while the tray icon has not been used
  EXPECT_FALSE(Win().isVisible());
  EXPECT_TRUE(Win().KeepHidden());

  // The first use of the icon also lifts the refusal for good, which is why a plain show() works
  // further down, after the window was closed.
  Win().ToggleFromTray();
  EXPECT_TRUE(Win().isVisible());
  EXPECT_FALSE(Win().KeepHidden());
  Win().close();
  EXPECT_FALSE(Win().isVisible());
  EXPECT_FALSE(controller->Ended());
  Win().show();  // no longer refused
  EXPECT_TRUE(Win().isVisible());
  // Escape takes a dialog's reject path rather than its close event, so it needs its own check.
  QTest::keyClick(&Win(), Qt::Key_Escape);
  EXPECT_FALSE(Win().isVisible());
  EXPECT_FALSE(controller->Ended());

  // The alarm picture follows the controller.
  EXPECT_FALSE(Win().TrayAlarm());
  CUPSConfig& e = *controller->Config().aUps[0];
  // The state is written straight into the entry, as if a reply had brought it, and RefreshUps
  // then passes the news on to the window. The second argument is the entry's index.
  e.nLastStatus = STATE_ON_BATTERY;
  controller->RefreshUps(&e, 0, true, false);
  EXPECT_TRUE(Win().TrayAlarm());
}

// Uses the second UPS, so a tip that simply showed the first or the selected entry would fail.
TEST_F(MainWindowTest, TheTraySaysWhichUpsIsInTroubleAndItsMenuReachesTheWindow) {
  WriteConfig({"10.0.0.1", "10.0.0.2"}, 0);
  Start(true);
  ASSERT_NE(Win().TrayMenu(), nullptr);
  CUPSConfig& second = *controller->Config().aUps[1];
  second.sLocation = "Rack 2";
  second.nLastStatus = STATE_ON_BATTERY;
  second.nEvent = EVENT_MAINS_FAILURE;
  // The countdown in the tip needs an event whose shutdown action is on as well as the seconds
  // left; here 412 becomes "shutdown in 412 s".
  second.aEvents[EVENT_MAINS_FAILURE].bShutdown = 1;
  second.nShutdownLeft = 412;
  controller->RefreshUps(&second, 1, true, false);
  // The worst UPS, its state and the countdown.
  EXPECT_EQ(Win().TrayTip(), "Tarvex Client 3.0\nRack 2 [10.0.0.2]: On battery, shutdown in 412 s");

  Win().FillTrayMenu();
  // Separators have an empty text, so they appear as "" in the expected list and their places are
  // checked too. The first UPS has neither a location nor a known state, hence only its address
  // and a blank.
  QStringList texts;
  for (QAction* a : Win().TrayMenu()->actions()) texts << a->text();
  EXPECT_EQ(texts, (QStringList{"&Show the window", "&Events Log", "&History", "",
                                "[10.0.0.1]:  ", "Rack 2 [10.0.0.2]: On battery", "", "&Exit"}));
  // "Show the window" shows it; the menu then offers to hide it.
  Win().TrayMenu()->actions()[0]->trigger();
  EXPECT_TRUE(Win().isVisible());
  // The texts are worked out when the menu is filled, so it has to be refilled before the first
  // item reads "Hide".
  Win().FillTrayMenu();
  EXPECT_EQ(Win().TrayMenu()->actions()[0]->text(), "&Hide the window");

  // A warning that opens is also a desktop notification, with the warning's own text.
  controller->CreateWarning(second, 1);
  ASSERT_NE(second.pWarnWnd, nullptr);
  EXPECT_TRUE(Win().LastNotification().startsWith("Mains failure. System will be shut down in: "))
      << Win().LastNotification().toStdString();
  // The warning was made for an entry the controller owns, so it is taken down before TearDown
  // destroys the controller.
  second.pWarnWnd->DestroyWindow();
}

// The windowed client's own warnings: every event, repeating or not, with its own text or
// none, in both languages. An event that has done all its actions in the pass that showed
// its warning keeps its text in the window (refreshed once a second) and in the
// notification.
TEST_F(MainWindowTest, EveryEventsWarningKeepsItsTextInTheWindowAndTheNotification) {
  WriteConfig({"10.0.0.1"}, 0);
  Start(true);
  CUPSConfig& entry = *controller->Config().aUps[0];
  // The helper supplies each event code with the text its warning should show. The texts are in
  // code page 1250 while the widgets hold Unicode, so both sides are compared as UTF-8.
  test::ForEachWarningCase(entry, [&](int code, bool, const std::string& text) {
    const std::string expected = Cp1250ToUtf8(text);
    StartEvent(*controller, entry, code);
    // Opens the warning and may finish the event's actions in the same pass. The text must not
    // depend on actions still being left to do.
    RunActions(*controller, entry, 0);
    auto* dlg = dynamic_cast<CWarningDlg*>(entry.pWarnWnd);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(Win().LastNotification().toStdString(), expected);
    // Works the text out again from the entry. Text that was right only at opening would be lost
    // here.
    dlg->RefreshText();  // the window's own tick, a second later
    EXPECT_EQ(dlg->findChild<QLabel*>("messageLabel")->text().toStdString(), expected);
    dlg->DestroyWindow();
    // Puts the entry back to no event, so the next case starts a fresh one instead of continuing
    // this one.
    StartEvent(*controller, entry, EVENT_NONE);
  });
  test::LoadEnglishTexts();
}

// With no tray icon a hidden window could not be reached again, so closing only minimises it. Qt
// still counts a minimised window as visible, hence both checks.
TEST_F(MainWindowTest, WithoutATrayTheWindowIsShownAndClosingMinimises) {
  WriteConfig({"10.0.0.1"}, 0);
  Start(false);
  EXPECT_FALSE(Win().HasTray());
  EXPECT_TRUE(Win().isVisible());
  Win().close();
  EXPECT_TRUE(Win().isVisible());
  EXPECT_TRUE(Win().isMinimized());
  EXPECT_FALSE(controller->Ended());
}

// Walks one trigger of the options command through a wrong password, its message, the right
// password, a refused port and a valid one. The two passwords differ only in the case of the first
// letter, so the check must be case-sensitive.
TEST_F(MainWindowTest, PasswordGateAsksAgainAfterAWrongPasswordAndOptionsAreSaved) {
  WriteConfig({"10.0.0.1"}, 0, [](ClientConfig& c) {
    c.options.bLocked = 1;
    ASSERT_TRUE(c.options.SetPassword("Tajne"));
  });
  Start(false);
  int passwordDialogs = 0;
  // Returns a step for When that types the given text and applies it. The counter shows later that
  // the gate asked exactly twice.
  auto typePassword = [&](const char* text) {
    return [&, text](CPasswordDlg* dlg) {
      ++passwordDialogs;
      // Typed into at once, also over a main window hidden behind its tray icon.
      EXPECT_TRUE(dlg->isActiveWindow());
      EXPECT_EQ(QApplication::focusWidget(), dlg->findChild<QLineEdit*>("passwordEdit"));
      dlg->findChild<QLineEdit*>("passwordEdit")->setText(text);
      dlg->findChild<QPushButton*>("applyButton")->click();
    };
  };
  When<CPasswordDlg>("passwordDialog", [&](CPasswordDlg* dlg) {
    // This click only closes the password dialog, and the message opens after it has returned, so
    // the wait for the message can be armed afterwards. In the options dialog below the message
    // runs inside the click, so there the wait comes first.
    typePassword("tajne")(dlg);
    When<QMessageBox>("messageBox", [&](QMessageBox* box) {
      EXPECT_EQ(box->text(), "Incorrect password.");
      box->accept();
      When<CPasswordDlg>("passwordDialog", [&](CPasswordDlg* again) {
        EXPECT_TRUE(again->findChild<QLineEdit*>("passwordEdit")->text().isEmpty());
        typePassword("Tajne")(again);
        When<QDialog>("optionsDialog", [](QDialog* options) {
          auto* port = options->findChild<QLineEdit*>("portEdit");
          port->setText("70000");
          When<QMessageBox>("messageBox", [options, port](QMessageBox* box) {
            EXPECT_EQ(box->text(), "The TCP port must be a number from 0 to 65535.");
            box->accept();
            port->setText("9000");
            // The second click is put off to a later turn of the event loop, so that this callback
            // can end and the message box can close before the dialog is applied again.
            QTimer::singleShot(
                0, [options] { options->findChild<QPushButton*>("applyButton")->click(); });
          });
          options->findChild<QPushButton*>("applyButton")->click();
        });
      });
    });
  });
  // Returns only after the whole chain above has run, so the checks that follow see its final
  // result.
  Win().Action(32787)->trigger();
  EXPECT_EQ(passwordDialogs, 2);
  ClientConfig saved;
  // Reads the file into a new object: the settings must have reached the disk, not just the
  // controller's memory.
  ASSERT_TRUE(ConfigFile(dir.Path()).LoadConfig(saved));
  EXPECT_EQ(saved.options.nPort, 9000u);
  // The untouched placeholder kept the password and the lock.
  EXPECT_TRUE(saved.options.CheckPassword("Tajne"));
  EXPECT_EQ(saved.options.bLocked, 1);

  // Cancel at the gate: no options dialog.
  bool optionsShown = false;
  When<CPasswordDlg>("passwordDialog", [](CPasswordDlg* dlg) { dlg->reject(); });
  QTimer::singleShot(0, [&] { optionsShown = Visible<QDialog>("optionsDialog") != nullptr; });
  Win().Action(32787)->trigger();
  EXPECT_FALSE(optionsShown);
}

// The password fields open with a placeholder instead of the real password. Editing must replace
// it as a whole, because any part left in the field would become part of the new password.
TEST_F(MainWindowTest, TypingOverThePasswordPlaceholderStoresOnlyWhatWasTyped) {
  WriteConfig({"10.0.0.1"}, 0, [](ClientConfig& c) { ASSERT_TRUE(c.options.SetPassword("old")); });
  Start(false);
  When<QDialog>("optionsDialog", [](QDialog* options) {
    for (const char* name : {"passwordEdit", "repeatPasswordEdit"}) {
      auto* edit = options->findChild<QLineEdit*>(name);
      ASSERT_FALSE(edit->text().isEmpty());  // the placeholder
      // A click in the middle of the field would normally put the cursor inside the placeholder.
      // The typed text must still come out as exactly "new1".
      QTest::mouseClick(edit, Qt::LeftButton, {}, edit->rect().center());
      QTest::keyClicks(edit, "new1");
      EXPECT_EQ(edit->text(), "new1") << name;
    }
    options->findChild<QPushButton*>("applyButton")->click();
  });
  Win().Action(32787)->trigger();
  ClientConfig saved;
  ASSERT_TRUE(ConfigFile(dir.Path()).LoadConfig(saved));
  EXPECT_TRUE(saved.options.CheckPassword("new1"));

  // Both fields cleared: no password any more.
  When<QDialog>("optionsDialog", [](QDialog* options) {
    for (const char* name : {"passwordEdit", "repeatPasswordEdit"}) {
      auto* edit = options->findChild<QLineEdit*>(name);
      edit->setFocus();
      // One Backspace has to empty the field however long the placeholder is.
      QTest::keyClick(edit, Qt::Key_Backspace);
      EXPECT_TRUE(edit->text().isEmpty()) << name;
    }
    options->findChild<QPushButton*>("applyButton")->click();
  });
  Win().Action(32787)->trigger();
  ASSERT_TRUE(ConfigFile(dir.Path()).LoadConfig(saved));
  EXPECT_FALSE(saved.options.HasPassword());
}

TEST_F(MainWindowTest, ReadoutsFromTheMenuOpenAtTheFirstPosition) {
  WriteConfig({"10.0.0.1"}, 0);
  Start(false);
  // Starts at -1, so a dialog that never opened is not mistaken for one opened at position 0.
  int position = -1;
  When<QDialog>("readoutsDialog", [&](QDialog* dlg) {
    position = dlg->findChild<QComboBox*>("positionComboBox")->currentIndex();
    dlg->reject();
  });
  Win().Action(32785)->trigger();
  EXPECT_EQ(position, 0);
}

// In a dialog, Return can reach both the line edit and a default button. One key press must add
// one entry, or give one refusal, and not two.
TEST_F(MainWindowTest, OneEnterAddsOnceOrRefusesOnce) {
  WriteConfig({"10.0.0.1"}, 0);
  Start(false);
  int refusals = 0;
  int items = 0;
  When<QDialog>("upsDevicesDialog", [&](QDialog* dlg) {
    auto* address = dlg->findChild<QLineEdit*>("addressEdit");
    address->setText("10.0.0.7");
    QTest::keyClick(address, Qt::Key_Return);
    items = dlg->findChild<QListWidget*>("devicesListWidget")->count();
    address->setText("10.0.0.1");
    // Every refusal that shows up is counted and closed.
    auto* poll = new QTimer(dlg);
    // The box runs its own event loop inside the key press below, so a timer has to find it and
    // close it. The timer belongs to the dialog and goes with it.
    QObject::connect(poll, &QTimer::timeout, [&refusals] {
      if (auto* box = Visible<QMessageBox>("messageBox")) {
        ++refusals;
        box->accept();
      }
    });
    poll->start(10);
    QTest::keyClick(address, Qt::Key_Return);
    // Leaves time for a second refusal to appear after the key press has returned; the timer,
    // polling every 10 ms, would count it.
    QTest::qWait(100);
    poll->stop();
    dlg->reject();
  });
  Win().Action(32782)->trigger();
  EXPECT_EQ(items, 2);
  EXPECT_EQ(refusals, 1);
}

TEST_F(MainWindowTest, AWarningStaysUsableWhileADialogIsOpen) {
  WriteConfig({"10.0.0.1"}, 0);
  Start(false);
  CUPSConfig& entry = *controller->Config().aUps[0];
  // Becomes null by itself when the window is deleted, so the test can tell at the end whether
  // there is still something to free.
  QPointer<CWarningDlg> warning;
  When<QDialog>("eventsActionsDialog", [&](QDialog* dlg) {
    warning = new CWarningDlg(entry, clock);
    entry.pWarnWnd = warning;
    // Lets the new window appear on screen; the click below needs its native window handle, which
    // does not exist before that.
    QTest::qWait(20);
    auto* close = warning->findChild<QPushButton*>("closePushButton");
    // Through the window system, as a person's click comes: a window blocked by a modal
    // dialog never receives it.
    QTest::mouseClick(warning->windowHandle(), Qt::LeftButton, {},
                      close->mapTo(warning.data(), close->rect().center()));
    // The click got through to the warning: closing it cleared the entry's pointer while the modal
    // dialog was still open.
    EXPECT_EQ(entry.pWarnWnd, nullptr);
    dlg->reject();
  });
  Win().Action(32783)->trigger();
  EXPECT_EQ(entry.pWarnWnd, nullptr);
  if (warning) delete warning.data();
}

// The controller is built here rather than through Create, which would ask for any free port. This
// start has to fail on one that is taken.
TEST_F(MainWindowTest, AStartThatEndsOnABusyPortLeavesItsMessageUntilRead) {
  WriteConfig({"10.0.0.1"}, 0);
  QUdpSocket holder;
  // The system picks the port and this socket keeps it for the whole test, so the controller's
  // bind to the same address and port cannot succeed.
  ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0));
  MonitorSettings s;
  s.folder = dir.Path();
  s.changeDirectory = false;
  s.clientPort = holder.localPort();
  s.bindAddress = QHostAddress::LocalHost;
  s.bindPause = std::chrono::milliseconds(1);
  s.sharedMemoryName = shmName;
  s.timer = false;
  view = std::make_unique<WindowedView>(false);
  controller = std::make_unique<CMonitorController>(*view, clock, shutdown, registry, s);
  window = view->OpenWindow(*controller);
  EXPECT_FALSE(controller->OnInitDialog());
  EXPECT_TRUE(controller->Ended());
  // The message belongs to the view, not to the window, and so must outlive it.
  window.reset();  // the run is over and its window gone
  QCoreApplication::processEvents();
  const std::vector<QMessageBox*> open = view->FinalMessages();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0]->isVisible());
  EXPECT_EQ(open[0]->text().toStdString(), LoadStr(57349));
  // The program waits for it, and goes on once it is closed.
  QTimer::singleShot(30, open[0], &QMessageBox::accept);
  // Blocks until the messages are closed, so the timer that accepts the box has to be set
  // beforehand.
  view->WaitForFinalMessages();
  EXPECT_TRUE(view->FinalMessages().empty());
}

TEST_F(MainWindowTest, HelpOpensTheManualOfTheLanguageInEffectOrSaysWhereItIs) {
  WriteConfig({"10.0.0.1"}, 0);
  Start(false);
  QStringList opened;
  // Replaces the call that would start a browser and records the address. Returning true reports
  // that it was opened.
  Win().SetUrlOpener([&](const QString& url) {
    opened << url;
    return true;
  });
  Win().Action(32790)->trigger();
  ASSERT_EQ(opened.size(), 1);
  // The opener gets a file URL; turning it back into a path lets the test check that the manual
  // really exists there.
  const QString path = QUrl(opened[0]).toLocalFile();
  EXPECT_TRUE(path.endsWith(controller->Language() == 1 ? "/manual/tarvex.en.html"
                                                        : "/manual/tarvex.pl.html"))
      << path.toStdString();
  EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();

  // No browser: the user is told where the manual is.
  Win().SetUrlOpener([](const QString&) { return false; });
  QString told;
  When<QMessageBox>("manualMessageBox", [&](QMessageBox* box) {
    told = box->text();
    box->accept();
  });
  Win().Action(32790)->trigger();
  // The message has to contain the same path the browser would have been given.
  EXPECT_TRUE(told.contains(path)) << told.toStdString();
}

// History in the Events Log menu and in the tray's: the browser gets this computer's
// dashboard when trvx-web listens; otherwise the window says how to enable it.
TEST_F(MainWindowTest, HistoryOpensTheDashboardOrSaysHowToEnableIt) {
  WriteConfig({"10.0.0.1"}, 0);
  Start(true);
  QTcpServer web;
  ASSERT_TRUE(web.listen(QHostAddress::LocalHost, 0));
  // The probe only decides whether a dashboard is listening. It tries this test server's port,
  // while the address opened below keeps the fixed port 8890.
  DashboardProbe probe(web.serverPort(), std::chrono::milliseconds(2000));
  Win().SetDashboardProbe(&probe);
  QStringList opened;
  Win().SetUrlOpener([&](const QString& url) {
    opened << url;
    return true;
  });
  Win().FillTrayMenu();
  QAction* tray = Win().TrayMenu()->findChild<QAction*>("trayHistoryAction");
  ASSERT_NE(tray, nullptr);
  // The window's menu and the tray's menu each have their own action, and both must lead to the
  // same address.
  for (QAction* history : {Win().Action(32793), tray}) {
    history->trigger();
    // The answer comes from the event loop, never from inside the command.
    EXPECT_TRUE(opened.isEmpty() || opened.size() == 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.isEmpty(); }, 5000));
    // Takes the address out of the list, so the second turn starts empty and waits for its own
    // answer.
    EXPECT_EQ(opened.takeFirst(), controller->Language() == 1 ? "http://127.0.0.1:8890/?lang=en"
                                                              : "http://127.0.0.1:8890/?lang=pl");
  }

  // Nothing listens: no browser, and the message names the service and the address.
  const uint16_t port = web.serverPort();
  // The port was read before this call, because a server that is not listening reports port 0.
  web.close();
  DashboardProbe closed(port, std::chrono::milliseconds(2000));
  Win().SetDashboardProbe(&closed);
  QString told;
  When<QMessageBox>("dashboardMessageBox", [&](QMessageBox* box) {
    told = box->text();
    box->accept();
  });
  Win().Action(32793)->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !told.isEmpty(); }, 5000));
  EXPECT_TRUE(opened.isEmpty());
  EXPECT_TRUE(told.contains("systemctl enable --now tarvex-web-3.0.service")) << told.toStdString();
  EXPECT_TRUE(told.contains("http://127.0.0.1:8890/")) << told.toStdString();
  // The window holds a pointer to a probe that is local to this test, so it is cleared before that
  // probe goes out of scope; the window itself lives until TearDown.
  Win().SetDashboardProbe(nullptr);
}

TEST(KnownComputersTest, BrowseOffersOnlyNamesWithAnIpv4Address) {
  test::ModelTempDir dir;
  {
    // The inner block closes the stream, so the text is on disk before KnownComputers reads it.
    std::ofstream hosts(dir.File("hosts"));
    hosts << "127.0.0.1\tlocalhost\n"
             "127.0.1.1\tdesk.example.org desk  # this computer\n"
             "::1\tlocalhost ip6-localhost ip6-loopback\n"
             "ff02::1\tip6-allnodes\n"
             "fe00::0 ip6-localnet\n"
             "# 10.0.0.9 commented\n"
             "192.168.1.10 ups-room UPS-ROOM\n";
  }
  const QStringList names = KnownComputers(QString::fromStdString(dir.File("hosts")));
  // Names come in file order. Those found only on IPv6 lines are left out, text after # is
  // ignored, and repeats are dropped without regard to case: "ups-room UPS-ROOM" gives one name,
  // and localhost appears once.
  EXPECT_EQ(names, (QStringList{"localhost", "desk.example.org", "desk", "ups-room"}));
}

// Hiding monitoring removes the first tab and leaves pane 1 as the only choice. Bringing it back
// must keep the user on pane 1, which now sits at tab index 1 again.
TEST_F(MainWindowTest, ShowingTheMonitoringTabAgainSelectsUpsDevicesOnce) {
  WriteConfig({"10.0.0.1", "10.0.0.2"}, 1);
  Start(false);
  EXPECT_EQ(Win().Tabs()->count(), 2);
  OptionsValues v;
  v.nPort = 8881;
  v.hideMonitoring = true;
  controller->ApplyOptions(v);
  EXPECT_EQ(Win().Tabs()->count(), 1);
  EXPECT_EQ(Win().PaneShown(), 1);

  // Putting a tab in front of the current one shifts the current index, which can itself trigger a
  // pane change. Counting the switches catches a second one that the final state would not show.
  const int switches = Win().PaneSwitches();
  v.hideMonitoring = false;
  controller->ApplyOptions(v);
  EXPECT_EQ(Win().Tabs()->count(), 2);
  EXPECT_EQ(Win().Tabs()->currentIndex(), 1);
  EXPECT_EQ(Win().PaneShown(), 1);
  EXPECT_EQ(Win().PaneSwitches(), switches + 1);

  // The user's tab choice switches the pane.
  Win().Tabs()->setCurrentIndex(0);
  EXPECT_EQ(Win().PaneShown(), 0);
}

// Each kind of change may repaint only certain parts. The steps build on one another: an expected
// value is what was last painted, which need not be the entry's present state.
TEST_F(MainWindowTest, AnEntrysNewsRepaintsOnlyWhatTheWindowShowsOfIt) {
  WriteConfig({"10.0.0.1", "10.0.0.2"}, 0);
  Start(false);
  CUPSConfig& monitored = *controller->Config().aUps[0];
  CUPSConfig& other = *controller->Config().aUps[1];
  auto status = [this] { return Win().StatusLabel()->text().toStdString(); };
  using Change = MonitorView::EntryChange;
  struct Step {
    const char* what;
    std::function<void()> act;
    // The states painted in the two list rows after the step, first UPS first.
    uint8_t row0, row1;
    int statusShows;  // the state the status box shows afterwards
  };
  OptionsValues hidden;
  hidden.nPort = 8881;
  hidden.hideMonitoring = true;
  OptionsValues shown = hidden;
  shown.hideMonitoring = false;
  // Follow the monitored entry: hidden, it turns normal and only its row changes, so the status
  // box keeps "on battery". A countdown then repaints nothing although the state is now off.
  // Showing the pane again brings the box to off, while the row still says normal.
  const std::vector<Step> steps = {
      {"another entry: its row only",
       [&] {
         other.nLastStatus = STATE_ON_BATTERY;
         Win().EntryChanged(other, 1, Change::kReadings);
       },
       STATE_NONE, STATE_ON_BATTERY, STATE_NONE},
      {"the monitored entry: its row and the status box",
       [&] {
         monitored.nLastStatus = STATE_ON_BATTERY;
         Win().EntryChanged(monitored, 0, Change::kRatings);
       },
       STATE_ON_BATTERY, STATE_ON_BATTERY, STATE_ON_BATTERY},
      {"behind the hidden pane: the row only",
       [&] {
         controller->ApplyOptions(hidden);
         monitored.nLastStatus = STATE_NORMAL;
         Win().EntryChanged(monitored, 0, Change::kReadings);
       },
       STATE_NORMAL, STATE_ON_BATTERY, STATE_ON_BATTERY},
      {"a countdown: neither the row nor the status box",
       [&] {
         monitored.nLastStatus = STATE_OFF;
         Win().EntryChanged(monitored, 0, Change::kCountdown);
       },
       STATE_NORMAL, STATE_ON_BATTERY, STATE_ON_BATTERY},
      {"the pane shown again: the monitored entry as it is now",
       [&] { controller->ApplyOptions(shown); }, STATE_NORMAL, STATE_ON_BATTERY, STATE_OFF},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(Win().UpsList()->RowState(0), step.row0) << step.what;
    EXPECT_EQ(Win().UpsList()->RowState(1), step.row1) << step.what;
    EXPECT_EQ(status(), StateText(step.statusShows)) << step.what;
  }
}

TEST_F(MainWindowTest, RefillingTheMonitoredBoxKeepsTheChoiceAndTheUserChanges) {
  WriteConfig({"10.0.0.1", "10.0.0.2"}, 1);
  Start(false);
  QComboBox* box = Win().MonitoredBox();
  EXPECT_EQ(box->currentIndex(), 1);
  // A refill (an info reply does this) with another selection in the controller.
  controller->Config().options.nSelected = 0;
  // Emptying and refilling a combo box moves its current index. Those moves must not be written
  // back as the user's choice, or the selection of 0 set above would be lost.
  Win().FillMonitoredUpsBox();
  EXPECT_EQ(controller->Config().options.nSelected, 0);
  EXPECT_EQ(box->currentIndex(), 0);
  // The user picks the second UPS.
  emit box->activated(1);
  // Qt sends activated only for a choice made by the user, not for an index set by the program, so
  // this is the path that may change the selection.
  EXPECT_EQ(controller->Config().options.nSelected, 1);
  EXPECT_EQ(controller->Monitored(), controller->Config().aUps[1].get());
}

TEST_F(MainWindowTest, DevicesDialogAddsThroughTheController) {
  WriteConfig({"10.0.0.1"}, 0);
  Start(false);
  When<QDialog>("upsDevicesDialog", [](QDialog* dlg) {
    dlg->findChild<QLineEdit*>("addressEdit")->setText("  10.0.0.5 ");
    dlg->findChild<QPushButton*>("addButton")->click();
    dlg->findChild<QLineEdit*>("addressEdit")->setText("10.0.0.1");
    When<QMessageBox>("messageBox", [dlg](QMessageBox* box) {
      EXPECT_EQ(box->text(), "UPS with this address is already in list.");
      box->accept();
      // Applies the dialog once the refusal has closed. The refused duplicate must not be in the
      // result, so the list has two entries, not three.
      QTimer::singleShot(0, [dlg] { dlg->findChild<QPushButton*>("applyButton")->click(); });
    });
    dlg->findChild<QPushButton*>("addButton")->click();
  });
  Win().Action(32782)->trigger();
  ASSERT_EQ(controller->Config().aUps.size(), 2u);
  EXPECT_EQ(controller->Config().aUps[1]->sAddress, "10.0.0.5");
  // The list and the monitored box in the main window must follow the new configuration without a
  // restart.
  EXPECT_EQ(Win().UpsList()->RowCount(), 2);
  EXPECT_EQ(Win().MonitoredBox()->count(), 2);
}

// A stop can arrive while two modal loops are nested inside the main one. All of them have to
// unwind before DoModal can return and the shutdown can be logged and saved.
TEST_F(MainWindowTest, ServiceStopClosesOpenDialogsLogsShutdownAndSaves) {
  WriteConfig({"10.0.0.1"}, 0, [](ClientConfig& c) {
    c.options.bLocked = 1;
    ASSERT_TRUE(c.options.SetPassword("Tajne"));
  });
  // Only Create, without the init call in Start, because DoModal below drives the run.
  Create(false, &link);
  std::thread control;
  // The options gate is open with its "Incorrect password." box on top when the stop comes.
  When<CPasswordDlg>("passwordDialog", [&](CPasswordDlg* dlg) {
    dlg->findChild<QLineEdit*>("passwordEdit")->setText("wrong");
    dlg->findChild<QPushButton*>("applyButton")->click();
    // The configuration file is deleted at this point, so its presence at the end proves that the
    // exit sequence wrote it again.
    When<QMessageBox>("messageBox", [&](QMessageBox*) {
      ::unlink(dir.File("TrvxC.cfg").c_str());
      // The stop is sent from a second thread, which leaves this one free to run the event loops
      // that have to close the dialogs.
      control = std::thread([&] { HandleServiceControl(ServiceControl::kStop, reporter, link); });
    });
  });
  // DoModal blocks, so the command is triggered from a timer once its loop is running.
  QTimer::singleShot(50, [&] { Win().Action(32787)->trigger(); });
  const int result = controller->DoModal();
  // If no step ever started the thread there is nothing to join. A thread that did start must be
  // joined, since destroying a joinable one ends the program.
  if (control.joinable()) control.join();
  EXPECT_EQ(result, kIdOk);
  EXPECT_TRUE(controller->ExitSequenceDone());
  EXPECT_EQ(Visible<QDialog>("passwordDialog"), nullptr);
  EXPECT_EQ(Visible<QMessageBox>("messageBox"), nullptr);
  const std::vector<int> codes = test::LogCodes(dir.File("TrvxC.log"));
  ASSERT_FALSE(codes.empty());
  // The shutdown must be the last line: nothing may be logged after it.
  EXPECT_EQ(codes.back(), EVENT_PROGRAM_SHUTDOWN);
  EXPECT_TRUE(platform::FileExists(dir.File("TrvxC.cfg")));
}

// A window beside the service: a change the service refuses (here it rests on an image that
// another change overtook) leaves its dialog open with the person's edits, says why in the
// window's own language rather than the service's English reason, and goes through once
// applied again.
TEST_F(MainWindowTest, ARefusedChangeKeepsItsDialogOpenWithTheEditsAndSaysWhyInItsLanguage) {
  // One dialog to test: how to open it, which edit to make, whether the edit is still in the
  // dialog, and whether it has reached the service's configuration.
  struct Case {
    int command;
    const char* dialog;
    std::function<void(QDialog*)> edit;
    std::function<bool(QDialog*)> kept;
    std::function<bool(const ClientConfig&)> applied;
  };
  const Case cases[] = {
      {32782, "upsDevicesDialog",
       [](QDialog* dlg) {
         dlg->findChild<QLineEdit*>("addressEdit")->setText("10.0.0.5");
         dlg->findChild<QPushButton*>("addButton")->click();
       },
       [](QDialog* dlg) {
         const auto* list = dlg->findChild<QListWidget*>("devicesListWidget");
         return list->count() == 2 && list->item(1)->text() == "[10.0.0.5]";
       },
       [](const ClientConfig& c) {
         return c.aUps.size() == 2 && c.aUps[1]->sAddress == "10.0.0.5";
       }},
      {32783, "eventsActionsDialog",
       [](QDialog* dlg) { dlg->findChild<QCheckBox*>("logCheckBox")->click(); },
       [](QDialog* dlg) {
         return dlg->findChild<QCheckBox*>("logCheckBox")->checkState() == Qt::Unchecked;
       },
       [](const ClientConfig& c) { return c.aUps[0]->aEvents[0].bLog == 0; }},
  };
  // Each turn builds its own service and window from a freshly written configuration, so the first
  // case's change does not reach the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialog);
    WriteConfig({"10.0.0.1"}, 0, [](ClientConfig& cfg) {
      cfg.options.nPort = 1;  // nobody answers
      cfg.aUps[0]->aEvents[0].bLog = 1;
    });
    // The text table is shared by the whole process, so the service is started under English texts
    // and the table is switched to Polish before the window opens.
    test::LoadEnglishTexts();  // the service's language
    MonitorSettings s = test::TestMonitorSettings(dir.Path(), shmName);
    s.sessionSocket = dir.File("trvxc.session");
    // The window gets the owner's role, so the refusal below is about the outdated image and not
    // about missing rights.
    s.classifyPeer = [](const PeerCredentials&) { return session::Role::kOwner; };
    s.configLockWait = std::chrono::milliseconds(0);
    test::RecordingView serviceView;
    CMonitorController service(serviceView, clock, shutdown, registry, s);
    ASSERT_TRUE(service.OnInitDialog());

    test::LoadPolishTexts();  // the window's
    view = std::make_unique<WindowedView>(false);
    FrontEndSettings settings;
    settings.paths = {s.sessionSocket};
    settings.logFolder = dir.Path();
    FrontEnd frontEnd(*view, clock, settings, 0);
    std::string reason;
    ASSERT_EQ(frontEnd.Attach(reason), FrontEnd::AttachResult::kAttached) << reason;
    std::shared_ptr<void> shown = view->OpenWindow(frontEnd);
    frontEnd.SetBusy([] { return QApplication::activeModalWidget() != nullptr; });
    frontEnd.Start();

    bool refusedAndKept = false;
    bool closedOnRetry = false;
    When<QDialog>(c.dialog, [&](QDialog* dlg) {
      c.edit(dlg);
      // Meanwhile the service's configuration changes from elsewhere.
      service.Config().aUps[0]->sLocation = "Server room";
      // Publishes the other change. The dialog's edits now rest on an older image than the one the
      // service holds.
      service.EntrySettingsChanged();
      test::Settle(200);
      dlg->findChild<QPushButton*>(c.command == 32782 ? "applyButton" : "applyPushButton")->click();
      // The click has already returned while the message is still up, so this box does not block
      // the dialog, and the same button can be pressed again with the box open.
      const auto* box = Visible<QMessageBox>("monitorMessageBox");
      EXPECT_NE(box, nullptr);
      EXPECT_TRUE(dlg->isVisible());
      EXPECT_TRUE(c.kept(dlg));
      if (box != nullptr) {
        EXPECT_EQ(box->text(), QtFrom1250(RefusalText(session::ReplyCode::kStale)));
        // The word "revision" comes from the service's own English reason, which must not reach
        // the user.
        EXPECT_EQ(box->text().toStdString().find("revision"), std::string::npos);
      }
      EXPECT_FALSE(c.applied(service.Config()));
      refusedAndKept = dlg->isVisible() && c.kept(dlg) && box != nullptr;
      // Applied again over the image it now shows, it goes through and the dialog closes.
      dlg->findChild<QPushButton*>(c.command == 32782 ? "applyButton" : "applyPushButton")->click();
      closedOnRetry = !dlg->isVisible();
      // A dialog that is still open would keep the trigger below from ever returning, so the test
      // closes it and reports the failure through the flag.
      if (!closedOnRetry) dlg->reject();
    });
    Win().Action(c.command)->trigger();
    EXPECT_TRUE(refusedAndKept);
    EXPECT_TRUE(closedOnRetry);
    EXPECT_TRUE(c.applied(service.Config()));
    // The retry must add the person's edit on top of the other change and not put the old image
    // back over it.
    EXPECT_EQ(service.Config().aUps[0]->sLocation, "Server room");
    // The refusal box may still be open. Left there, it would be found by the next case's lookup
    // of the same name.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "monitorMessageBox") w->close();
    }
    shown.reset();
    view.reset();
    test::LoadEnglishTexts();
    CSharedMemory::Remove(shmName);
  }
}

// Two windows attached to the service while 20 changes are applied through the session, half
// of them while a writer holds the events log: neither window's event list ever goes blank,
// and each shows the log's lines again once it can be read.
TEST_F(MainWindowTest, TheEventListNeverEmptiesWhileChangesAreApplied) {
  WriteConfig({"10.0.0.1"}, 0, [](ClientConfig& cfg) { cfg.options.nPort = 1; });
  {
    // The lines are written before the service starts, so both windows have something to show from
    // the beginning.
    CEventLog log(dir.Path());
    CUPSConfig ups;
    ups.dwId = 1;
    ups.sAddress = "10.0.0.1";
    for (int code : {5, 1, 0}) ASSERT_TRUE(log.WriteEvent(ups, 9, code));
  }
  MonitorSettings s = test::TestMonitorSettings(dir.Path(), shmName);
  s.sessionSocket = dir.File("trvxc.session");
  s.classifyPeer = [](const PeerCredentials&) { return session::Role::kOwner; };
  s.configLockWait = std::chrono::milliseconds(0);
  test::RecordingView serviceView;
  CMonitorController service(serviceView, clock, shutdown, registry, s);
  ASSERT_TRUE(service.OnInitDialog());

  struct Window {
    std::unique_ptr<WindowedView> view;
    std::unique_ptr<FrontEnd> frontEnd;
    std::shared_ptr<void> shown;
    // Gives null when the list is not of the expected class; the setup loop checks that before the
    // counts are used.
    const CColorListBox* Events() const {
      return dynamic_cast<const CColorListBox*>(view->Window()->MonitoredEventList());
    }
  };
  std::array<Window, 2> windows;
  for (Window& w : windows) {
    w.view = std::make_unique<WindowedView>(false);
    FrontEndSettings settings;
    settings.paths = {s.sessionSocket};
    settings.logFolder = dir.Path();
    w.frontEnd = std::make_unique<FrontEnd>(*w.view, clock, settings, 0);
    std::string reason;
    ASSERT_EQ(w.frontEnd->Attach(reason), FrontEnd::AttachResult::kAttached) << reason;
    w.shown = w.view->OpenWindow(*w.frontEnd);
    w.frontEnd->Start();
    ASSERT_NE(w.Events(), nullptr);
  }
  std::vector<EventLogRow> lines;
  // The count to hold is read from the log itself, because the service may have added lines of its
  // own to the three written above.
  service.EventLog().LoadInto(lines, 1);
  ASSERT_GE(lines.size(), 3u);
  for (const Window& w : windows) ASSERT_EQ(w.Events()->Count(), static_cast<int>(lines.size()));

  // Keeps the lowest count seen in either window. A list that went blank for a moment lowers it
  // for good, even if it is full again afterwards.
  int fewest = static_cast<int>(lines.size());
  for (int change = 1; change <= 20; ++change) {
    SCOPED_TRACE("change " + std::to_string(change));
    // A writer's lock, as the service holds it for the moment it appends a line.
    const int writer =
        change % 2 == 0 ? ::open(service.EventLog().LogPath().c_str(), O_RDONLY) : -1;
    // flock locks held through separate opens of a file conflict even within one process, so this
    // lock also holds off readers in the service and windows created here.
    if (writer >= 0) ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    const uint64_t before = windows[1].frontEnd->Revision();
    // Odd changes come from the second window, even ones from the first. The even ones are also
    // those made while the log is locked.
    Window& from = windows[static_cast<size_t>(change % 2)];
    // Writing the change's own number makes each one a real change, and lets the check below tell
    // it from the previous one.
    from.frontEnd->Config().aUps[0]->aEvents[EVENT_AVR_MODE].nFirstWarn =
        static_cast<uint32_t>(change);
    ASSERT_TRUE(from.frontEnd->EntrySettingsChanged());
    QElapsedTimer t;
    t.start();
    // Both windows have to move past the old revision, including the one that did not send the
    // change.
    while (windows[0].frontEnd->Revision() <= before || windows[1].frontEnd->Revision() <= before) {
      ASSERT_LT(t.elapsed(), 10000) << "the change never reached both windows ";
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      // Looks after each short turn of the event loop, since a list emptied and refilled between
      // two changes would otherwise go unseen.
      for (const Window& w : windows) fewest = std::min(fewest, w.Events()->Count());
    }
    test::Settle(20);
    for (const Window& w : windows) fewest = std::min(fewest, w.Events()->Count());
    // Closing the descriptor releases the lock, so the next change runs against a readable log.
    if (writer >= 0) ::close(writer);
    EXPECT_EQ(service.Config().aUps[0]->aEvents[EVENT_AVR_MODE].nFirstWarn,
              static_cast<uint32_t>(change));
  }
  EXPECT_EQ(fewest, static_cast<int>(lines.size())) << "an event list went blank";
  for (const Window& w : windows) {
    EXPECT_EQ(w.Events()->Count(), static_cast<int>(lines.size()));
    w.view->Window()->close();
  }
}

}  // namespace
}  // namespace trvx::ui
