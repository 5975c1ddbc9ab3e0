// The front-end of the service over a real session socket in a temporary folder, with the
// real service (the monitoring controller and its session server) in the same process on a
// manual clock: what the window is told to show, and what reaches the service.
#include "client/core/frontend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QTcpServer>

#include "client/core/monitor_controller.h"
#include "client/core/session_rights.h"
#include "client/core/session_server.h"
#include "client/events/action_executor.h"
#include "client/events/warning_text.h"
#include "common/shared_memory.h"
#include "common/string_table.h"
#include "platform/file_util.h"
#include "platform/registry_store.h"
#include "tests/client/core/engine_test_util.h"
#include "tests/client/core/test_monitor_settings.h"

namespace trvx {
namespace {

// A warning window of the front-end that keeps its text source.
class RemoteWarning final : public WarnWindow {
 public:
  RemoteWarning(CUPSConfig& entry, std::function<std::string()> text,
                std::function<void()> dontShow, std::vector<RemoteWarning*>& open)
      : entry_(entry), text_(std::move(text)), dontShow_(std::move(dontShow)), open_(open) {
    open_.push_back(this);
  }
  void ShowWarning() override { ++shows; }
  void DestroyWindow() override {
    std::erase(open_, this);
    if (entry_.pWarnWnd == this) entry_.pWarnWnd = nullptr;
    delete this;
  }
  std::string Text() const { return text_(); }
  // What the window shows now, rendered from the codes the frame carried.
  std::string Body(const platform::Clock& clock) const {
    return WarningBody(entry_, clock, text_());
  }
  void DontShowAgain() { dontShow_(); }
  int shows = 0;

 private:
  CUPSConfig& entry_;
  std::function<std::string()> text_;
  std::function<void()> dontShow_;
  std::vector<RemoteWarning*>& open_;
};

// What the front-end told its window.
class WindowRecord final : public MonitorView {
 public:
  void MessageBox(const std::string& text, Icon) override { messages.push_back(text); }
  WarnWindow* CreateWarning(CUPSConfig&, const platform::Clock&) override { return nullptr; }
  WarnWindow* CreateRemoteWarning(CUPSConfig& entry, const platform::Clock&,
                                  std::function<std::string()> text,
                                  std::function<void()> dontShow) override {
    return new RemoteWarning(entry, std::move(text), std::move(dontShow), warnings);
  }
  void AlarmChanged(bool alarm, bool) override { trayAlarm = alarm; }
  void UpdateMenus(bool locked, bool, bool) override { menusLocked = locked; }
  void SetCommandRights(const CommandRights& r) override { rights = r; }
  void InitDisplays(const CUPSConfig*, bool) override { ++inits; }
  void ListChanged() override { ++fills; }
  void EntryChanged(const CUPSConfig& entry, int index, EntryChange) override {
    if (static_cast<size_t>(index) >= states.size()) states.resize(static_cast<size_t>(index) + 1);
    states[static_cast<size_t>(index)] = entry.nLastStatus;
  }
  void SetServiceLost(bool l) override { lost = l; }
  void EndRun() override { ++endRuns; }

  std::vector<std::string> messages;
  std::vector<RemoteWarning*> warnings;
  bool trayAlarm = false;
  bool menusLocked = false;
  CommandRights rights;
  bool lost = false;
  int inits = 0;
  int fills = 0;
  int endRuns = 0;
  std::vector<uint8_t> states;
};

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    shmName = "/Trvx3sharedmem-frontend-" + std::to_string(::getpid());
    ClientConfig cfg;
    cfg.options.nPort = 1;  // nobody answers: the entries stay "not yet known"
    auto e = std::make_unique<CUPSConfig>();
    e->sAddress = "192.0.2.10";
    e->dwId = 1;
    cfg.aUps.push_back(std::move(e));
    ConfigFile(dir.Path()).SaveConfig(cfg);
  }
  void TearDown() override {
    frontEnds.clear();
    service.reset();
    CSharedMemory::Remove(shmName);
  }

