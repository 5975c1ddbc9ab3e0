// The client's windows in a desktop session, attached to the protecting service: a simulated
// UPS behind TrvxS, the headless TrvxC as the service, the real TrvxC program started as a
// desktop session starts it (offscreen platform, what it shows written to a file), and a
// second front-end in this process whose devices dialog the test drives.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client/core/frontend.h"
#include "client/core/session_protocol.h"
#include "client/core/ui/main_dlg.h"
#include "client/core/ui/windowed_view.h"
#include "client/display/ui/ups_list_ctrl.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "tests/e2e/e2e_fixture.h"

namespace trvx::e2e {
namespace {

void EnsureApp() {
  static int argc = 1;
  static char name[] = "client_frontend_e2e_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) {
    auto* app = new QApplication(argc, argv);
    app->setQuitOnLastWindowClosed(false);
  }
}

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

// The lines of the front-end program's state file, by name.
std::multimap<std::string, std::string> Shown(const std::string& path) {
  std::multimap<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

std::string One(const std::multimap<std::string, std::string>& shown, const std::string& name) {
  auto it = shown.find(name);
  return it == shown.end() ? std::string() : it->second;
}

std::string Dump(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using FrontEndEndToEndTest = EndToEndTest;

TEST_F(FrontEndEndToEndTest, TheDesktopWindowShowsTheServiceChangesItAndSurvivesItsRestart) {
  EnsureApp();
  ASSERT_TRUE(Strings().LoadModuleFile(platform::ExecutableDir() + "/TrvxC__.en"));
  ClientSettings settings;
  settings.firstWarn = 2;
  settings.warnPeriod = 3;
  ASSERT_NO_FATAL_FAILURE(StartAll(settings));

  // The program a desktop session's autostart entry runs.
  const std::string state = install.Dir() + "/frontend.state";
  Child frontEnd;
  ASSERT_TRUE(frontEnd.Start({TrvxCPath(), "-foreground"}, install.DesktopEnvironment(state), "/",
                             install.Dir() + "/frontend.out", install.Dir() + "/frontend.err"));
  auto upsLines = [&] {
    const auto shown = Shown(state);
    std::vector<std::string> rows;
    for (auto [it, end] = shown.equal_range("ups"); it != end; ++it) rows.push_back(it->second);
    return rows;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto rows = upsLines();
        return rows.size() == 1 && rows[0].find("Normal") != std::string::npos;
      },
      Deadline(seconds(30))))
      << Dump(state) << frontEnd.Errors();
  EXPECT_EQ(upsLines()[0], "Server room | 127.0.0.1 | Normal");
  EXPECT_EQ(One(Shown(state), "lost"), "0");
  EXPECT_EQ(One(Shown(state), "trayAlarm"), "0");

  // A mains failure: the list says so and the service's warning opens in the session.
  ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto rows = upsLines();
        return !rows.empty() && rows[0].find("On battery") != std::string::npos &&
               One(Shown(state), "warning").find("Mains failure") != std::string::npos;
      },
      Deadline(seconds(30))))
      << Dump(state);
  EXPECT_EQ(One(Shown(state), "trayAlarm"), "1");

  // A second window, in this process: a UPS added in its devices dialog is saved by the
  // service and shown by the other window as well.
  ui::WindowedView view(false);
  FrontEndSettings feSettings;
  feSettings.paths = {install.Dir() + "/run/tarvex/trvxc.session"};
  feSettings.reconnect = std::chrono::milliseconds(300);
  FrontEnd inProcess(view, platform::DefaultClock(), feSettings, 1);
  std::string reason;
  ASSERT_EQ(inProcess.Attach(reason), FrontEnd::AttachResult::kAttached) << reason;
  std::shared_ptr<void> window = view.OpenWindow(inProcess);
  inProcess.SetBusy([] { return QApplication::activeModalWidget() != nullptr; });
  inProcess.Start();
  ASSERT_TRUE(inProcess.CanChange());
  ASSERT_TRUE(view.Window()->Action(32782)->isEnabled());
  bool applied = false;
  QTimer::singleShot(200, [&] {
    auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    ASSERT_EQ(dlg->objectName(), "upsDevicesDialog");
    dlg->findChild<QLineEdit*>("addressEdit")->setText("10.9.8.7");
    dlg->findChild<QPushButton*>("addButton")->click();
    dlg->findChild<QPushButton*>("applyButton")->click();
    applied = true;
  });
  view.Window()->Action(32782)->trigger();
  ASSERT_TRUE(applied);
  ClientConfig saved;
  ASSERT_TRUE(RunUntil(
      [&] {
        saved = ClientConfig();
        return ReadConfigBytes(Dump(install.Dir() + "/client/TrvxC.cfg"), saved) &&
               saved.aUps.size() == 2;
      },
      Deadline(seconds(10))));
  EXPECT_EQ(saved.aUps[1]->sAddress, "10.9.8.7");
  EXPECT_EQ(view.Window()->UpsList()->RowCount(), 2);
  ASSERT_TRUE(WaitFor([&] { return upsLines().size() == 2; }, Deadline(seconds(10))))
      << Dump(state);

  // The service stops: both windows say it cannot be reached, with the alarm picture.
  install.Client().Stop();
  ASSERT_TRUE(WaitFor([&] { return One(Shown(state), "lost") == "1"; }, Deadline(seconds(15))))
      << Dump(state);
  const auto lost = Shown(state);
  EXPECT_EQ(One(lost, "lostText"),
            "The Tarvex Client 3.0 service cannot be reached. Trying again every few seconds. "
            "This computer is not protected until the service runs again.");
  EXPECT_EQ(One(lost, "trayAlarm"), "1");
  EXPECT_EQ(One(lost, "devicesEnabled"), "0");
  ASSERT_TRUE(RunUntil([&] { return inProcess.Lost(); }, Deadline(seconds(10))));
  EXPECT_FALSE(view.Window()->ServiceLostLabel()->isHidden());

  // It starts again (and binds the client port: no front-end holds it): both reconnect and
  // show its fresh state.
  ASSERT_TRUE(install.StartClient());
  ASSERT_TRUE(WaitFor([&] { return One(Shown(state), "lost") == "0"; }, Deadline(seconds(60))))
      << Dump(state) << install.Transcript();
  EXPECT_EQ(One(Shown(state), "lostText"), "");
  EXPECT_EQ(upsLines().size(), 2u);
  ASSERT_TRUE(RunUntil([&] { return !inProcess.Lost(); }, Deadline(seconds(10))));
  EXPECT_TRUE(view.Window()->ServiceLostLabel()->isHidden());
  ASSERT_TRUE(
      WaitFor([&] { return install.WaitForEvent(5, 2, milliseconds(0)); }, Deadline(seconds(30))))
      << "the service did not start monitoring again";

  frontEnd.Stop();
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(frontEnd.Errors().find(report), std::string::npos) << frontEnd.Errors();
  }
  window.reset();
}

