// The windowed client end to end: a simulated UPS behind TrvxS on the protocol's ports, and
// the client's controller with its main window on the offscreen platform in this process.
// The mains fail and return; the window's status, readouts, UPS list and events list follow,
// and the events log holds what the headless client writes for the same story.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include "client/core/monitor_controller.h"
#include "client/core/ui/main_dlg.h"
#include "client/core/ui/windowed_view.h"
#include "client/display/ui/color_label.h"
#include "client/display/ui/color_list_box.h"
#include "client/display/ui/readouts_view.h"
#include "client/display/ui/ups_list_ctrl.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/registry_store.h"
#include "tests/client/core/engine_test_util.h"
#include "tests/e2e/e2e_fixture.h"

namespace trvx::e2e {
namespace {

void EnsureApp() {
  static int argc = 1;
  static char name[] = "client_windowed_e2e_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) {
    auto* app = new QApplication(argc, argv);
    app->setQuitOnLastWindowClosed(false);
  }
}

// Runs the event loop (the client's timer and socket) until `done` or the deadline.
bool RunUntil(const std::function<bool()>& done, milliseconds limit) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(5);
  }
  return true;
}

using WindowedClientTest = EndToEndTest;

TEST_F(WindowedClientTest, WindowFollowsAMainsFailureAndTheLogMatchesTheHeadlessClient) {
  EnsureApp();
  ASSERT_TRUE(Strings().LoadModuleFile(platform::ExecutableDir() + "/TrvxC__.en"));
  ClientSettings settings;
  settings.shutdownDelay = 600;
  ASSERT_NO_FATAL_FAILURE(StartServerSide(settings));

  platform::RegistryStore registry(install.Dir() + "/registry");
  test::RecordingShutdown shutdown;
  MonitorSettings ms;
  ms.folder = install.Dir() + "/client";
  ms.changeDirectory = false;
  ui::WindowedView view(false);
  CMonitorController controller(view, platform::DefaultClock(), shutdown, registry, ms);
  std::shared_ptr<void> window = view.OpenWindow(controller);
  ui::CMainDlg& win = *view.Window();
  ASSERT_TRUE(controller.OnInitDialog());
  EXPECT_TRUE(win.isVisible());  // no tray on the offscreen platform

  auto status = [&] { return win.StatusLabel()->text().toStdString(); };
  ASSERT_TRUE(RunUntil([&] { return status() == "Normal"; }, Deadline(seconds(30))))
      << "status: " << status();
  EXPECT_EQ(win.UpsList()->RowState(0), STATE_NORMAL);
  EXPECT_EQ(win.UpsList()->CellText(0, 0).toStdString(), "Server room");
  const QString inputBefore = win.Readouts()->ValueLabel(2)->text();

  ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
  ASSERT_TRUE(RunUntil([&] { return status() == "On battery"; }, Deadline(seconds(15))))
      << "status: " << status();
  EXPECT_EQ(win.UpsList()->RowState(0), STATE_ON_BATTERY);
  EXPECT_TRUE(controller.Alarm());
  EXPECT_TRUE(RunUntil([&] { return win.Events()->Count() >= 2; }, Deadline(seconds(5))));
  EXPECT_NE(win.Events()->Text(0).toStdString().find("Mains failure"), std::string::npos)
      << win.Events()->Text(0).toStdString();

  ASSERT_NO_FATAL_FAILURE(Ups("mains return"));
  ASSERT_TRUE(RunUntil([&] { return status() == "Normal"; }, Deadline(seconds(15))))
      << "status: " << status();
  EXPECT_FALSE(controller.Alarm());
  EXPECT_FALSE(win.Readouts()->ValueLabel(2)->text().isEmpty()) << inputBefore.toStdString();

  controller.OnServiceStop();
  controller.OnDestroy();
  // What the headless client logs for the same story (see the power story test).
  EXPECT_EQ(install.EventCodes(), (std::vector<int>{5, 1, 0, 6}));
  EXPECT_TRUE(shutdown.calls.empty());
}

}  // namespace
}  // namespace trvx::e2e
