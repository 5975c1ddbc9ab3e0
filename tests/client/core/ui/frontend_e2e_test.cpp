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
#include "client/events/warning_text.h"
#include "common/codepage.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "resources/catalogues.h"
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

// A desktop of the test's own: an X server on a display it picks itself, a session bus on a
// socket in the installation, and on that bus a notification service and tray watcher that
// write down every notification (tests/client/core/ui/fake_desktop_bus.cpp). Nothing of the
// machine's own display or bus is used.
class Desktop {
 public:
  bool Start(const std::string& dir, std::string& error) {
    dir_ = dir;
    if (!platform::FileExists("/usr/bin/Xvfb") || !platform::FileExists("/usr/bin/dbus-daemon")) {
      error = "Xvfb and dbus-daemon are needed (scripts/bootstrap installs them)";
      return false;
    }
    if (!x_.Start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten",
                   "tcp", "-noreset"},
                  {}, "/", dir + "/xvfb.out", dir + "/xvfb.err") ||
        !WaitFor([&] { return !Line(Dump(dir + "/xvfb.out")).empty(); }, Deadline(seconds(30)))) {
      error = "Xvfb did not start: " + x_.Errors();
      return false;
    }
    display_ = ":" + Line(Dump(dir + "/xvfb.out"));
    const std::string socket = dir + "/desktop-bus";
    if (!platform::WriteFileAtomic(
            dir + "/desktop-bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" +
                socket +
                "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n") ||
        !bus_.Start({"/usr/bin/dbus-daemon", "--config-file=" + dir + "/desktop-bus.conf",
                     "--nofork", "--print-address=1"},
                    {}, "/", dir + "/desktop-bus.out", dir + "/desktop-bus.err") ||
        !WaitFor([&] { return !Dump(dir + "/desktop-bus.out").empty(); }, Deadline(seconds(30)))) {
      error = "dbus-daemon did not start: " + bus_.Errors();
      return false;
    }
    address_ = "unix:path=" + socket;
    if (!services_.Start({TRVX_DESKTOP_BUS, dir + "/notifications"},
                         {"DBUS_SESSION_BUS_ADDRESS=" + address_}, "/",
                         dir + "/desktop-services.out", dir + "/desktop-services.err") ||
        !WaitFor([&] { return Dump(dir + "/desktop-services.out") == "ready\n"; },
                 Deadline(seconds(30)))) {
      error = "the notification service did not start: " + services_.Errors();
      return false;
    }
    return true;
  }
  // A desktop session's environment on this display and bus.
  std::vector<std::string> Session(std::vector<std::string> env) const {
    std::erase_if(env, [](const std::string& v) {
      return v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
             v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 ||
             v.rfind("XDG_CURRENT_DESKTOP=", 0) == 0;
    });
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("DISPLAY=" + display_);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    return env;
  }
  // Every notification so far, as "summary<TAB>body".
  std::vector<std::string> Notifications() const {
    std::vector<std::string> out;
    std::istringstream in(Dump(dir_ + "/notifications"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string Transcript() const {
    return "Xvfb:\n" + x_.Errors() + "\ndbus-daemon:\n" + bus_.Errors() +
           "\nnotification service:\n" + services_.Errors();
  }

 private:
  static std::string Line(const std::string& text) {
    const size_t end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(0, end);
  }
  std::string dir_, display_, address_;
  Child x_, bus_, services_;
};

class WarningsOnADesktopTest : public EndToEndTest, public ::testing::WithParamInterface<int> {};

// A member's window attached to the service on a real display: the warnings of an event that
// ends with its warning shown ("Mains present", "Battery discharged") open with their text in
// the window and in the desktop notification, as the repeating ones do, in both languages.
TEST_P(WarningsOnADesktopTest, EveryWarningOfAPowerStoryHasItsTextInTheWindowAndTheNotification) {
  const int language = GetParam();
  if (language == 1) {
    ASSERT_TRUE(Strings().LoadModuleFile(platform::ExecutableDir() + "/TrvxC__.en"));
  } else {
    ASSERT_TRUE(Strings().LoadCatalogue(res::TrvxCPolish()));
  }
  // The texts as the window shows them (UTF-8); "%t" counts down, so only what comes before.
  auto text = [](uint32_t id) { return Cp1250ToUtf8(ExpandWarningText(LoadStr(id), "-")); };
  const std::string caption = Cp1250ToUtf8(LoadStr(154));
  const std::string mainsFailure =
      Cp1250ToUtf8(LoadStr(57423).substr(0, LoadStr(57423).find("%t")));
  const std::string mainsPresent = text(57422), batteryDischarged = text(57424);

  ClientSettings settings;
  settings.language = language;
  settings.firstWarn = 2;
  settings.warnPeriod = 3;
  ASSERT_NO_FATAL_FAILURE(StartAll(settings));
  Desktop desktop;
  std::string error;
  ASSERT_TRUE(desktop.Start(install.Dir(), error)) << error;

  const std::string state = install.Dir() + "/frontend.state";
  Child frontEnd;
  ASSERT_TRUE(frontEnd.Start({TrvxCPath(), "-foreground"},
                             desktop.Session(install.DesktopEnvironment(state)), "/",
                             install.Dir() + "/frontend.out", install.Dir() + "/frontend.err"));
  ASSERT_TRUE(WaitFor([&] { return Shown(state).count("ups") == 1; }, Deadline(seconds(30))))
      << Dump(state) << frontEnd.Errors() << desktop.Transcript();

  auto seen = [&](const std::string& wanted, bool prefix) {
    const auto shown = Shown(state);
    for (auto [it, end] = shown.equal_range("warningSeen"); it != end; ++it) {
      if (prefix ? it->second.rfind(wanted, 0) == 0 : it->second == wanted) return true;
    }
    return false;
  };
  auto notified = [&](const std::string& wanted, bool prefix) {
    for (const std::string& n : desktop.Notifications()) {
      const std::string body = n.substr(n.find('\t') + 1);
      if (prefix ? body.rfind(wanted, 0) == 0 : body == wanted) return true;
    }
    return false;
  };
  auto expectShown = [&](const std::string& wanted, bool prefix) {
    EXPECT_TRUE(WaitFor([&] { return seen(wanted, prefix); }, Deadline(seconds(30))))
        << "the window never showed \"" << wanted << "\"\n"
        << Dump(state) << frontEnd.Errors();
    EXPECT_TRUE(WaitFor([&] { return notified(wanted, prefix); }, Deadline(seconds(10))))
        << "no notification said \"" << wanted << "\"\n"
        << ::testing::PrintToString(desktop.Notifications()) << frontEnd.Errors()
        << desktop.Transcript();
  };

  // A repeating warning, then the non-repeating ones of the mains' return and the battery's
  // end (the service shuts the computer down after it, through the recording command).
  ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
  expectShown(mainsFailure, true);
  ASSERT_NO_FATAL_FAILURE(Ups("mains return"));
  expectShown(mainsPresent, false);
  ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
  ASSERT_TRUE(install.WaitForEvent(1, 2, Deadline(seconds(15))));
  ASSERT_NO_FATAL_FAILURE(Ups("battery low"));
  expectShown(batteryDischarged, false);

  // Never a blank one, in the window or on the desktop; each notification under the warning
  // window's caption.
  const auto shown = Shown(state);
  for (auto [it, end] = shown.equal_range("warningSeen"); it != end; ++it) {
    EXPECT_NE(it->second.find_first_not_of(' '), std::string::npos) << Dump(state);
  }
  for (const std::string& n : desktop.Notifications()) {
    const size_t tab = n.find('\t');
    ASSERT_NE(tab, std::string::npos) << n;
    EXPECT_EQ(n.substr(0, tab), caption);
    EXPECT_NE(n.find_first_not_of(' ', tab + 1), std::string::npos) << "a blank notification";
  }
  frontEnd.Stop();
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(frontEnd.Errors().find(report), std::string::npos) << frontEnd.Errors();
  }
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, WarningsOnADesktopTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("Polish") : std::string("English");
                         });

}  // namespace
}  // namespace trvx::e2e