  void StartService() {
    MonitorSettings s = test::TestMonitorSettings(dir.Path(), shmName);
    s.sessionSocket = SocketPath();
    s.classifyPeer = [this](const PeerCredentials&) { return role; };
    s.configLockWait = std::chrono::milliseconds(0);
    s.mailPort = mailPort;
    s.logGroup = logGroup;
    service = std::make_unique<CMonitorController>(serviceView, clock, shutdown, registry, s);
    ASSERT_TRUE(service->OnInitDialog());
    ASSERT_NE(service->Sessions(), nullptr);
  }
  void Pass() {
    clock.AdvanceSeconds(1);
    service->OnMonitorTimer();
  }
  std::string SocketPath() const { return dir.File("trvxc.session"); }

  // A front-end attached and showing, as the program runs it.
  FrontEnd& Attach(WindowRecord& window) {
    FrontEndSettings settings;
    settings.paths = {dir.File("nobody.session"), SocketPath()};
    settings.reconnect = std::chrono::milliseconds(100);
    settings.wait = std::chrono::milliseconds(3000);
    settings.logFolder = dir.Path();
    frontEnds.push_back(std::make_unique<FrontEnd>(window, clock, settings));
    FrontEnd& fe = *frontEnds.back();
    std::string reason;
    EXPECT_EQ(fe.Attach(reason), FrontEnd::AttachResult::kAttached) << reason;
    fe.Start();
    return fe;
  }

  ClientConfig SavedConfig() const {
    ClientConfig cfg;
    EXPECT_TRUE(ReadConfigBytes(test::ReadAll(dir.File("TrvxC.cfg")), cfg));
    return cfg;
  }

  test::ModelTempDir dir;
  std::string shmName;
  platform::RegistryStore registry{dir.File("registry")};
  platform::ManualClock clock;
  test::RecordingShutdown shutdown;
  test::RecordingView serviceView;
  session::Role role = session::Role::kOwner;
  uint16_t mailPort = 25;
  std::function<std::optional<gid_t>()> logGroup;
  std::unique_ptr<CMonitorController> service;
  std::vector<std::unique_ptr<FrontEnd>> frontEnds;
};

TEST_F(FrontEndTest, NoServiceMeansTheProgramMonitorsByItself) {
  WindowRecord window;
  FrontEndSettings settings;
  settings.paths = {SocketPath()};
  settings.wait = std::chrono::milliseconds(500);
  FrontEnd fe(window, clock, settings);
  std::string reason;
  EXPECT_EQ(fe.Attach(reason), FrontEnd::AttachResult::kNoService);
  EXPECT_EQ(window.inits, 0);
}

// Every frame the service sends is one row of the front-end's table, whose decoder takes the
// frame exactly: a whole payload is handled, the same with a byte left over is not.
TEST_F(FrontEndTest, EachFrameOfTheServiceIsOneRowThatDecodesItExactly) {
  using session::Type;
  session::Warning close;
  close.kind = session::WarningKind::kClose;
  const std::map<Type, std::string> frames = {
      {Type::kHello, session::Encode(session::Hello{})},
      {Type::kImage, session::Encode(session::Image{})},
      {Type::kState, session::Encode(session::State{})},
      {Type::kLogLine, session::Encode(session::LogLine{})},
      {Type::kWarning, session::Encode(close)},
      {Type::kMessageBox, session::Encode(session::MessageBoxFrame{})},
      {Type::kReply, session::Encode(session::Reply{})},
      {Type::kRefused, session::EncodeRefused("closed")},
  };
  WindowRecord window;
  FrontEnd fe(window, clock, FrontEndSettings{});
  std::set<Type> rows;
  for (const FrontEnd::Frame& row : FrontEnd::Frames()) {
    EXPECT_TRUE(rows.insert(row.type).second) << static_cast<int>(row.type);
    const auto frame = frames.find(row.type);
    if (frame == frames.end()) {
      ADD_FAILURE() << "a row for a frame the service does not send: "
                    << static_cast<int>(row.type);
      continue;
    }
    const std::string payload = frame->second.substr(session::kHeaderSize + 1);
    EXPECT_TRUE((fe.*row.run)(payload)) << static_cast<int>(row.type);
    EXPECT_FALSE((fe.*row.run)(payload + '\x01')) << static_cast<int>(row.type);
  }
  EXPECT_EQ(rows.size(), frames.size());
}

