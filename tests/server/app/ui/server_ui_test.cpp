// The tray menu and the two dialogs, driven on the offscreen platform.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

#include "common/codepage.h"
#include "common/shared_memory.h"
#include "server/app/server_config.h"
#include "server/app/server_dlg.h"
#include "server/app/ui/server_config_dlg.h"
#include "server/app/ui/server_icons.h"
#include "server/app/ui/simulation_dlg.h"
#include "server/app/ui/tray_server_view.h"
#include "tests/server/app/server_test_support.h"

namespace trvx::ui {
namespace {

void EnsureApp() {
  static int argc = 1;
  static char name[] = "server_ui_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) {
    auto* app = new QApplication(argc, argv);
    // Tests open and close dialogs one after another; without this, closing the last window would
    // ask the application to quit.
    app->setQuitOnLastWindowClosed(false);
  }
}

// The string table holds code page 1250 while Qt expects UTF-8: "ł" is the byte B3 in the table
// and C5 82 after the conversion.
QString Text(uint32_t id) { return QString::fromStdString(Cp1250ToUtf8(LoadStr(id))); }

// Clicks `button` of the next message box as soon as it is up; remembers its text.
void AnswerNextMessageBox(QMessageBox::StandardButton button, QString* text = nullptr) {
  // Call this before the action that opens the box: the box blocks its caller, and only its own
  // event loop lets the timer fire. Use one call per expected box, because a timer that finds none
  // keeps polling and would click a later one. `text` must stay valid until then.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, button, text] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box != nullptr && box->isVisible()) {
        if (text != nullptr) *text = box->text();
        // The click may close and destroy the box, so its text has been copied by now.
        box->button(button)->click();
        timer->stop();
        // The timer is still inside its own signal here, so it must not be deleted directly.
        timer->deleteLater();
        return;
      }
    }
  });
  timer->start(10);
}

TEST(ServerIcons, EveryStateHasItsOwnPicture) {
  EnsureApp();
  std::vector<int> ids = {128, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141};
  std::vector<QImage> images;
  for (int id : ids) {
    QImage img = ServerPixmap(id, 32).toImage();
    ASSERT_FALSE(img.isNull()) << id;
    images.push_back(img);
  }
  // Compares each pair once: 13 pictures make 13 * 12 / 2 = 78 comparisons.
  for (size_t i = 0; i < images.size(); ++i) {
    for (size_t j = i + 1; j < images.size(); ++j) {
      EXPECT_NE(images[i], images[j]) << ids[i] << " and " << ids[j] << " look alike";
    }
  }
}

class ConfigDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    test::LoadPolishTexts();
  }
};

TEST_F(ConfigDialogTest, ChoosingCom10StoresTen) {
  CServerConfigDlg dlg(3, "Hall", 1, {"COM3", "COM10", "COM1"});
  auto* port = dlg.findChild<QComboBox*>("portComboBox");
  ASSERT_NE(port, nullptr);
  // Three ports plus the entry at index 0, which stands for port 0.
  ASSERT_EQ(port->count(), 4);
  EXPECT_EQ(port->itemText(0), Text(57378));
  EXPECT_EQ(port->currentText(), "COM3");
  EXPECT_EQ(dlg.findChild<QComboBox*>("languageComboBox")->currentIndex(), 1);
  port->setCurrentIndex(port->findText("COM10"));
  dlg.show();
  QTest::mouseClick(dlg.findChild<QPushButton*>("applyPushButton"), Qt::LeftButton);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // With only four entries, 10 cannot be a list index; it has to come from the name "COM10".
  EXPECT_EQ(dlg.PortNumber(), 10u);
  EXPECT_EQ(dlg.Location(), "Hall");
  EXPECT_EQ(dlg.Language(), 1u);
}