// The front-end's environment with the service's unit in a folder of the test's own, or none.
std::vector<std::string> WithUnitFolder(std::vector<std::string> env, const std::string& folder) {
  std::erase_if(env, [](const std::string& v) { return v.rfind("TRVX_UNIT_DIR=", 0) == 0; });
  env.push_back("TRVX_UNIT_DIR=" + folder);
  return env;
}

TEST_F(FrontEndEndToEndTest, AMemberLoggingInBeforeTheServiceSeesItLostThenShown) {
  EnsureApp();
  ClientSettings settings;
  ASSERT_NO_FATAL_FAILURE(StartServerSide(settings));
  // The service is installed (its unit exists) but not running yet, as at an early login.
  const std::string units = install.Dir() + "/units";
  ASSERT_EQ(::mkdir(units.c_str(), 0755), 0);
  ASSERT_TRUE(platform::WriteFileAtomic(
      units + "/tarvex-client-3.0-nt.service",
      "# Tarvex-Service-Name: Tarvex Client 3.0 NT\n[Service]\nExecStart=/bin/true\n"));
  const std::string state = install.Dir() + "/frontend.state";
  Child frontEnd;
  ASSERT_TRUE(frontEnd.Start({TrvxCPath(), "-foreground", "-autostart"},
                             WithUnitFolder(install.DesktopEnvironment(state), units), "/",
                             install.Dir() + "/frontend.out", install.Dir() + "/frontend.err"));
  // Never a monitor of its own (it would fail on the service's configuration): the window
  // and tray say the service is lost and what that means.
  ASSERT_TRUE(WaitFor([&] { return One(Shown(state), "lost") == "1"; }, Deadline(seconds(30))))
      << Dump(state) << frontEnd.Errors();
  EXPECT_NE(One(Shown(state), "lostText").find("not protected"), std::string::npos);
  EXPECT_EQ(One(Shown(state), "trayAlarm"), "1");
  EXPECT_EQ(One(Shown(state), "devicesEnabled"), "0");
  EXPECT_TRUE(frontEnd.Running());

  // The service starts: the window finds it on its own.
  ASSERT_TRUE(install.StartClient());
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto shown = Shown(state);
        return One(shown, "lost") == "0" && shown.count("ups") == 1;
      },
      Deadline(seconds(60))))
      << Dump(state) << frontEnd.Errors();
  frontEnd.Stop();
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(frontEnd.Errors().find(report), std::string::npos) << frontEnd.Errors();
  }
}