TEST_F(FrontEndTest, RightsOnScreenFollowTheSessionsRightToChange) {
  // Who the peer is, whether the configuration is locked -> configuration menus greyed,
  // and whether "Options" asks for the password.
  // Language follows the right to change; "Options" stays offered where a password can
  // unlock it, and only there.
  struct Case {
    session::Role role;
    bool locked;
    bool password;
    bool greyed;
    bool options;
  } cases[] = {
      {session::Role::kOwner, true, true, false, true},
      // A member changes only after the options password, whatever "Allow changes" says.
      {session::Role::kGroup, false, true, true, true},
      {session::Role::kGroup, true, true, true, true},
      {session::Role::kGroup, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "role " << static_cast<int>(c.role) << " locked " << c.locked
                                    << " password " << c.password);
    ClientConfig cfg = SavedConfig();
    cfg.options.bLocked = c.locked ? 1 : 0;
    ASSERT_TRUE(cfg.options.SetPassword(c.password ? "secret" : ""));
    ConfigFile(dir.Path()).SaveConfig(cfg);
    role = c.role;
    StartService();
    WindowRecord window;
    FrontEnd& fe = Attach(window);
    EXPECT_EQ(window.inits, 1);
    EXPECT_EQ(window.menusLocked, c.greyed);
    EXPECT_EQ(fe.OptionsNeedPassword(), c.greyed);
    EXPECT_EQ(window.rights.language, !c.greyed);
    EXPECT_EQ(window.rights.options, c.options);
    frontEnds.clear();
    service.reset();
  }
}

TEST_F(FrontEndTest, TheServiceChecksThePasswordAndItsRightOpensTheOptions) {
  ClientConfig cfg = SavedConfig();
  cfg.options.bLocked = 1;
  ASSERT_TRUE(cfg.options.SetPassword("secret"));
  ConfigFile(dir.Path()).SaveConfig(cfg);
  role = session::Role::kGroup;
  StartService();
  WindowRecord window;
  FrontEnd& fe = Attach(window);
  ASSERT_TRUE(window.menusLocked);

  // Without the right nothing reaches the service, and the window shows why.
  OptionsValues values{1234, false, false, std::nullopt};
  EXPECT_FALSE(fe.ApplyOptions(values));
  EXPECT_EQ(window.messages.size(), 1u);
  EXPECT_EQ(service->Config().options.nPort, 1u);
  EXPECT_EQ(fe.Config().options.nPort, 1u);  // the service's image again

  EXPECT_EQ(fe.CheckPassword("Secret"), WindowHost::PasswordAnswer::kWrong);
  // Too soon after a wrong one: the service says so, the window asks again.
  EXPECT_EQ(fe.CheckPassword("secret"), WindowHost::PasswordAnswer::kNotChecked);
  clock.AdvanceSeconds(2);
  EXPECT_EQ(fe.CheckPassword("secret"), WindowHost::PasswordAnswer::kRight);
  ASSERT_TRUE(test::WaitFor([&] { return !window.menusLocked; }));

  EXPECT_TRUE(fe.ApplyOptions(values));
  EXPECT_EQ(service->Config().options.nPort, 1234u);
  EXPECT_EQ(SavedConfig().options.nPort, 1234u);
  EXPECT_EQ(fe.Config().options.nPort, 1234u);
  EXPECT_EQ(SavedConfig().options.HasPassword(), true);  // the password stays
}