TEST_F(ConfigDialogTest, LongLocationIsCutTo32AndTypingStopsThere) {
  // Each of the first three values is out of bounds: port 7 is not in the list, the location has
  // 40 characters and 9 is no known language. The dialog falls back to COM1, the first 32
  // characters and language entry 0.
  CServerConfigDlg dlg(7, std::string(40, 'a'), 9, {"COM1", "COM3"});
  auto* location = dlg.findChild<QLineEdit*>("locationLineEdit");
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->text(), QString(32, 'a'));
  EXPECT_EQ(dlg.findChild<QComboBox*>("portComboBox")->currentText(), "COM1");  // 7 is gone
  EXPECT_EQ(dlg.findChild<QComboBox*>("languageComboBox")->currentIndex(), 0);
  // Emptied first, so that the next check measures the limit on typing and not the cut made by the
  // constructor. Of the 40 keys the last eight have no effect.
  location->clear();
  dlg.show();
  QTest::keyClicks(location, QString(40, 'b'));
  EXPECT_EQ(location->text().size(), 32);
  dlg.findChild<QComboBox*>("portComboBox")->setCurrentIndex(0);
  QTest::mouseClick(dlg.findChild<QPushButton*>("applyPushButton"), Qt::LeftButton);
  EXPECT_EQ(dlg.PortNumber(), 0u);
  EXPECT_EQ(dlg.Location(), std::string(32, 'b'));
}

TEST_F(ConfigDialogTest, ALocationWithALineBreakIsRefusedAndFocused) {
  CServerConfigDlg dlg(3, "Hall", 0, {"COM3"});
  auto* location = dlg.findChild<QLineEdit*>("locationLineEdit");
  location->setText(QString::fromUtf8("Hala \xC5\x82\nups.state: Normal"));
  dlg.show();
  // Focus is moved away from the location, so finding it there later proves that the refusal put
  // it back.
  dlg.findChild<QComboBox*>("portComboBox")->setFocus();
  QString shown;
  // Queued before the click because the click does not return until the message box is closed; the
  // lambda runs in the event loop of the box.
  QTimer::singleShot(0, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->text();
      box->accept();
    }
  });
  QTest::mouseClick(dlg.findChild<QPushButton*>("applyPushButton"), Qt::LeftButton);
  EXPECT_EQ(shown, Text(57620));
  EXPECT_FALSE(dlg.isHidden());
  // A refused Apply stores nothing, so the getter still gives the value from the constructor.
  EXPECT_EQ(dlg.Location(), "Hall");
  EXPECT_EQ(dlg.focusWidget(), location);
  location->setText(QString::fromUtf8("Hala \xC5\x82\xC3\xB3\x64\xC5\xBA"));  // "Hala łódź"
  QTest::mouseClick(dlg.findChild<QPushButton*>("applyPushButton"), Qt::LeftButton);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // In code page 1250 "ł" is B3, "ó" is F3 and "ź" is 9F. The literal is split because "d" is a
  // hex digit and would otherwise be read as part of the escape before it.
  EXPECT_EQ(dlg.Location(),
            "Hala \xB3\xF3"
            "d\x9F");
}

TEST_F(ConfigDialogTest, CancelKeepsTheValues) {
  CServerConfigDlg dlg(2, "x", 0, {});
  auto* port = dlg.findChild<QComboBox*>("portComboBox");
  EXPECT_EQ(port->count(), 3);  // no ports in the map: COM1 and COM2
  EXPECT_EQ(port->currentText(), "COM2");
  port->setCurrentIndex(0);
  dlg.show();
  QTest::mouseClick(dlg.findChild<QPushButton*>("cancelPushButton"), Qt::LeftButton);
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  // The combo box was moved to entry 0, yet the getter still gives 2: changes in the widgets count
  // only once Apply has accepted them.
  EXPECT_EQ(dlg.PortNumber(), 2u);
}