TEST_F(FrontEndEndToEndTest, TheAutostartEntryEndsQuietlyWhereNoServiceIsInstalled) {
  const std::string state = install.Dir() + "/frontend.state";
  const std::string units = install.Dir() + "/no-units";
  Child frontEnd;
  ASSERT_TRUE(frontEnd.Start({TrvxCPath(), "-foreground", "-autostart"},
                             WithUnitFolder(install.DesktopEnvironment(state), units), "/",
                             install.Dir() + "/frontend.out", install.Dir() + "/frontend.err"));
  ASSERT_TRUE(frontEnd.WaitExit(seconds(30))) << frontEnd.Errors();
  EXPECT_EQ(frontEnd.ExitCode(), 0);
  EXPECT_NE(frontEnd.Errors().find("started by the session's autostart, it ends"),
            std::string::npos)
      << frontEnd.Errors();
  EXPECT_FALSE(platform::FileExists(state));  // no window was ever shown
}

// A session socket whose service turns every session away, as a service whose slots are
// taken does: the Refused frame, then the connection stays open, as the service's does
// until the peer has read it.
class RefusingService {
 public:
  explicit RefusingService(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        const std::string refused = session::EncodeRefused("too many sessions");
        EXPECT_EQ(::write(peer, refused.data(), refused.size()),
                  static_cast<ssize_t>(refused.size()));
        peers_.push_back(peer);
        ++refusals_;
      }
    });
  }
  ~RefusingService() {
    stop_ = true;
    thread_.join();
    for (int p : peers_) ::close(p);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int Refusals() const { return refusals_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> refusals_{0};
  std::vector<int> peers_;
  std::thread thread_;
};

// A window the service turned away says why and waits for the person; the end of the
// desktop session (SIGTERM) or Ctrl-C (SIGINT) ends it all the same.
TEST_F(FrontEndEndToEndTest, AWindowTheServiceRefusedEndsOnSigtermAndSigint) {
  ClientSettings settings;
  std::string error;
  ASSERT_TRUE(install.Create(settings, error)) << error;
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    const std::string socket = install.Dir() + "/refusing.session";
    RefusingService service(socket);
    std::vector<std::string> env = install.DesktopEnvironment(install.Dir() + "/frontend.state");
    std::erase_if(env,
                  [](const std::string& v) { return v.rfind("TRVX_SESSION_SOCKET=", 0) == 0; });
    env.push_back("TRVX_SESSION_SOCKET=" + socket);
    Child frontEnd;
    ASSERT_TRUE(frontEnd.Start({TrvxCPath(), "-foreground"}, env, "/",
                               install.Dir() + "/frontend.out", install.Dir() + "/frontend.err"));
    QElapsedTimer waited;
    waited.start();
    while (service.Refusals() == 0 && waited.elapsed() < Deadline(seconds(30)).count()) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_GT(service.Refusals(), 0) << frontEnd.Errors();
    // The refusal is on the screen, waiting for a person.
    std::this_thread::sleep_for(milliseconds(1500));
    ASSERT_TRUE(frontEnd.Running()) << frontEnd.Errors();
    ASSERT_EQ(::kill(frontEnd.Pid(), signal), 0);
    EXPECT_TRUE(frontEnd.WaitExit(seconds(10))) << "still running after the signal";
    EXPECT_EQ(frontEnd.ExitCode(), 0) << frontEnd.Errors();
  }
}

}  // namespace
}  // namespace trvx::e2e