TEST_F(FrontEndTest, OptionsKeepTheStoredPasswordUnlessTypedAnewOrCleared) {
  ClientConfig cfg = SavedConfig();
  ASSERT_TRUE(cfg.options.SetPassword("secret"));
  ConfigFile(dir.Path()).SaveConfig(cfg);
  StartService();
  WindowRecord window;
  FrontEnd& fe = Attach(window);
  // The image carries no hash; the dialog must still stand for the stored password.
  ASSERT_TRUE(fe.PasswordSet());
  OptionsEdit edit(fe.Config().options, fe.PasswordSet());
  ASSERT_TRUE(edit.ShowsPlaceholder());

  // Apply with the fields untouched, locking: the password stays, the lock goes on.
  OptionsValues untouched;
  ASSERT_EQ(edit.Read("8881", false, false, false, "", "", untouched), OptionsEdit::Error::kNone);
  EXPECT_FALSE(untouched.newPassword.has_value());
  ASSERT_TRUE(fe.ApplyOptions(untouched));
  EXPECT_TRUE(SavedConfig().options.HasPassword());
  EXPECT_TRUE(SavedConfig().options.CheckPassword("secret"));
  EXPECT_EQ(SavedConfig().options.bLocked, 1);

  // Both fields cleared: no password any more, and the next dialog opens without one.
  OptionsValues cleared;
  ASSERT_EQ(edit.Read("8881", true, false, true, "", "", cleared), OptionsEdit::Error::kNone);
  ASSERT_TRUE(fe.ApplyOptions(cleared));
  EXPECT_FALSE(SavedConfig().options.HasPassword());
  EXPECT_FALSE(fe.PasswordSet());

  // Typed anew: the new one holds.
  OptionsValues typed{8881, true, false, std::string("fresh")};
  ASSERT_TRUE(fe.ApplyOptions(typed));
  EXPECT_TRUE(SavedConfig().options.CheckPassword("fresh"));
  EXPECT_TRUE(fe.PasswordSet());
}

TEST_F(FrontEndTest, AStoreOfThePasswordThatFailsNeverAppliesTheLock) {
  StartService();
  WindowRecord first, second;
  FrontEnd& a = Attach(first);
  FrontEnd& b = Attach(second);
  // A dialog stays open in the first window while the second changes the port: the first
  // window's password rests on an old image and is refused.
  bool dialogOpen = true;
  a.SetBusy([&] { return dialogOpen; });
  ASSERT_TRUE(b.ApplyOptions(OptionsValues{4321, true, false, std::nullopt}));
  test::Settle(200);
  dialogOpen = false;
  EXPECT_FALSE(a.ApplyOptions(OptionsValues{4321, false, false, std::string("new")}));
  EXPECT_EQ(first.messages.size(), 1u);
  EXPECT_EQ(SavedConfig().options.bLocked, 0);
  EXPECT_EQ(service->Config().options.bLocked, 0);
  EXPECT_FALSE(SavedConfig().options.HasPassword());
}

TEST_F(FrontEndTest, DevicesAddedInOneWindowAreSavedAndShownInEveryOther) {
  StartService();
  WindowRecord first, second;
  FrontEnd& a = Attach(first);
  FrontEnd& b = Attach(second);

  UpsDevicesEdit edit(a.Config().aUps);
  ASSERT_EQ(edit.Add("10.20.30.40"), UpsDevicesEdit::AddResult::kAdded);
  EXPECT_TRUE(a.ApplyDevices(edit));
  ASSERT_EQ(SavedConfig().aUps.size(), 2u);
  EXPECT_EQ(SavedConfig().aUps[1]->sAddress, "10.20.30.40");
  ASSERT_TRUE(test::WaitFor([&] { return b.Config().aUps.size() == 2; }));
  EXPECT_EQ(b.Config().aUps[1]->sAddress, "10.20.30.40");
  EXPECT_EQ(a.Revision(), b.Revision());

  // The second window had a dialog open meanwhile: its change rests on the old image and
  // is refused; nothing is merged, and it shows the service's image afterwards.
  bool dialogOpen = true;
  b.SetBusy([&] { return dialogOpen; });
  UpsDevicesEdit edit2(a.Config().aUps);
  ASSERT_EQ(edit2.Add("10.20.30.41"), UpsDevicesEdit::AddResult::kAdded);
  ASSERT_TRUE(a.ApplyDevices(edit2));
  test::Settle(200);
  EXPECT_EQ(b.Config().aUps.size(), 2u);  // kept back while the dialog is open
  dialogOpen = false;
  UpsDevicesEdit removal(b.Config().aUps);
  ASSERT_TRUE(removal.Remove(0));
  EXPECT_FALSE(b.ApplyDevices(removal));
  EXPECT_EQ(second.messages.size(), 1u);
  EXPECT_EQ(service->Config().aUps.size(), 3u);
  ASSERT_EQ(b.Config().aUps.size(), 3u);
  EXPECT_EQ(b.Config().aUps[0]->sAddress, "192.0.2.10");
  EXPECT_EQ(b.Revision(), a.Revision());
}