// A server core in simulation mode behind the tray view.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    test::LoadPolishTexts();
    ASSERT_TRUE(dir_.isValid());
    shm_ = test::UniqueShmName();
  }
  // The server holds a reference to the view and must go first. The shared memory name is removed
  // once the server no longer uses it.
  void TearDown() override {
    server_.reset();
    view_.reset();
    CSharedMemory::Remove(shm_);
  }
  // The view is built before the server, which takes it by reference, and learns of the server
  // only after Init has succeeded. The timer stays off, so time passes only when a test calls Tick
  // and tick counts are exact.
  void Start(uint32_t port) {
    ServerConfig c;
    c.nPort = port;
    config_ = dir_.filePath("TrvxS.cfg").toStdString();
    ASSERT_TRUE(SaveServerConfig(config_, c));
    ServerOptions o;
    o.serverPort = 0;
    o.bindAddress = QHostAddress(QHostAddress::LocalHost);
    o.sharedMemoryName = shm_;
    o.configPath = config_;
    o.registryPath = dir_.filePath("registry").toStdString();
    o.runTimer = false;
    o.link.timeoutPercent = 5;
    view_ = std::make_unique<TrayServerView>();
    view_->SetRegistryPath(o.registryPath);
    server_ = std::make_unique<CServerDlg>(*view_, 0, o);
    ASSERT_TRUE(server_->Init());
    view_->Attach(server_.get());
  }
  // Finds the menu item by its object name and returns null when there is none, so renaming an
  // action breaks these tests.
  QAction* Action(const char* name) { return view_->Menu()->findChild<QAction*>(name); }

  QTemporaryDir dir_;
  std::string shm_, config_;
  std::unique_ptr<TrayServerView> view_;
  std::unique_ptr<CServerDlg> server_;
};

TEST_F(TrayTest, SimulationModeShowsSimulatedNormalAndEnablesItsMenuItem) {
  Start(kSimulationPort);
  EXPECT_EQ(view_->Tray()->toolTip(), Text(57379));
  ASSERT_NE(Action("simulationAction"), nullptr);
  EXPECT_TRUE(Action("simulationAction")->isEnabled());
  EXPECT_EQ(Action("simulationAction")->text(), Text(32776));
}

TEST_F(TrayTest, WithARealPortTheSimulationItemIsGreyed) {
  Start(42);
  EXPECT_FALSE(Action("simulationAction")->isEnabled());
  EXPECT_EQ(view_->Tray()->toolTip(), Text(57359));
  // Triggered from code, to show that a greyed item opens no dialog even then.
  Action("simulationAction")->trigger();
  EXPECT_EQ(view_->SimulationDialog(), nullptr);
}

TEST_F(TrayTest, SimulationDialogAppliesAndStaysOpen) {
  Start(kSimulationPort);
  Action("simulationAction")->trigger();
  CSimulationDlg* dlg = view_->SimulationDialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_TRUE(dlg->findChild<QRadioButton*>("mainsPresentRadioButton")->isChecked());
  // Mains failure together with a discharged battery makes the state battery low; the tray and the
  // server must both show it as soon as Apply is clicked.
  dlg->findChild<QRadioButton*>("mainsFailureRadioButton")->setChecked(true);
  dlg->findChild<QCheckBox*>("batteryDischargedCheckBox")->setChecked(true);
  QTest::mouseClick(dlg->findChild<QPushButton*>("applyPushButton"), Qt::LeftButton);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(view_->Tray()->toolTip(), Text(57381));  // simulated battery low
  EXPECT_EQ(server_->TrayState(), kStateBatteryLow);

  // The two earlier choices stay checked, so this shows that lost communication takes precedence
  // over battery low in the tray tip.
  dlg->findChild<QCheckBox*>("noCommunicationCheckBox")->setChecked(true);
  QTest::mouseClick(dlg->findChild<QPushButton*>("applyPushButton"), Qt::LeftButton);
  EXPECT_EQ(view_->Tray()->toolTip(), Text(57383));
  EXPECT_EQ(server_->Shared().Snapshot().bCommOK, 0u);

  // Choosing the item again brings the same dialog forward.
  Action("simulationAction")->trigger();
  EXPECT_EQ(view_->SimulationDialog(), dlg);
}