TEST_F(FrontEndTest, ALostServiceIsShownAndTheFreshImageReturnsWithIt) {
  StartService();
  WindowRecord window;
  FrontEnd& fe = Attach(window);
  Pass();
  ASSERT_TRUE(test::WaitFor([&] { return !window.states.empty(); }));
  EXPECT_FALSE(window.trayAlarm);
  EXPECT_FALSE(fe.Ended());

  fe.Config().aUps[0]->readings.wLoad = 42;  // a reading as the last state had it
  service.reset();                           // the service stops
  ASSERT_TRUE(test::WaitFor([&] { return window.lost; }));
  EXPECT_TRUE(fe.Lost());
  EXPECT_TRUE(window.trayAlarm);
  EXPECT_TRUE(window.menusLocked);
  // Nothing stale is shown as if it were known, and nothing is offered that would change.
  EXPECT_EQ(fe.Config().aUps[0]->nLastStatus, STATE_NONE);
  EXPECT_EQ(fe.Config().aUps[0]->readings.wLoad, kValueNotReceived);
  EXPECT_EQ(window.states[0], STATE_NONE);
  EXPECT_EQ(window.rights, (CommandRights{false, false, false}));
  // Dialogs that were open must not apply anything: the commands stop.
  EXPECT_TRUE(fe.Ended());
  EXPECT_FALSE(fe.RunEnded());
  UpsDevicesEdit edit(fe.Config().aUps);
  edit.Add("10.1.1.1");
  EXPECT_FALSE(fe.ApplyDevices(edit));
  test::Settle(300);  // a few attempts to call it again find nobody
  EXPECT_TRUE(window.lost);

  // Meanwhile the configuration changed; the service comes back with it.
  ClientConfig cfg = SavedConfig();
  auto e = std::make_unique<CUPSConfig>();
  e->sAddress = "192.0.2.11";
  e->dwId = 2;
  cfg.aUps.push_back(std::move(e));
  ConfigFile(dir.Path()).SaveConfig(cfg);
  StartService();
  ASSERT_TRUE(test::WaitFor([&] { return !window.lost; }));
  EXPECT_FALSE(fe.Lost());
  EXPECT_FALSE(fe.Ended());
  ASSERT_EQ(fe.Config().aUps.size(), 2u);
  EXPECT_EQ(fe.Config().aUps[1]->sAddress, "192.0.2.11");
  EXPECT_FALSE(window.menusLocked);
  Pass();
  ASSERT_TRUE(test::WaitFor([&] { return window.states.size() == 2 && !window.trayAlarm; }));
}

// A test mail's answer comes when the service has it, without holding the window; when the
// service goes away meanwhile, the window hears that instead.
TEST_F(FrontEndTest, TestMailAnswersComeLaterAndALostServiceEndsThem) {
  QTcpServer silent;  // takes the connection and never greets
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  ClientConfig cfg = SavedConfig();
  CUPSEventCfg& mail = cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE];
  mail.sMailTo = "ops@example.org";
  mail.sSmtpServer = "127.0.0.1";
  mail.sMailFrom = "ups";
  ConfigFile(dir.Path()).SaveConfig(cfg);
  mailPort = silent.serverPort();
  StartService();
  WindowRecord window;
  FrontEnd& fe = Attach(window);

  std::vector<std::pair<bool, std::string>> answers;
  auto record = [&](bool sent, const std::string& text) { answers.emplace_back(sent, text); };
  ASSERT_TRUE(fe.SendTestMail(1, EVENT_BYPASS_MODE, record));
  ASSERT_TRUE(test::WaitFor([&] { return answers.size() == 1; }));
  EXPECT_FALSE(answers[0].first);
  EXPECT_EQ(answers[0].second, "the event's mail has no recipient, SMTP server or sender");

  ASSERT_TRUE(fe.SendTestMail(1, EVENT_MAINS_FAILURE, record));
  ASSERT_TRUE(test::WaitFor([&] { return silent.hasPendingConnections(); }));
  test::Settle(100);
  EXPECT_EQ(answers.size(), 1u) << "the server has not answered yet";
  service.reset();
  ASSERT_TRUE(test::WaitFor([&] { return answers.size() == 2; }));
  EXPECT_FALSE(answers[1].first);
  EXPECT_EQ(answers[1].second, LoadStr(57727));
  EXPECT_FALSE(fe.SendTestMail(1, EVENT_MAINS_FAILURE, record)) << "no service to ask";
}

TEST_F(FrontEndTest, WarningsOfTheServiceOpenInTheWindowAndDontShowAgainClosesThemAll) {
  StartService();
  WindowRecord first, second;
  Attach(first);
  Attach(second);
  // The service's own warning, as the executor opens it.
  CUPSConfig& entry = *service->Config().aUps[0];
  entry.nEvent = 1;
  service->CreateWarning(entry, 0);
  ASSERT_NE(entry.pWarnWnd, nullptr);
  Pass();
  ASSERT_TRUE(
      test::WaitFor([&] { return first.warnings.size() == 1 && second.warnings.size() == 1; }));
  EXPECT_FALSE(first.warnings[0]->Text().empty());

  // Rendered by the window from the event's text and the seconds left, counting down on
  // its own between the service's repetitions.
  entry.aEvents[1].sWarnText = "Mains failure. System will be shut down in: %t sec.";
  entry.aEvents[1].bShutdown = 1;
  entry.aEvents[1].nShutdownDelay = 530;
  entry.tEventStart = clock.NowMs();
  Pass();
  ASSERT_TRUE(test::WaitFor([&] {
    return first.warnings[0]->Body(clock) == "Mains failure. System will be shut down in: 529 sec.";
  })) << first.warnings[0]->Body(clock);
  clock.AdvanceSeconds(5);
  EXPECT_EQ(first.warnings[0]->Body(clock), "Mains failure. System will be shut down in: 524 sec.");

  // Another event under the open window, whose text is empty: never an empty body.
  entry.nEvent = 2;
  entry.aEvents[2].sWarnText.clear();
  Pass();
  ASSERT_TRUE(test::WaitFor([&] {
    return first.warnings[0]->Body(clock) == LoadStr(kEventNameId + 2);
  })) << first.warnings[0]->Body(clock);

  first.warnings[0]->DontShowAgain();
  ASSERT_TRUE(test::WaitFor([&] { return entry.bWarnDone == 1; }));
  Pass();
  ASSERT_TRUE(test::WaitFor([&] { return first.warnings.empty() && second.warnings.empty(); }));
}

// Every event's warning, repeating or not, with its own text or none, in both languages, as
// the executor shows it: an event that has done all its actions in the pass that showed the
// warning ("Mains present", "Battery discharged") must not reach the window blank.
TEST_F(FrontEndTest, EveryEventsWarningReachesTheWindowWithItsTextOrName) {
  StartService();
  WindowRecord window;
  Attach(window);
  CUPSConfig& entry = *service->Config().aUps[0];
  test::ForEachWarningCase(entry, [&](int code, bool repeat, const std::string& expected) {
    entry.aEvents[static_cast<size_t>(code)].nWarnPeriod = 60;
    ASSERT_FALSE(expected.empty());
    StartEvent(*service, entry, code);
    RunActions(*service, entry, 0);
    ASSERT_NE(entry.pWarnWnd, nullptr);
    EXPECT_EQ(entry.nEvent, repeat ? code : EVENT_NONE) << "the event ran all its actions";
    Pass();
    ASSERT_TRUE(test::WaitFor([&] { return window.warnings.size() == 1; }));
    EXPECT_EQ(window.warnings[0]->Body(clock), expected);
    // What a tool reads beside it: the service's own rendering, never blank either.
    EXPECT_EQ(window.warnings[0]->Text(), expected);
    entry.pWarnWnd->DestroyWindow();
    StartEvent(*service, entry, EVENT_NONE);
    Pass();
    ASSERT_TRUE(test::WaitFor([&] { return window.warnings.empty(); }));
  });
}