TEST_F(TrayTest, SimulatedSwitchOffDisablesTheDialogUntilReleased) {
  Start(kSimulationPort);
  Action("simulationAction")->trigger();
  CSimulationDlg* dlg = view_->SimulationDialog();
  ASSERT_NE(dlg, nullptr);
  auto* apply = dlg->findChild<QPushButton*>("applyPushButton");
  server_->Shared().SetSwitchOffPending(true);
  // Runs ticks 1 to 59, one short of the switch-off, to pin down the exact tick at which the
  // controls are disabled.
  for (int tick = 1; tick < 60; ++tick) server_->Tick();
  EXPECT_TRUE(apply->isEnabled());
  server_->Tick();  // 60th: off
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_FALSE(dlg->findChild<QCheckBox*>("noCommunicationCheckBox")->isEnabled());
  EXPECT_EQ(view_->Tray()->toolTip(), Text(57382));
  // A dialog opened now shows the state from before the switch-off, disabled.
  dlg->reject();
  QApplication::processEvents();
  Action("simulationAction")->trigger();
  // Fetched again because the rejected dialog may be gone and the old pointer must not be used.
  dlg = view_->SimulationDialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_TRUE(dlg->findChild<QRadioButton*>("mainsPresentRadioButton")->isChecked());
  EXPECT_FALSE(dlg->findChild<QPushButton*>("applyPushButton")->isEnabled());
  // Nine more ticks, 61 to 69. After the 69th the simulated UPS is back to normal and the dialog
  // that was opened disabled becomes usable without being reopened.
  for (int tick = 61; tick <= 69; ++tick) server_->Tick();
  EXPECT_TRUE(dlg->findChild<QPushButton*>("applyPushButton")->isEnabled());
  EXPECT_EQ(view_->Tray()->toolTip(), Text(57379));
}

TEST_F(TrayTest, ChangeConfigurationSavesAndAnnouncesTheRestart) {
  Start(kSimulationPort);
  Action("configurationAction")->trigger();
  CServerConfigDlg* dlg = view_->ConfigurationDialog();
  ASSERT_NE(dlg, nullptr);
  // Index 0 is the simulation entry, so index 1 is the first COM port. That is why the saved port
  // only has to differ from 0 below.
  dlg->findChild<QComboBox*>("portComboBox")->setCurrentIndex(1);
  dlg->findChild<QLineEdit*>("locationLineEdit")->setText("Rack 2");
  dlg->findChild<QComboBox*>("languageComboBox")->setCurrentIndex(1);
  QString shown;
  // Set up before the click, since Apply opens the restart message and waits for its answer.
  AnswerNextMessageBox(QMessageBox::Ok, &shown);
  QTest::mouseClick(dlg->findChild<QPushButton*>("applyPushButton"), Qt::LeftButton);
  EXPECT_EQ(shown, Text(57348));
  ServerConfig saved;
  ASSERT_TRUE(LoadServerConfigFile(config_, saved));
  EXPECT_NE(saved.nPort, 0u);
  EXPECT_EQ(saved.sLocation, "Rack 2");
  EXPECT_EQ(saved.dwLanguage, 1u);
  // Nothing else changes before a restart.
  EXPECT_TRUE(server_->SimulationMode());
}

TEST_F(TrayTest, StopAsksFirst) {
  Start(kSimulationPort);
  Action("simulationAction")->trigger();
  QString asked;
  AnswerNextMessageBox(QMessageBox::No, &asked);
  Action("stopAction")->trigger();
  EXPECT_EQ(asked, Text(57349));
  EXPECT_FALSE(server_->IsEnded());

  // A QPointer turns null when the dialog is deleted, so the check after the stop may look at it
  // whether the dialog was destroyed or only hidden.
  QPointer<CSimulationDlg> sim = view_->SimulationDialog();
  AnswerNextMessageBox(QMessageBox::Yes);
  Action("stopAction")->trigger();
  EXPECT_TRUE(server_->IsEnded());
  // Lets closing work that is still queued run before the windows are checked.
  QApplication::processEvents();
  EXPECT_TRUE(sim.isNull() || !sim->isVisible());
  EXPECT_FALSE(view_->Tray()->isVisible());
}

}  // namespace
}  // namespace trvx::ui