// The service's very first start writes the events log readable by the group whose members'
// windows read it (no second start needed), and by nobody else; without that group, by the
// service's own group only.
TEST_F(FrontEndTest, TheFirstStartsEventsLogIsReadableByTheGroup) {
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<size_t>(
      std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  std::optional<gid_t> other;
  for (gid_t g : groups) {
    if (g != ::getegid()) other = g;
  }
  if (!other && ::geteuid() == 0) other = ::getegid() == 65534 ? 65533 : 65534;
  if (!other) GTEST_SKIP() << "this user has no second group to give a file";
  for (const bool groupExists : {true, false}) {
    SCOPED_TRACE(groupExists ? "with the group" : "without it");
    ASSERT_FALSE(platform::FileExists(dir.File("TrvxC.log")));
    logGroup = [&] { return groupExists ? other : std::nullopt; };
    StartService();
    WindowRecord window;
    Attach(window);
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("TrvxC.log").c_str(), &st), 0);
    EXPECT_NE(test::ReadAll(dir.File("TrvxC.log")).find("00000001905"), std::string::npos)
        << "\"Program startup\" is in it";
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, groupExists ? *other : ::getegid());
    frontEnds.clear();
    service.reset();
    ASSERT_TRUE(platform::RemoveFile(dir.File("TrvxC.log")));
  }
}

TEST(FrontEndStartTest, WhoSeesWhatAtTheFirstCall) {
  using R = FrontEnd::AttachResult;
  struct Case {
    R attach;
    bool installed, autostarted;
    FrontEndStart start;
  } cases[] = {
      {R::kAttached, true, true, FrontEndStart::kShow},
      {R::kAttached, false, false, FrontEndStart::kShow},
      // Outside group tarvex: told so when a person started it, quiet at login.
      {R::kNotMember, true, false, FrontEndStart::kNotMember},
      {R::kNotMember, true, true, FrontEndStart::kEndQuietly},
      {R::kRefused, true, false, FrontEndStart::kRefused},
      {R::kRefused, true, true, FrontEndStart::kEndQuietly},
      // A member whose service is stopped waits for it; never a monitor of its own.
      {R::kNoService, true, false, FrontEndStart::kShowLost},
      {R::kNoService, true, true, FrontEndStart::kShowLost},
      {R::kNoService, false, false, FrontEndStart::kMonitorAlone},
      {R::kNoService, false, true, FrontEndStart::kEndQuietly},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseFrontEndStart(c.attach, c.installed, c.autostarted), c.start)
        << static_cast<int>(c.attach) << " installed " << c.installed << " autostarted "
        << c.autostarted;
  }
}

// A window the service refuses (a user outside group tarvex) speaks the client's language,
// not the desktop's: a Polish client on a machine whose locale is C.UTF-8 still says it in
// Polish.
TEST(StoredClientLanguage, TheClientsStoredLanguageBeatsTheDesktops) {
  test::ModelTempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  platform::RegistryStore registry(dir.File("registry"));
  // Nothing stored: the desktop decides.
  EXPECT_EQ(StoredClientLanguage(registry, true), 1);
  EXPECT_EQ(StoredClientLanguage(registry, false), 0);
  ASSERT_TRUE(registry.CreateKey(platform::kProductKey));
  ASSERT_TRUE(registry.SetNumber(platform::kProductKey, "dwClientLanguage", 0));
  EXPECT_EQ(StoredClientLanguage(registry, true), 0);
  ASSERT_TRUE(registry.SetNumber(platform::kProductKey, "dwClientLanguage", 7));
  EXPECT_EQ(StoredClientLanguage(registry, true), 0);  // any other value is Polish
  // A configuration this user may read comes first.
  ClientConfig cfg;
  cfg.nLanguage = 1;
  ASSERT_TRUE(ConfigFile(".").SaveConfig(cfg));
  EXPECT_EQ(StoredClientLanguage(registry, false), 1);
  ASSERT_EQ(::chdir(cwd), 0);
}

// The service says a message box in its own language; a window beside it says it in the
// window's, from the string id and values the frame carries, and a tool still reads the
// service's words in the frame.
TEST_F(FrontEndTest, AServicesMessageBoxIsShownInTheWindowsLanguage) {
  test::LoadEnglishTexts();  // the service's language
  StartService();
  WindowRecord window;
  Attach(window);
  struct Case {
    uint32_t id;
    std::vector<std::string> values;
    bool rendered;  // false: the window shows the service's text
  } cases[] = {
      {CEventLog::kIncorrectEntriesId, {}, true},
      {57486, {"/usr/local/bin/notify"}, true},  // "... %s"
      {0, {}, false},                            // a text without an id
      {4000000000u, {}, false},                  // an id this window does not know
  };
  std::vector<std::string> english;
  for (const Case& c : cases) {
    english.push_back(c.id == 0 ? "Said by the service" : LoadStr(c.id));
    if (!c.values.empty()) english.back() = FormatText(english.back(), c.values[0]);
    service->Sessions()->OnMessageBox(english.back(), session::Icon::kStop, c.id, c.values);
  }
  // The table is the process's: the window's language is loaded before its frames are read.
  test::LoadPolishTexts();
  ASSERT_TRUE(test::WaitFor([&] { return window.messages.size() == std::size(cases); }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    std::string polish = c.rendered ? LoadStr(c.id) : english[i];
    if (c.rendered && !c.values.empty()) polish = FormatText(polish, c.values[0]);
    EXPECT_EQ(window.messages[i], polish);
    if (c.rendered) EXPECT_NE(window.messages[i], english[i]);
  }
  EXPECT_NE(window.messages[1].find("/usr/local/bin/notify"), std::string::npos);

  // What a tool reads: the service's text as it was, beside the id and the values.
  session::MessageBoxFrame frame;
  const std::string bytes = session::Encode(
      session::MessageBoxFrame{session::Icon::kInformation, english[1], 57486, cases[1].values});
  ASSERT_GT(bytes.size(), 5u);
  ASSERT_TRUE(session::Decode(std::string_view(bytes).substr(5), frame));
  EXPECT_EQ(frame.text, english[1]);
  EXPECT_EQ(frame.textId, 57486u);
  EXPECT_EQ(frame.values, cases[1].values);
  test::LoadEnglishTexts();
}

TEST(RefusalTextTest, EveryCodeHasTheWindowsOwnWordsAndUnknownOnesAGenericText) {
  test::App();
  test::LoadEnglishTexts();
  const std::string generic = RefusalText(static_cast<session::ReplyCode>(0));
  EXPECT_FALSE(generic.empty());
  std::set<std::string> seen{generic};
  for (uint8_t code = 1; code <= 11; ++code) {
    const std::string text = RefusalText(static_cast<session::ReplyCode>(code));
    EXPECT_TRUE(seen.insert(text).second) << "code " << int(code) << ": " << text;
    EXPECT_EQ(text.find("[Id="), std::string::npos) << text;
  }
  EXPECT_EQ(RefusalText(static_cast<session::ReplyCode>(12)), generic);
  EXPECT_EQ(RefusalText(static_cast<session::ReplyCode>(200)), generic);
}

TEST(SessionFramesTest, WarningAndLogLineCarryTheirCodesAndValues) {
  session::Warning w{session::WarningKind::kRefresh,
                     7,
                     " Room [10.0.0.1] ",
                     "rendered",
                     3,
                     "Shut down in %t s",
                     true,
                     412};
  const std::string frame = session::Encode(w);
  session::Warning back;
  ASSERT_TRUE(session::Decode(std::string_view(frame).substr(session::kHeaderSize + 1), back));
  EXPECT_EQ(back.event, 3);
  EXPECT_EQ(back.warnText, "Shut down in %t s");
  EXPECT_TRUE(back.countdown);
  EXPECT_EQ(back.secondsLeft, 412);
  EXPECT_EQ(back.text, "rendered");

  session::LogLine line{7, 1, "rendered",
                        "000000071"
                        "01"
                        "16.12.2026 10:00 - Room:  "};
  const std::string lineFrame = session::Encode(line);
  session::LogLine lineBack;
  ASSERT_TRUE(
      session::Decode(std::string_view(lineFrame).substr(session::kHeaderSize + 1), lineBack));
  EXPECT_EQ(lineBack.stored, line.stored);
  // A code a newer service may answer with still decodes.
  session::Reply reply;
  const std::string replyFrame =
      session::Encode(session::Reply{1, static_cast<session::ReplyCode>(42), "x"});
  ASSERT_TRUE(
      session::Decode(std::string_view(replyFrame).substr(session::kHeaderSize + 1), reply));
  EXPECT_EQ(static_cast<int>(reply.code), 42);
}

}  // namespace
}  // namespace trvx
