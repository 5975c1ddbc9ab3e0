// The session socket of the running client: real Unix-domain sockets in a temporary folder,
// the real controller on a manual clock and a server peer on loopback. Peers are told apart
// by an injected classifier, since every connection of a test comes from one user; the real
// credential lookup has its own cases at the end.
#include "client/core/session_server.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QProcess>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "client/core/frontend.h"
#include "client/core/monitor_controller.h"
#include "client/core/service_view.h"
#include "client/core/session_client.h"
#include "client/core/session_protocol.h"
#include "client/core/session_rights.h"
#include "client/core/ups_devices_edit.h"
#include "client/events/event_log.h"
#include "client/events/scheduler.h"
#include "common/shared_memory.h"
#include "platform/file_util.h"
#include "platform/registry_store.h"
#include "platform/shutdown.h"
#include "platform/terminal_message.h"
#include "tests/client/core/engine_test_util.h"
#include "tests/client/core/test_monitor_settings.h"
#include "tests/platform/stderr_capture.h"

namespace trvx {
namespace {

using session::ReplyCode;
using session::Role;
using session::Type;
using test::WaitFor;

// One attached session, read through the event loop the service runs on.
class Peer {
 public:
  explicit Peer(const std::string& path) {
    QObject::connect(&socket_, &QLocalSocket::readyRead, [this] { Read(); });
    socket_.connectToServer(QString::fromStdString(path));
  }

  void Send(const std::string& frame) {
    socket_.write(frame.data(), static_cast<qint64>(frame.size()));
    socket_.flush();
  }
  // The frames of one type received so far.
  std::vector<std::string> Of(Type type) const {
    std::vector<std::string> out;
    for (const std::string& f : frames_) {
      if (static_cast<Type>(static_cast<uint8_t>(f[0])) == type) out.push_back(f.substr(1));
    }
    return out;
  }
  bool WaitForCount(Type type, size_t n, int ms = 5000) {
    return WaitFor([&] { return Of(type).size() >= n; }, ms);
  }
  session::Hello Hello() const {
    session::Hello h;
    const auto all = Of(Type::kHello);
    EXPECT_FALSE(all.empty());
    if (!all.empty()) {
      EXPECT_TRUE(session::Decode(all.back(), h));
    }
    return h;
  }
  session::Image Image() const {
    session::Image m;
    const auto all = Of(Type::kImage);
    EXPECT_FALSE(all.empty());
    if (!all.empty()) {
      EXPECT_TRUE(session::Decode(all.back(), m));
    }
    return m;
  }
  ClientConfig Config() const {
    ClientConfig cfg;
    EXPECT_TRUE(ReadConfigBytes(Image().bytes, cfg));
    return cfg;
  }
  // Sends a command and waits for its reply.
  ReplyCode Call(const std::string& frame, uint32_t request, std::string* reason = nullptr) {
    Send(frame);
    session::Reply found;
    const bool got = WaitFor([&] {
      for (const std::string& r : Of(Type::kReply)) {
        session::Reply m;
        if (session::Decode(r, m) && m.request == request) {
          found = m;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(got) << "no reply to request " << request;
    if (reason != nullptr) *reason = found.reason;
    return got ? found.code : ReplyCode::kUnknown;
  }
  // Changes the last image it was sent and asks for it.
  ReplyCode Change(const std::function<void(ClientConfig&)>& change, uint32_t request,
                   std::optional<uint64_t> revision = std::nullopt) {
    ClientConfig cfg = Config();
    change(cfg);
    return Call(session::Encode(session::ApplyImage{request, revision.value_or(Image().revision),
                                                    WriteConfigBytes(cfg)}),
                request);
  }
  bool Closed() const { return socket_.state() == QLocalSocket::UnconnectedState; }
  size_t FrameCount() const { return frames_.size(); }

 private:
  void Read() {
    const QByteArray bytes = socket_.readAll();
    reader_.Feed(bytes.constData(), static_cast<size_t>(bytes.size()));
    while (auto f = reader_.Next()) frames_.push_back(*f);
  }

  QLocalSocket socket_;
  session::FrameReader reader_;
  std::vector<std::string> frames_;
};

void AddAddress(ClientConfig& cfg, const std::string& address) {
  auto e = std::make_unique<CUPSConfig>();
  e->sAddress = address;
  e->dwId = 1000 + static_cast<uint32_t>(cfg.aUps.size());  // an id the service does not know
  cfg.aUps.push_back(std::move(e));
}

class SessionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    test::LoadEnglishTexts();
    shmName = "TrvxSessionTest" + std::to_string(::getpid());
  }
  void TearDown() override {
    controller.reset();
    CSharedMemory::Remove(shmName);
  }

  void WriteConfig(const std::vector<std::string>& addresses, uint16_t port,
                   const std::function<void(ClientConfig&)>& adjust = {}) {
    ClientConfig cfg;
    cfg.options.nPort = port;
    uint32_t id = 1;
    for (const std::string& a : addresses) {
      auto e = std::make_unique<CUPSConfig>();
      e->sAddress = a;
      e->dwId = id++;
      cfg.aUps.push_back(std::move(e));
    }
    if (!cfg.aUps.empty()) cfg.options.nSelected = 0;
    if (adjust) adjust(cfg);
    ASSERT_TRUE(ConfigFile(dir.Path()).SaveConfig(cfg));
  }

  // `count` entries of addresses nobody answers, none selected: state frames of some size.
  void WriteManyEntries(int count, uint16_t port) {
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i) {
      addresses.push_back("127.0." + std::to_string(5 + i / 200) + "." +
                          std::to_string(i % 200 + 1));
    }
    WriteConfig(addresses, port, [](ClientConfig& cfg) { cfg.options.nSelected = -1; });
  }

  void Start(MonitorView* shown = nullptr) {
    MonitorSettings s = test::TestMonitorSettings(dir.Path(), shmName);
    s.loopbackIsLocal = false;
    s.sessionSocket = SocketPath();
    // Every connection comes from this test's user: a member stands for a user of its own
    // (one new user each time, unless `nextUid` names one).
    s.classifyPeer = [this](PeerCredentials& peer) {
      if (nextRole == Role::kGroup || nextRole == Role::kStranger) {
        peer.uid = nextUid.value_or(static_cast<uid_t>(20000 + ++usersMade));
      }
      return nextRole;
    };
    controller = std::make_unique<CMonitorController>(shown != nullptr ? *shown : view, clock,
                                                      shutdown, registry, s);
    ASSERT_TRUE(controller->OnInitDialog());
    ASSERT_NE(controller->Sessions(), nullptr);
  }
  std::string SocketPath() const { return dir.Path() + "/run/trvxc.session"; }

  // A session attached as `role`, its hello, image and state received.
  std::unique_ptr<Peer> Attach(Role role) {
    nextRole = role;
    auto peer = std::make_unique<Peer>(SocketPath());
    EXPECT_TRUE(peer->WaitForCount(Type::kState, 1)) << "no welcome for the session";
    return peer;
  }
  void Pass() {
    clock.AdvanceSeconds(1);
    controller->OnMonitorTimer();
    test::Settle(60);
  }
  // Runs trvx-config with the service answering meanwhile; its exit code, output in `out`.
  int RunConfigTool(Role role, const platform::RegistryStore& store,
                    const std::vector<std::string>& args, const std::string& input,
                    std::string& out) {
    nextRole = role;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TRVX_SESSION_SOCKET", QString::fromStdString(SocketPath()));
    env.insert("TRVX_REGISTRY", QString::fromStdString(store.Path()));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    QStringList list;
    for (const std::string& a : args) list << QString::fromStdString(a);
    p.start(TRVX_CONFIG_PATH, list);
    EXPECT_TRUE(p.waitForStarted(5000));
    p.write(QByteArray::fromStdString(input));
    p.closeWriteChannel();
    EXPECT_TRUE(WaitFor([&] { return p.state() == QProcess::NotRunning; }, 60000));
    out = p.readAll().toStdString();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }
  std::string CfgBytes() const {
    std::string bytes;
    EXPECT_TRUE(platform::ReadFile(dir.File("TrvxC.cfg"), bytes));
    return bytes;
  }

  test::ModelTempDir dir;
  std::string shmName;
  platform::RegistryStore registry{dir.File("registry")};
  platform::ManualClock clock;
  test::RecordingShutdown shutdown;
  test::RecordingView view;
  std::unique_ptr<CMonitorController> controller;
  Role nextRole = Role::kOwner;
  std::optional<uid_t> nextUid;
  int usersMade = 0;
  uint32_t request = 0;
};

TEST_F(SessionServerTest, SessionReceivesImageStateLogLinesAndWarnings) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2"}, server.Port(), [](ClientConfig& cfg) {
    ASSERT_TRUE(cfg.options.SetPassword("secret"));
    cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE].bLog = 1;
    cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE].bWarn = 1;
    cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE].nFirstWarn = 2;
    cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE].sWarnText = "Mains failure %t";
  });
  Start();
  auto peer = Attach(Role::kOwner);

  const session::Hello hello = peer->Hello();
  EXPECT_EQ(hello.version, session::kProtocolVersion);
  EXPECT_EQ(hello.role, Role::kOwner);
  EXPECT_EQ(hello.rights, session::kRightWatch | session::kRightChange | session::kRightDisplay |
                              session::kRightRunProgram);
  EXPECT_TRUE(hello.hasPassword);
  const session::Image image = peer->Image();
  EXPECT_TRUE(image.hasPassword);
  const ClientConfig cfg = peer->Config();
  ASSERT_EQ(cfg.aUps.size(), 1u);
  EXPECT_EQ(cfg.aUps[0]->sAddress, "127.0.0.2");
  // The hash stays in the service: neither the field nor its text travels.
  EXPECT_TRUE(cfg.options.sPassword.empty());
  EXPECT_EQ(image.bytes.find("$argon2"), std::string::npos);

  for (int i = 0; i < 8; ++i) controller->OnMonitorTimer();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return controller->Config().aUps[0]->nLastStatus == 0; }));
  Pass();
  session::State state;
  ASSERT_TRUE(session::Decode(peer->Of(Type::kState).back(), state));
  ASSERT_EQ(state.entries.size(), 1u);
  EXPECT_EQ(state.entries[0].id, 1u);
  EXPECT_EQ(state.entries[0].state, STATE_NORMAL);
  EXPECT_EQ(state.entries[0].location, "Server room");
  EXPECT_EQ(state.entries[0].readings.wInputVoltage, 2300);
  EXPECT_FALSE(state.alarm);

  // The mains fail: the log line and, two seconds on, the warning reach the session.
  server.SetStatus(1, 0);
  Pass();
  ASSERT_TRUE(peer->WaitForCount(Type::kLogLine, 1));
  session::LogLine line;
  ASSERT_TRUE(session::Decode(peer->Of(Type::kLogLine).back(), line));
  EXPECT_EQ(line.id, 1u);
  EXPECT_EQ(line.state, STATE_ON_BATTERY);
  EXPECT_NE(line.text.find("Server room [127.0.0.2]"), std::string::npos) << line.text;
  Pass();
  Pass();
  Pass();
  ASSERT_TRUE(peer->WaitForCount(Type::kWarning, 1));
  session::Warning warning;
  ASSERT_TRUE(session::Decode(peer->Of(Type::kWarning).front(), warning));
  EXPECT_EQ(warning.kind, session::WarningKind::kShow);
  EXPECT_EQ(warning.id, 1u);
  EXPECT_EQ(warning.text.rfind("Mains failure ", 0), 0u) << warning.text;
  ASSERT_TRUE(session::Decode(peer->Of(Type::kState).back(), state));
  EXPECT_TRUE(state.alarm);

  // "Don't show again" from the session closes the service's warning for this event.
  ++request;
  EXPECT_EQ(
      peer->Call(session::Encode(Type::kDontShowAgain, session::EntryCommand{request, 1}), request),
      ReplyCode::kOk);
  EXPECT_EQ(controller->Config().aUps[0]->pWarnWnd, nullptr);
  ASSERT_TRUE(peer->WaitForCount(Type::kWarning, 2));
  ASSERT_TRUE(session::Decode(peer->Of(Type::kWarning).back(), warning));
  EXPECT_EQ(warning.kind, session::WarningKind::kClose);
}

// An answer that changes an entry's state goes out to the sessions when it comes, not a pass
// later: a window or the dashboard shows a mains failure as soon as the client knows of it.
TEST_F(SessionServerTest, AnAnswerThatChangesTheStateReachesTheSessionsBeforeTheNextPass) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2"}, server.Port());
  Start();
  auto peer = Attach(Role::kOwner);
  for (int i = 0; i < 8; ++i) controller->OnMonitorTimer();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return controller->Config().aUps[0]->nLastStatus == 0; }));
  Pass();
  auto lastState = [&] {
    session::State state;
    const auto all = peer->Of(Type::kState);
    if (all.empty() || !session::Decode(all.back(), state) || state.entries.empty()) return -1;
    return static_cast<int>(state.entries[0].state);
  };
  ASSERT_TRUE(WaitFor([&] { return lastState() == STATE_NORMAL; }));
  const size_t passes = peer->Of(Type::kState).size();

  server.SetStatus(1, 0);
  Pass();  // asks; the answer comes after this pass's state went out
  ASSERT_TRUE(WaitFor([&] { return lastState() == STATE_ON_BATTERY; }))
      << "the new state waits for the next pass";
  EXPECT_EQ(peer->Of(Type::kState).size(), passes + 2);
  // Answers that change nothing add nothing between the passes.
  Pass();
  test::Settle(200);
  EXPECT_EQ(peer->Of(Type::kState).size(), passes + 3);
}

// The sessions follow the warnings they were told of: one that opens is shown in the list's
// order, one whose entry is removed closes, and one closed where nobody told of it (a person
// at the service's own window) closes at the pass end too; nothing else is sent again.
TEST_F(SessionServerTest, WarningsToldOfOrShownReachTheSessionsUntilTheyClose) {
  WriteConfig({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 1);
  Start();
  auto peer = Attach(Role::kOwner);
  auto kinds = [&peer] {
    std::vector<std::pair<uint32_t, session::WarningKind>> out;
    for (const std::string& f : peer->Of(Type::kWarning)) {
      session::Warning w;
      EXPECT_TRUE(session::Decode(f, w));
      out.emplace_back(w.id, w.kind);
    }
    return out;
  };
  using Kinds = std::vector<std::pair<uint32_t, session::WarningKind>>;
  for (size_t i : {2u, 0u}) {
    CUPSConfig& e = *controller->Config().aUps[i];
    e.nEvent = EVENT_MAINS_FAILURE;
    controller->CreateWarning(e, static_cast<int>(i));
  }
  Pass();
  ASSERT_TRUE(peer->WaitForCount(Type::kWarning, 2));
  EXPECT_EQ(kinds(), (Kinds{{1, session::WarningKind::kShow}, {3, session::WarningKind::kShow}}));

  UpsDevicesEdit edit(controller->Config().aUps);
  ASSERT_TRUE(edit.Remove(0));
  ASSERT_TRUE(controller->ApplyDevices(edit));
  Pass();
  ASSERT_TRUE(peer->WaitForCount(Type::kWarning, 3));
  EXPECT_EQ(kinds().back(), (std::pair{1u, session::WarningKind::kClose}));

  CUPSConfig* third = controller->Config().FindUps(3);
  ASSERT_NE(third, nullptr);
  ASSERT_NE(third->pWarnWnd, nullptr);
  third->pWarnWnd->DestroyWindow();
  Pass();
  ASSERT_TRUE(peer->WaitForCount(Type::kWarning, 4));
  EXPECT_EQ(kinds().back(), (std::pair{3u, session::WarningKind::kClose}));
  Pass();
  Pass();
  EXPECT_EQ(kinds().size(), 4u);
}

// A warning's "Don't show again" is the choice of whoever made it. A member's spares that
// member's windows, now and when they attach again, for the rest of the event; root's
// session, the service's own warning (terminals, journal) and the countdown go on repeating.
// Root's choice is the service's: the warning ends for everybody.
TEST_F(SessionServerTest, AMembersDontShowAgainSparesOnlyThatMembersWindows) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2"}, server.Port(), [](ClientConfig& cfg) {
    CUPSEventCfg& ev = cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE];
    ev.bWarn = 1;
    ev.nFirstWarn = 2;
    ev.bRepeatWarn = 1;
    ev.nWarnPeriod = 60;
    ev.sWarnText = "Shutdown in %t s";
    ev.bShutdown = 1;
    ev.nShutdownDelay = 600;
  });
  Start();
  auto root = Attach(Role::kRoot);
  nextUid = 20001;
  auto member = Attach(Role::kGroup);
  auto memberTool = Attach(Role::kGroup);  // the same member in another session
  nextUid = 20002;
  auto other = Attach(Role::kGroup);
  nextUid.reset();
  auto warnings = [](const Peer& p) {
    std::vector<session::Warning> out;
    for (const std::string& f : p.Of(Type::kWarning)) {
      session::Warning w;
      EXPECT_TRUE(session::Decode(f, w));
      out.push_back(w);
    }
    return out;
  };

  for (int i = 0; i < 8; ++i) controller->OnMonitorTimer();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return controller->Config().aUps[0]->nLastStatus == 0; }));
  server.SetStatus(1, 0);
  for (int i = 0; i < 4; ++i) Pass();
  ASSERT_NE(controller->Config().aUps[0]->pWarnWnd, nullptr);
  for (Peer* p : {root.get(), member.get(), memberTool.get(), other.get()}) {
    ASSERT_TRUE(p->WaitForCount(Type::kWarning, 1));
  }
  const int shownByService = view.warnings;

  ++request;
  EXPECT_EQ(member->Call(session::Encode(Type::kDontShowAgain, session::EntryCommand{request, 1}),
                         request),
            ReplyCode::kOk);
  // Both of the member's sessions close it; nobody else's, nor the service's.
  for (Peer* p : {member.get(), memberTool.get()}) {
    ASSERT_TRUE(p->WaitForCount(Type::kWarning, 2));
    EXPECT_EQ(warnings(*p).back().kind, session::WarningKind::kClose);
  }
  test::Settle(100);
  EXPECT_EQ(warnings(*root).size(), 1u);
  EXPECT_EQ(warnings(*other).size(), 1u);
  ASSERT_NE(controller->Config().aUps[0]->pWarnWnd, nullptr);
  EXPECT_EQ(controller->Config().aUps[0]->bWarnDone, 0);

  // A minute on: the repetition reaches root and the other member, counting down, and the
  // service shows it again; the member sees nothing, not even in a session opened since.
  for (int i = 0; i < 60; ++i) Pass();
  nextUid = 20001;
  auto memberAgain = Attach(Role::kGroup);
  nextUid.reset();
  for (Peer* p : {root.get(), other.get()}) {
    ASSERT_TRUE(p->WaitForCount(Type::kWarning, 2));
    const session::Warning repeat = warnings(*p).back();
    EXPECT_EQ(repeat.kind, session::WarningKind::kRefresh);
    EXPECT_TRUE(repeat.countdown);
    EXPECT_LT(repeat.secondsLeft, warnings(*p).front().secondsLeft - 50);
  }
  EXPECT_EQ(view.warnings, shownByService + 1);
  EXPECT_EQ(warnings(*member).size(), 2u);
  EXPECT_EQ(warnings(*memberTool).size(), 2u);
  EXPECT_TRUE(warnings(*memberAgain).empty());

  // The next event of the same UPS warns the member again.
  server.SetStatus(0, 0);
  for (int i = 0; i < 2; ++i) Pass();
  server.SetStatus(1, 0);
  for (int i = 0; i < 4; ++i) Pass();
  ASSERT_TRUE(memberAgain->WaitForCount(Type::kWarning, 1));
  EXPECT_EQ(warnings(*memberAgain).back().kind, session::WarningKind::kShow);

  // Root's choice ends the service's warning for everybody.
  const size_t otherBefore = warnings(*other).size();
  ++request;
  EXPECT_EQ(
      root->Call(session::Encode(Type::kDontShowAgain, session::EntryCommand{request, 1}), request),
      ReplyCode::kOk);
  EXPECT_EQ(controller->Config().aUps[0]->pWarnWnd, nullptr);
  ASSERT_TRUE(other->WaitForCount(Type::kWarning, otherBefore + 1));
  EXPECT_EQ(warnings(*other).back().kind, session::WarningKind::kClose);
  ASSERT_TRUE(memberAgain->WaitForCount(Type::kWarning, 2));
  EXPECT_EQ(warnings(*memberAgain).back().kind, session::WarningKind::kClose);
}

// A shutdown command the service cannot read is said at its start in the journal, on the
// terminals and in every window, also in a window that attaches long after the start.
TEST_F(SessionServerTest, AnUnreadableShutdownCommandIsSaidEverywhereAtTheStart) {
  WriteConfig({"127.0.0.2"}, 8881);
  ASSERT_TRUE(registry.SetNumber(platform::kProductKey, "dwClientLanguage", 1));
  std::string text;
  ASSERT_TRUE(platform::ReadFile(registry.Path(), text));
  text += "\"sShutdownCommand\"=text:\"/usr/local/bin/graceful 50%\"\n";
  ASSERT_TRUE(platform::WriteFileAtomic(registry.Path(), text, 0644));
  const std::string line = std::to_string(std::count(text.begin(), text.end(), '\n'));
  const std::string runs = platform::DefaultShutdownCommand(false);
  const std::string said = "the shutdown command in " + registry.Path() + " line " + line +
                           " cannot be read: " + runs + " will run";

  test::RecordingTerminals terminals;
  ServiceView service(&terminals);
  testing::internal::CaptureStderr();
  Start(&service);
  const std::string journal = testing::internal::GetCapturedStderr();
  EXPECT_NE(journal.find("Tarvex Client 3.0: " + said + "\n"), std::string::npos) << journal;
  ASSERT_EQ(terminals.sent.size(), 2u);
  EXPECT_NE(terminals.sent[0].find(said), std::string::npos) << terminals.sent[0];

  // A window attached later is told too, with what it renders its own language from.
  for (int i = 0; i < 3; ++i) Pass();
  auto peer = Attach(Role::kGroup);
  ASSERT_TRUE(peer->WaitForCount(Type::kMessageBox, 1));
  session::MessageBoxFrame box;
  ASSERT_TRUE(session::Decode(peer->Of(Type::kMessageBox).front(), box));
  EXPECT_EQ(box.text, said);
  EXPECT_EQ(box.textId, 57790u);
  EXPECT_EQ(box.values, (std::vector<std::string>{registry.Path(), line, runs}));
  test::LoadPolishTexts();
  std::string polish = LoadStr(box.textId);
  test::LoadEnglishTexts();
  for (const std::string& v : box.values) polish = FormatText(polish, v);
  EXPECT_NE(polish.find("wiersz " + line), std::string::npos) << polish;
  EXPECT_NE(polish.find(runs), std::string::npos) << polish;
  peer.reset();
  controller.reset();  // before the view it was given
}

// Who may change: root and the client's user always; a group member only after the options
// password, whatever "Allow changes" says (that is the windows' own gate); with no password
// set a member only watches. A stranger is not even let in.
TEST_F(SessionServerTest, RightsFollowRoleAndPasswordNotTheLock) {
  WriteConfig({}, 8881, [](ClientConfig& cfg) { ASSERT_TRUE(cfg.options.SetPassword("secret")); });
  Start();
  struct Case {
    const char* name;
    Role role;
    bool locked;
    bool passwordSet;
    const char* password;  // given first; nullptr: none
    ReplyCode passwordReply;
    ReplyCode change;
  };
  const Case cases[] = {
      {"root, locked", Role::kRoot, true, true, nullptr, ReplyCode::kOk, ReplyCode::kOk},
      {"owner, locked", Role::kOwner, true, true, nullptr, ReplyCode::kOk, ReplyCode::kOk},
      {"owner, no password set", Role::kOwner, false, false, nullptr, ReplyCode::kOk,
       ReplyCode::kOk},
      {"group, unlocked", Role::kGroup, false, true, nullptr, ReplyCode::kOk, ReplyCode::kNoRight},
      {"group, locked", Role::kGroup, true, true, nullptr, ReplyCode::kOk, ReplyCode::kNoRight},
      {"group, right password", Role::kGroup, true, true, "secret", ReplyCode::kOk, ReplyCode::kOk},
      {"group, unlocked, right password", Role::kGroup, false, true, "secret", ReplyCode::kOk,
       ReplyCode::kOk},
      {"group, wrong password", Role::kGroup, true, true, "guess", ReplyCode::kWrongPassword,
       ReplyCode::kNoRight},
      {"group, no password set", Role::kGroup, false, false, "", ReplyCode::kNoRight,
       ReplyCode::kNoRight},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsValues values;
    values.allowChanges = !c.locked;
    if (!c.passwordSet) values.newPassword = "";
    if (c.passwordSet && !controller->Config().options.HasPassword()) values.newPassword = "secret";
    ASSERT_TRUE(controller->ApplyOptions(values));
    clock.AdvanceSeconds(120);  // past any pause an earlier case earned
    auto peer = Attach(c.role);
    const uint8_t rights = peer->Hello().rights;
    const bool full = c.role != Role::kGroup;
    EXPECT_EQ((rights & session::kRightChange) != 0, full);
    EXPECT_EQ((rights & session::kRightRunProgram) != 0, full);
    EXPECT_NE(rights & session::kRightDisplay, 0) << "every session chooses its display";
    if (c.password != nullptr) {
      ++request;
      EXPECT_EQ(peer->Call(session::Encode(session::CheckPassword{request, c.password}), request),
                c.passwordReply);
    }
    const size_t before = controller->Config().aUps.size();
    const std::string address = "127.0.3." + std::to_string(++n);
    ++request;
    EXPECT_EQ(peer->Change([&](ClientConfig& cfg) { AddAddress(cfg, address); }, request),
              c.change);
    EXPECT_EQ(controller->Config().aUps.size(), before + (c.change == ReplyCode::kOk ? 1 : 0));
  }

  nextRole = Role::kStranger;
  Peer stranger(SocketPath());
  ASSERT_TRUE(stranger.WaitForCount(Type::kRefused, 1));
  EXPECT_TRUE(stranger.Of(Type::kHello).empty());
  EXPECT_TRUE(stranger.Of(Type::kImage).empty());
  EXPECT_TRUE(WaitFor([&] { return stranger.Closed(); }));
}

// What members of group tarvex tried against the protection: every attack through the real
// socket, each answered with its refusal and the configuration left as it was; what a member
// may do passes.
TEST_F(SessionServerTest, MembersCannotTurnTheProtectionAgainstTheComputer) {
  WriteConfig({"127.0.0.2"}, 8881, [](ClientConfig& cfg) {
    ASSERT_TRUE(cfg.options.SetPassword("secret"));
    cfg.options.bLocked = 0;  // "Allow changes" on, as installed
    cfg.aUps[0]->SetDefaultActions();
    cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE].sProgram = "/usr/bin/logger mains";
  });
  Start();
  using Edit = std::function<void(ClientConfig&)>;
  auto ev = [](ClientConfig& cfg, int event) -> CUPSEventCfg& {
    return cfg.aUps[0]->aEvents[static_cast<size_t>(event)];
  };
  struct Case {
    const char* name;
    Role role;
    bool password;  // the session gives the options password first
    Edit edit;
    ReplyCode expected;
  };
  const Case cases[] = {
      {"false shutdown: communication loss shuts down at once", Role::kGroup, false,
       [&](ClientConfig& c) {
         ev(c, EVENT_COMM_LOSS).bShutdown = 1;
         ev(c, EVENT_COMM_LOSS).nShutdownDelay = 0;
       },
       ReplyCode::kNoRight},
      {"false shutdown: at every start", Role::kGroup, false,
       [&](ClientConfig& c) { ev(c, EVENT_PROGRAM_STARTUP).bShutdown = 1; }, ReplyCode::kNoRight},
      {"false shutdown: a new entry that shuts down at once", Role::kGroup, false,
       [&](ClientConfig& c) {
         AddAddress(c, "127.0.7.1");
         c.aUps[1]->aEvents[EVENT_COMM_LOSS].bShutdown = 1;
       },
       ReplyCode::kNoRight},
      {"protection off: mains failure unanswered", Role::kGroup, false,
       [&](ClientConfig& c) { ev(c, EVENT_MAINS_FAILURE).bShutdown = 0; }, ReplyCode::kNoRight},
      {"protection off: battery discharged waits 22 days", Role::kGroup, false,
       [&](ClientConfig& c) { ev(c, EVENT_BATTERY_DISCHARGED).nShutdownDelay = 32767 * 60; },
       ReplyCode::kNoRight},
      {"protection off: the entry removed", Role::kGroup, false,
       [&](ClientConfig& c) { c.aUps.clear(); }, ReplyCode::kNoRight},
      {"a task", Role::kGroup, false,
       [&](ClientConfig& c) {
         c.aTasks.push_back(
             std::make_unique<CTaskConfig>(*MakeTask(2031, 1, 1, 3, 0, 1, false, 0, 0)));
       },
       ReplyCode::kNoRight},
      {"another server port", Role::kGroup, false, [&](ClientConfig& c) { c.options.nPort = 9; },
       ReplyCode::kNoRight},
      {"the language", Role::kGroup, false, [&](ClientConfig& c) { c.nLanguage = 1; },
       ReplyCode::kNoRight},
      {"Run planted while Run is off", Role::kGroup, true,
       [&](ClientConfig& c) { ev(c, EVENT_SYSTEM_SHUTDOWN).sProgram = "/tmp/mine"; },
       ReplyCode::kRunProgram},
      {"Run arguments changed", Role::kGroup, true,
       [&](ClientConfig& c) { ev(c, EVENT_MAINS_FAILURE).sProgram += " ; /tmp/mine"; },
       ReplyCode::kRunProgram},
      {"Run planted on a new entry", Role::kGroup, true,
       [&](ClientConfig& c) {
         AddAddress(c, "127.0.7.2");
         c.aUps[1]->aEvents[EVENT_AVR_MODE].sProgram = "/tmp/mine";
       },
       ReplyCode::kRunProgram},
      {"an image over the entry cap", Role::kOwner, false,
       [&](ClientConfig& c) {
         for (int i = 0; i < 300; ++i) AddAddress(c, "127.0.8." + std::to_string(i));
       },
       ReplyCode::kTooLarge},
      {"a task that is not valid", Role::kOwner, false,
       [&](ClientConfig& c) {
         auto t = std::make_unique<CTaskConfig>(*MakeTask(2031, 1, 1, 3, 0, 1, false, 0, 0));
         t->nAction = 2;
         t->nRestartDelay = 0;
         c.aTasks.push_back(std::move(t));
       },
       ReplyCode::kBadTask},
      // What each may do.
      {"member: readouts and panels", Role::kGroup, false,
       [&](ClientConfig& c) {
         c.aUps[0]->aReadout = {3, 2, 1, 0};
         c.aUps[0]->aPanel = {2, 1, 0};
       },
       ReplyCode::kOk},
      {"member with the password: a shutdown delay", Role::kGroup, true,
       [&](ClientConfig& c) { ev(c, EVENT_MAINS_FAILURE).nShutdownDelay = 120; }, ReplyCode::kOk},
      {"member with the password: Run on with root's program", Role::kGroup, true,
       [&](ClientConfig& c) { ev(c, EVENT_MAINS_FAILURE).bRun = 1; }, ReplyCode::kOk},
      {"owner: the program", Role::kOwner, false,
       [&](ClientConfig& c) { ev(c, EVENT_MAINS_FAILURE).sProgram = "/usr/bin/logger power"; },
       ReplyCode::kOk},
      {"root: a program while Run is off", Role::kRoot, false,
       [&](ClientConfig& c) { ev(c, EVENT_SYSTEM_SHUTDOWN).sProgram = "/usr/bin/sync"; },
       ReplyCode::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.AdvanceSeconds(120);
    auto peer = Attach(c.role);
    if (c.password) {
      ++request;
      ASSERT_EQ(peer->Call(session::Encode(session::CheckPassword{request, "secret"}), request),
                ReplyCode::kOk);
      ASSERT_TRUE(WaitFor([&] { return peer->Hello().rights & session::kRightChange; }));
    }
    const std::string before = session::SessionImage(controller->Config());
    const std::string file = CfgBytes();
    ++request;
    EXPECT_EQ(peer->Change(c.edit, request), c.expected);
    if (c.expected != ReplyCode::kOk) {
      EXPECT_EQ(session::SessionImage(controller->Config()), before);
      EXPECT_EQ(CfgBytes(), file);
    } else {
      ClientConfig want = peer->Config();
      c.edit(want);
      ClientConfig now;
      ASSERT_TRUE(ReadConfigBytes(session::SessionImage(controller->Config()), now));
      EXPECT_EQ(now.aUps[0]->aReadout, want.aUps[0]->aReadout);
      EXPECT_EQ(now.aUps[0]->aEvents[EVENT_MAINS_FAILURE].sProgram,
                want.aUps[0]->aEvents[EVENT_MAINS_FAILURE].sProgram);
      EXPECT_EQ(now.aUps[0]->aEvents[EVENT_MAINS_FAILURE].nShutdownDelay,
                want.aUps[0]->aEvents[EVENT_MAINS_FAILURE].nShutdownDelay);
    }
  }

  // A watch-only session does not spare its user's terminals the warnings; a window does.
  nextUid = ::geteuid();  // both of this test's own user
  auto tool = Attach(Role::kGroup);
  EXPECT_FALSE(controller->Sessions()->WindowShowsWarnings(::geteuid()));
  auto window = Attach(Role::kGroup);
  ++request;
  EXPECT_EQ(window->Call(session::Encode(Type::kShowsWarnings, session::EntryCommand{request, 0}),
                         request),
            ReplyCode::kOk);
  EXPECT_TRUE(controller->Sessions()->WindowShowsWarnings(::geteuid()));
  EXPECT_FALSE(controller->Sessions()->WindowShowsWarnings(::geteuid() + 1));
  window.reset();
  EXPECT_TRUE(WaitFor([&] { return !controller->Sessions()->WindowShowsWarnings(::geteuid()); }));

  // The events log is root's record; a warning is closed by whoever is shown it.
  auto member = Attach(Role::kGroup);
  ++request;
  EXPECT_EQ(
      member->Call(session::Encode(Type::kClearLog, session::EntryCommand{request, 0}), request),
      ReplyCode::kNoRight);
  ++request;
  EXPECT_EQ(member->Call(session::Encode(Type::kDontShowAgain, session::EntryCommand{request, 1}),
                         request),
            ReplyCode::kOk);
}

TEST_F(SessionServerTest, OldRevisionIsRefusedWhileTheCurrentOneIsAppliedAndSeenByAnother) {
  WriteConfig({"127.0.0.2"}, 8881);
  Start();
  auto a = Attach(Role::kOwner);
  auto b = Attach(Role::kOwner);
  const uint64_t base = a->Image().revision;
  EXPECT_EQ(b->Image().revision, base);

  ++request;
  EXPECT_EQ(a->Change([](ClientConfig& cfg) { AddAddress(cfg, "127.0.4.1"); }, request),
            ReplyCode::kOk);
  ASSERT_TRUE(b->WaitForCount(Type::kImage, 2));
  EXPECT_EQ(b->Image().revision, base + 1);
  ASSERT_EQ(b->Config().aUps.size(), 2u);
  EXPECT_EQ(b->Config().aUps[1]->sAddress, "127.0.4.1");
  EXPECT_EQ(b->Config().aUps[1]->dwId, 2u);  // the service numbers new entries
  const std::string saved = CfgBytes();

  // B's change was made to the image before A's: refused, with the current image again.
  ++request;
  const size_t images = b->Of(Type::kImage).size();
  EXPECT_EQ(b->Change([](ClientConfig& cfg) { AddAddress(cfg, "127.0.4.2"); }, request, base),
            ReplyCode::kStale);
  ASSERT_TRUE(b->WaitForCount(Type::kImage, images + 1));
  EXPECT_EQ(controller->Config().aUps.size(), 2u);
  EXPECT_EQ(CfgBytes(), saved);

  // Made again on the current image, it is applied and A sees both.
  ++request;
  EXPECT_EQ(b->Change([](ClientConfig& cfg) { AddAddress(cfg, "127.0.4.2"); }, request),
            ReplyCode::kOk);
  ASSERT_TRUE(WaitFor([&] { return a->Image().revision == base + 2; }));
  const ClientConfig seen = a->Config();
  ASSERT_EQ(seen.aUps.size(), 3u);
  EXPECT_EQ(seen.aUps[2]->sAddress, "127.0.4.2");
  // And what the service saved is what it shows.
  ClientConfig file;
  ASSERT_TRUE(ReadConfigBytes(CfgBytes(), file));
  EXPECT_EQ(file.aUps.size(), 3u);

  // Images are checked off the main thread, one per session: a second one sent before the
  // first is answered is busy. Two sessions' images of one revision checked together: the
  // one checked second was found against a revision that is gone, and is stale rather than
  // undoing the first (its image lacks the first one's entry).
  const uint64_t now = a->Image().revision;
  ClientConfig first = a->Config();
  AddAddress(first, "127.0.4.3");
  ClientConfig second = b->Config();
  AddAddress(second, "127.0.4.4");
  const uint32_t ra = ++request, rbusy = ++request, rb = ++request;
  a->Send(session::Encode(session::ApplyImage{ra, now, WriteConfigBytes(first)}) +
          session::Encode(session::ApplyImage{rbusy, now, WriteConfigBytes(first)}));
  b->Send(session::Encode(session::ApplyImage{rb, now, WriteConfigBytes(second)}));
  EXPECT_EQ(a->Call("", ra), ReplyCode::kOk);
  EXPECT_EQ(a->Call("", rbusy), ReplyCode::kBusy);
  EXPECT_EQ(b->Call("", rb), ReplyCode::kStale);
  ASSERT_EQ(controller->Config().aUps.size(), 4u);
  EXPECT_EQ(controller->Config().aUps[3]->sAddress, "127.0.4.3");
}

// One image that removes an entry and adds another: the new one may take the freed number,
// and still gets the settings the image gave it; options, language and tasks follow too.
TEST_F(SessionServerTest, ImageAppliesDevicesSettingsOptionsLanguageAndTasks) {
  WriteConfig({"127.0.0.2"}, 8881,
              [](ClientConfig& cfg) { ASSERT_TRUE(cfg.options.SetPassword("secret")); });
  Start();
  auto peer = Attach(Role::kOwner);
  ++request;
  EXPECT_EQ(peer->Change(
                [](ClientConfig& cfg) {
                  cfg.aUps.clear();
                  AddAddress(cfg, "192.0.2.200");  // this computer: tasks may stay
                  cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE].nFirstWarn = 77;
                  // Letters of code page 1250 pass the one-line rule; the body is not one line.
                  CUPSEventCfg& mail = cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE];
                  mail.bMail = 1;
                  mail.sSubject =
                      "Awaria zasilania \xB3\xF3"
                      "d\xBC";
                  mail.sMailText = "Linia 1\r\nLinia 2";
                  cfg.aUps[0]->aReadout = {3, 2, 1, 0};
                  cfg.options.nPort = 9001;
                  cfg.options.bLocked = 1;
                  cfg.nLanguage = 1;
                  auto task = std::make_unique<CTaskConfig>();
                  task->nAction = 1;
                  task->tWhen = TaskDateTime{2030, 1, 2, 3, 4, 0};
                  cfg.aTasks.push_back(std::move(task));
                },
                request),
            ReplyCode::kOk);
  const ClientConfig& now = controller->Config();
  ASSERT_EQ(now.aUps.size(), 1u);
  EXPECT_EQ(now.aUps[0]->sAddress, "192.0.2.200");
  EXPECT_EQ(now.aUps[0]->dwId, 1u);
  EXPECT_EQ(now.aUps[0]->aEvents[EVENT_MAINS_FAILURE].nFirstWarn, 77u);
  EXPECT_EQ(now.aUps[0]->aEvents[EVENT_MAINS_FAILURE].sSubject,
            "Awaria zasilania \xB3\xF3"
            "d\xBC");
  EXPECT_EQ(now.aUps[0]->aEvents[EVENT_MAINS_FAILURE].sMailText, "Linia 1\r\nLinia 2");
  EXPECT_EQ(now.aUps[0]->aReadout, (std::array<uint8_t, 4>{3, 2, 1, 0}));
  EXPECT_EQ(now.options.nPort, 9001u);
  EXPECT_EQ(now.options.bLocked, 1);
  EXPECT_EQ(now.nLanguage, 1u);
  ASSERT_EQ(now.aTasks.size(), 1u);
  EXPECT_EQ(now.aTasks[0]->tWhen.year, 2030);
  EXPECT_TRUE(now.options.CheckPassword("secret")) << "an image never touches the password";
  ClientConfig file;
  ASSERT_TRUE(ReadConfigBytes(CfgBytes(), file));
  EXPECT_EQ(file.options.nPort, 9001u);
  EXPECT_EQ(file.aUps.at(0)->aEvents[EVENT_MAINS_FAILURE].nFirstWarn, 77u);
}

TEST_F(SessionServerTest, BrokenOversizedAndUnloadableInputChangesNothing) {
  WriteConfig({"127.0.0.2"}, 8881);
  Start();
  auto watcher = Attach(Role::kOwner);
  const std::string saved = CfgBytes();
  const uint64_t revision = watcher->Image().revision;

  auto header = [](uint32_t n) {
    std::string h(4, '\0');
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return h;
  };
  struct Closing {
    const char* name;
    std::string bytes;
  };
  const Closing closing[] = {
      {"over the cap", header(session::kMaxFrame + 1) + std::string(64, 'x')},
      {"no length", header(0)},
      {"a payload that does not parse", header(3) + std::string("\x41\x01\x02", 3)},
      {"bytes left over", header(10) + "\x44" + std::string(8, '\0') + "!"},
      {"a type nobody sends", header(1) + std::string("\x7f", 1)},
  };
  for (const Closing& c : closing) {
    SCOPED_TRACE(c.name);
    auto peer = Attach(Role::kOwner);
    peer->Send(c.bytes);
    ASSERT_TRUE(peer->WaitForCount(Type::kRefused, 1));
    EXPECT_TRUE(WaitFor([&] { return peer->Closed(); }));
  }

  struct Refused {
    const char* name;
    std::function<std::string(ClientConfig&)> image;
  };
  const Refused refused[] = {
      {"an image that does not load", [](ClientConfig&) { return std::string("\x01\x02\x03"); }},
      {"two entries with one address",
       [](ClientConfig& cfg) {
         AddAddress(cfg, "127.0.0.2 ");
         return WriteConfigBytes(cfg);
       }},
      {"an empty address",
       [](ClientConfig& cfg) {
         AddAddress(cfg, "  ");
         return WriteConfigBytes(cfg);
       }},
      {"a known entry with another address",
       [](ClientConfig& cfg) {
         cfg.aUps[0]->sAddress = "127.0.0.9";
         return WriteConfigBytes(cfg);
       }},
      // The dialogs' one-line rule holds for a session's image too.
      {"an address with a line break",
       [](ClientConfig& cfg) {
         AddAddress(cfg, "10.0.0.1\n10.0.0.2");
         return WriteConfigBytes(cfg);
       }},
      {"a recipient with an SMTP command",
       [](ClientConfig& cfg) {
         cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE].sMailTo = "a@b>\r\nRCPT TO:<x@y>";
         return WriteConfigBytes(cfg);
       }},
      {"a program with an escape",
       [](ClientConfig& cfg) {
         cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE].sProgram = "/bin/true\x1b[2J";
         return WriteConfigBytes(cfg);
       }},
  };
  auto peer = Attach(Role::kOwner);
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    ClientConfig cfg = peer->Config();
    ++request;
    EXPECT_EQ(
        peer->Call(session::Encode(session::ApplyImage{request, revision, c.image(cfg)}), request),
        ReplyCode::kBadImage);
    EXPECT_FALSE(peer->Closed());
  }

  EXPECT_EQ(CfgBytes(), saved);
  EXPECT_EQ(controller->Sessions()->Revision(), revision);
  ASSERT_EQ(controller->Config().aUps.size(), 1u);
  // The watcher was never disturbed and the service goes on.
  EXPECT_FALSE(watcher->Closed());
  Pass();
  EXPECT_TRUE(watcher->WaitForCount(Type::kState, 2));
}

// A peer that connects and then never reads: the passes go on without waiting for it, and
// once its queue is full it is dropped while a reading session stays.
TEST_F(SessionServerTest, SessionThatNeverReadsIsDroppedAndThePassesGoOn) {
  WriteManyEntries(300, 8881);
  Start();
  controller->Sessions()->SetQueueLimit(256 * 1024);
  auto reader = Attach(Role::kOwner);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", SocketPath().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(WaitFor([&] { return controller->Sessions()->SessionCount() == 2; }));

  // A state frame of 300 entries is tens of kilobytes; a handful of passes fill the queue.
  int passes = 0;
  while (controller->Sessions()->SessionCount() == 2 && passes < 200) {
    controller->OnMonitorTimer();
    test::Settle(5);
    ++passes;
  }
  EXPECT_LT(passes, 200) << "the silent session was never dropped";
  EXPECT_TRUE(WaitFor([&] { return controller->Sessions()->SessionCount() == 1; }));
  const size_t states = reader->Of(Type::kState).size();
  controller->OnMonitorTimer();
  EXPECT_TRUE(reader->WaitForCount(Type::kState, states + 1));
  EXPECT_FALSE(reader->Closed());
  ::close(fd);
}

// The state frame keeps the blocks of entries that did not change: whatever changes between
// passes (a reading, a text, the list itself) reaches the session byte for byte as a fresh
// encoding of the whole state would.
TEST_F(SessionServerTest, EveryStateFrameReadsAsAFreshEncodingOfTheState) {
  WriteConfig({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 1);
  Start();
  auto peer = Attach(Role::kOwner);
  UpsList& ups = controller->Config().aUps;
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"nothing", [] {}},
      {"a reading", [&] { ups[1]->readings.wInputVoltage = 2291; }},
      {"a longer text", [&] { ups[0]->sLocation = std::string(300, 'L'); }},
      {"a shorter text", [&] { ups[0]->sLocation = "Rack 2"; }},
      {"the state and a count",
       [&] {
         ups[2]->nLastStatus = STATE_ON_BATTERY;
         ups[2]->nNoReply = 7;
       }},
      {"the countdown", [&] { ups[1]->nShutdownLeft = 42; }},
      {"an entry gone", [&] { ups.erase(ups.begin()); }},
      {"the list reordered", [&] { std::swap(ups[0], ups[1]); }},
      {"an entry added",
       [&] {
         auto e = std::make_unique<CUPSConfig>();
         e->dwId = 77;
         e->sAddress = "10.0.0.77";
         e->sModel = "M";
         ups.push_back(std::move(e));
       }},
  };
  for (const auto& [what, change] : steps) {
    change();
    const size_t before = peer->Of(Type::kState).size();
    controller->Sessions()->OnPassDone();
    ASSERT_TRUE(peer->WaitForCount(Type::kState, before + 1)) << what;
    session::State fresh;
    fresh.alarm = controller->Alarm();
    for (const auto& e : ups) fresh.entries.push_back(session::StateOf(*e));
    EXPECT_EQ(peer->Of(Type::kState).back(),
              session::Encode(fresh).substr(session::kHeaderSize + 1))
        << what;
  }
}

// The run's last log line ("Program shutdown") is written as the client closes its sessions:
// it still reaches every session that reads, and one that reads nothing, its queue full,
// neither holds up the exit nor keeps the others from their line.
TEST_F(SessionServerTest, TheLastLogLineReachesTheSessionsBeforeTheyClose) {
  WriteManyEntries(300, 1);
  Start();
  std::vector<std::unique_ptr<Peer>> readers;
  for (int i = 0; i < 2; ++i) readers.push_back(Attach(Role::kOwner));

  const int stuck = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stuck, 0);
  const int small = 4096;
  ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", SocketPath().c_str());
  ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(WaitFor([&] { return controller->Sessions()->SessionCount() == 3; }));
  // State frames of 300 entries, more than the silent peer's socket holds, wait for it.
  for (int i = 0; i < 3; ++i) controller->OnMonitorTimer();
  test::Settle(20);
  ASSERT_EQ(controller->Sessions()->SessionCount(), 3u);
  ASSERT_GT(controller->Sessions()->HeldBytes(), 0u) << "the silent peer's queue is empty";

  controller->OnDestroy();
  for (const auto& peer : readers) {
    EXPECT_TRUE(WaitFor([&] { return peer->Closed(); })) << "the session was not closed";
    test::Settle(20);
    std::vector<int> codes;
    for (const std::string& f : peer->Of(Type::kLogLine)) {
      session::LogLine line;
      ASSERT_TRUE(session::Decode(f, line));
      ASSERT_TRUE(CEventLog::HasValidCodes(line.stored)) << line.stored;
      codes.push_back((line.stored[9] - '0') * 10 + (line.stored[10] - '0'));
    }
    // One line per entry, the run's last.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), EVENT_PROGRAM_SHUTDOWN), 300);
    EXPECT_FALSE(codes.empty() || codes.back() != EVENT_PROGRAM_SHUTDOWN);
  }
  ::close(stuck);
}

// Floods of password frames: the hashing runs on one worker for the whole service, so the
// monitor passes go on; a wrong password pauses every peer; what does not fit the queue is
// refused at once, never kept.
TEST_F(SessionServerTest, PasswordFloodsNeitherStallThePassesNorQueueUp) {
  WriteConfig({"127.0.0.2"}, 8881,
              [](ClientConfig& cfg) { ASSERT_TRUE(cfg.options.SetPassword("secret")); });
  Start();
  auto member = Attach(Role::kGroup);
  ++request;
  ASSERT_EQ(member->Call(session::Encode(session::CheckPassword{request, "secret"}), request),
            ReplyCode::kOk);
  ASSERT_TRUE(WaitFor([&] { return member->Hello().rights & session::kRightChange; }));

  // 320 pipelined SetPassword frames at one revision, sent in one write.
  const uint64_t revision = member->Image().revision;
  std::string flood;
  const uint32_t first = request + 1;
  for (int i = 0; i < 320; ++i) {
    flood += session::Encode(session::SetPassword{++request, revision, "new" + std::to_string(i)});
  }
  const size_t states = member->Of(Type::kState).size();
  member->Send(flood);
  // A pass right after: its state goes out while the hashes are still to come.
  clock.AdvanceSeconds(1);
  controller->OnMonitorTimer();
  EXPECT_TRUE(member->WaitForCount(Type::kState, states + 1, 2000))
      << "the monitor pass waited for the password hashes";
  ASSERT_TRUE(WaitFor([&] { return member->Of(Type::kReply).size() >= 320 + 1; }, 60000));
  int ok = 0, busy = 0;
  for (const std::string& r : member->Of(Type::kReply)) {
    session::Reply m;
    ASSERT_TRUE(session::Decode(r, m));
    if (m.request < first) continue;
    ok += m.code == ReplyCode::kOk ? 1 : 0;
    busy += m.code == ReplyCode::kBusy ? 1 : 0;
  }
  EXPECT_EQ(ok + busy, 320);
  EXPECT_LE(ok, 20) << "one hash at a time per session: the rest are refused, not queued";
  EXPECT_GE(ok, 1);

  // Eight sessions each try a wrong password at once: one is checked, the rest wait out the
  // shared pause or are told the queue is full; none is checked during the pause.
  std::vector<std::unique_ptr<Peer>> guessers;
  for (int i = 0; i < 8; ++i) guessers.push_back(Attach(Role::kGroup));
  clock.AdvanceSeconds(120);
  const uint32_t base = request;
  for (size_t i = 0; i < guessers.size(); ++i) {
    guessers[i]->Send(session::Encode(
        session::CheckPassword{base + 1 + static_cast<uint32_t>(i), "guess" + std::to_string(i)}));
  }
  std::map<ReplyCode, int> codes;
  for (size_t i = 0; i < guessers.size(); ++i) {
    ASSERT_TRUE(guessers[i]->WaitForCount(Type::kReply, 1, 30000));
    session::Reply m;
    ASSERT_TRUE(session::Decode(guessers[i]->Of(Type::kReply).back(), m));
    ++codes[m.code];
  }
  EXPECT_LE(codes[ReplyCode::kWrongPassword], 1);
  EXPECT_EQ(codes[ReplyCode::kWrongPassword] + codes[ReplyCode::kWait] + codes[ReplyCode::kBusy],
            8);
  EXPECT_GE(codes[ReplyCode::kBusy], 8 - static_cast<int>(SessionServer::kPasswordQueue));
}

// A watch-only member cannot exhaust the service: its frames are small, all such sessions
// share a memory budget, and root and the client's user always find a slot.
TEST_F(SessionServerTest, WatchOnlySessionsAreSmallBoundedAndRootKeepsASlot) {
  WriteConfig({"127.0.0.2"}, 8881);
  Start();
  auto header = [](uint32_t n) {
    std::string h(4, '\0');
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return h;
  };
  // An unfinished frame of 64 MiB is refused at its header.
  auto member = Attach(Role::kGroup);
  member->Send(header(64u * 1024 * 1024) + "\x41" + std::string(60000, 'x'));
  ASSERT_TRUE(member->WaitForCount(Type::kRefused, 1));
  EXPECT_TRUE(WaitFor([&] { return member->Closed(); }));
  // The same frame from the owner is read until the whole cap, then refused as well.
  auto owner = Attach(Role::kOwner);
  owner->Send(header(session::kMaxFrame + 1));
  ASSERT_TRUE(owner->WaitForCount(Type::kRefused, 1));

  // Members holding half-sent frames just under their cap: the budget drops them as they
  // go over it; root is not counted and stays.
  const size_t budget = 64 * 1024;
  controller->Sessions()->SetMemoryBudget(budget);
  auto root = Attach(Role::kRoot);
  root->Send(header(200000) + "\x41" + std::string(150000, 'r'));
  std::vector<std::unique_ptr<Peer>> holders;
  const std::string image = session::SessionImage(controller->Config());
  for (int i = 0; i < 30; ++i) {
    holders.push_back(Attach(Role::kGroup));
    holders.back()->Send(header(static_cast<uint32_t>(image.size() + 2048)) + "\x41" +
                         std::string(image.size() + 2000, 'm'));
  }
  test::Settle(300);
  int dropped = 0;
  for (const auto& h : holders) dropped += h->Closed() ? 1 : 0;
  EXPECT_GT(dropped, 0);
  EXPECT_LE(controller->Sessions()->HeldBytes(), budget + 200000 + 64 * 1024);
  EXPECT_FALSE(root->Closed());
  holders.clear();
  root.reset();
  owner.reset();
  ASSERT_TRUE(WaitFor([&] { return controller->Sessions()->SessionCount() == 0; }));

  // Every ordinary slot taken by members: the next member is refused, root still comes in.
  controller->Sessions()->SetMemoryBudget(SessionServer::kDefaultMemoryBudget);
  std::vector<std::unique_ptr<Peer>> crowd;
  for (int i = 0; i < SessionServer::kMaxSessions - SessionServer::kKeptSlots; ++i) {
    crowd.push_back(Attach(Role::kGroup));
  }
  nextRole = Role::kGroup;
  Peer late(SocketPath());
  ASSERT_TRUE(late.WaitForCount(Type::kRefused, 1));
  auto admin = Attach(Role::kRoot);
  EXPECT_FALSE(admin->Of(Type::kHello).empty());
  auto service = Attach(Role::kOwner);
  EXPECT_FALSE(service->Of(Type::kHello).empty());
}

// One member opening hundreds of sessions holds a few slots; the other members' windows and
// trvx-config still attach, and the refused connections cost the service nothing.
TEST_F(SessionServerTest, OneMembersCrowdLeavesTheOtherMembersTheirSlots) {
  WriteConfig({"127.0.0.2"}, 8881);
  Start();
  nextRole = Role::kGroup;
  nextUid = 20001;
  std::vector<std::unique_ptr<Peer>> crowd;
  int attached = 0;
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto p = std::make_unique<Peer>(SocketPath());
    ASSERT_TRUE(WaitFor([&] { return !p->Of(Type::kState).empty() || p->Closed(); }))
        << "connection " << i << " neither welcomed nor refused";
    if (p->Of(Type::kState).empty()) {
      ++refused;
      EXPECT_EQ(p->Of(Type::kRefused).size(), 1u);
    } else {
      ++attached;
      crowd.push_back(std::move(p));  // held open
    }
  }
  EXPECT_EQ(attached, SessionServer::kSessionsPerUser);
  EXPECT_EQ(refused, 300 - SessionServer::kSessionsPerUser);
  EXPECT_EQ(controller->Sessions()->SessionCount(),
            static_cast<size_t>(SessionServer::kSessionsPerUser));

  // Another member's window, and trvx-config of a third.
  nextUid = 20002;
  auto window = Attach(Role::kGroup);
  EXPECT_TRUE(window->Of(Type::kRefused).empty());
  EXPECT_EQ(window->Hello().role, Role::kGroup);
  nextUid = 20003;
  platform::RegistryStore store(dir.File("tool-registry"));
  ASSERT_TRUE(store.SetString(platform::kProductKey, "sUpsClientPath", dir.Path()));
  std::string out;
  EXPECT_EQ(RunConfigTool(Role::kGroup, store, {"client", "show"}, "", out), 0) << out;
  EXPECT_NE(out.find("127.0.0.2"), std::string::npos) << out;
  // Root and the client's user are never counted against anybody.
  nextUid.reset();
  std::vector<std::unique_ptr<Peer>> admins;
  for (int i = 0; i < 2 * SessionServer::kSessionsPerUser; ++i)
    admins.push_back(Attach(Role::kRoot));
  for (const auto& a : admins) EXPECT_TRUE(a->Of(Type::kRefused).empty());
}

// A member without the password sending refused commands in a loop: each session is closed
// past a hundred refusals in a minute, and 50,000 refused frames make a few journal lines,
// then one summary a minute with the count.
TEST_F(SessionServerTest, AFloodOfRefusedFramesClosesItsSessionsAndHardlyReachesTheJournal) {
  WriteConfig({"127.0.0.2"}, 8881);
  Start();
  test::StderrCapture journal;
  nextUid = 20001;
  std::unique_ptr<Peer> member;
  int sessions = 0;
  int sent = 0;
  size_t firstSessionReplies = 0;
  while (sent < 50'000) {
    if (!member || member->Closed()) {
      if (member && sessions == 1) firstSessionReplies = member->Of(Type::kReply).size();
      member = Attach(Role::kGroup);
      ++sessions;
    }
    std::string batch;
    for (int i = 0; i < 150; ++i) {
      batch += session::Encode(Type::kClearLog, session::EntryCommand{++request, 0});
    }
    const size_t before = member->FrameCount();
    member->Send(batch);
    sent += 150;
    WaitFor([&] { return member->Closed() || member->FrameCount() >= before + 150; }, 3000);
  }
  // Past the summary's minute, the passes write what was held back.
  for (int i = 0; i < 61; ++i) Pass();
  const std::vector<std::string> lines = journal.Lines();
  std::vector<std::string> ours;
  for (const std::string& l : lines) {
    if (l.rfind("TrvxC: session", 0) == 0) ours.push_back(l);
  }
  std::string all;
  for (const std::string& l : ours) all += l + "\n";
  std::printf("%zu journal lines for %d refused frames in %d sessions\n", ours.size(), sent,
              sessions);
  EXPECT_LE(ours.size(), 40u) << all.substr(0, 4000);
  EXPECT_GT(sessions, 300) << "the sessions were not closed";
  // The refusal past the bound is answered, then the session closed.
  EXPECT_EQ(firstSessionReplies, static_cast<size_t>(SessionServer::kMaxRefusals) + 1);
  auto has = [&](const std::string& part) {
    return std::any_of(ours.begin(), ours.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("refused: this session may not ")) << all;
  EXPECT_TRUE(has("closed: more than 100 refused commands within 60 s")) << all;
  EXPECT_TRUE(has("TrvxC: sessions: refused commands: ")) << all;
  EXPECT_TRUE(has("more such lines in the last 6")) << all;
}

// The tool's client against the real service: hello, image, and a change it makes.
TEST_F(SessionServerTest, SessionClientConnectsChangesAndReadsTheNewImage) {
  WriteConfig({"127.0.0.2"}, 8881);
  Start();
  // The blocking client needs the service to run meanwhile: the service lives on this
  // thread, so the client runs on another.
  std::atomic<int> done{0};
  std::string error;
  session::ReplyCode code = ReplyCode::kUnknown;
  uint64_t revision = 0;
  std::thread tool([&] {
    SessionClient client;
    if (client.Connect({dir.Path() + "/run/none", SocketPath()}, 2000, error) ==
        SessionClient::ConnectResult::kConnected) {
      ClientConfig cfg;
      ReadConfigBytes(client.Image().bytes, cfg);
      AddAddress(cfg, "127.0.6.1");
      const uint32_t id = client.NextRequest();
      session::Reply reply;
      if (client.Call(session::Encode(
                          session::ApplyImage{id, client.Image().revision, WriteConfigBytes(cfg)}),
                      id, reply, 5000, error)) {
        code = reply.code;
        revision = client.Image().revision;
      }
    }
    done = 1;
  });
  ASSERT_TRUE(WaitFor([&] { return done.load() == 1; }, 15000));
  tool.join();
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_EQ(code, ReplyCode::kOk);
  EXPECT_EQ(revision, controller->Sessions()->Revision());
  ASSERT_EQ(controller->Config().aUps.size(), 2u);
  EXPECT_EQ(controller->Config().aUps[1]->sAddress, "127.0.6.1");
}

// trvx-config, the real program, against the running service: what each user may do through
// it, a task added by root (a switch-off task once counted as not valid), and a change the
// service applied but could not save.
TEST_F(SessionServerTest, ConfigToolChangesTheRunningClientWithinItsRights) {
  WriteConfig({"192.0.2.200"}, 8881,
              [](ClientConfig& cfg) { ASSERT_TRUE(cfg.options.SetPassword("secret")); });
  Start();
  ASSERT_TRUE(WaitFor([&] { return controller->Scheduler().localUpsListed; }));
  platform::RegistryStore store(dir.File("tool-registry"));
  ASSERT_TRUE(store.SetString(platform::kProductKey, "sUpsClientPath", dir.Path()));

  auto tool = [&](Role role, const std::vector<std::string>& args, const std::string& input,
                  std::string& out) { return RunConfigTool(role, store, args, input, out); };
  struct Case {
    const char* name;
    Role role;
    std::vector<std::string> args;
    const char* input;
    int code;
    const char* says;  // part of the output
    size_t tasks;      // tasks afterwards
  };
  const std::vector<Case> cases = {
      {"root adds a daily switch-off",
       Role::kRoot,
       {"client", "task", "add", "2031-12-17", "03:00", "repeat=daily"},
       "",
       0,
       "added task 1",
       1},
      {"root adds a switch-off and restart",
       Role::kRoot,
       {"client", "task", "add", "2031-12-18", "04:00", "restart-after=01:30"},
       "",
       0,
       "added task 2",
       2},
      {"a member without the password",
       Role::kGroup,
       {"client", "task", "remove", "1"},
       "",
       1,
       "options password",
       2},
      {"a member with a wrong password",
       Role::kGroup,
       {"client", "task", "remove", "1"},
       "guess\n",
       1,
       "Incorrect password.",
       2},
      {"a member with the password",
       Role::kGroup,
       {"client", "task", "remove", "1"},
       "secret\n",
       0,
       "applied by the running TrvxC",
       1},
      {"a member plants a program",
       Role::kGroup,
       {"client", "event", "set", "mains-failure", "run=on", "program=/tmp/mine"},
       "secret\n",
       1,
       "only root and the client's user set the program an event runs",
       1},
      {"a member shuts the computer down at every start",
       Role::kGroup,
       {"client", "event", "set", "program-startup", "shutdown=on", "shutdown-delay=0"},
       "",
       1,
       "options password",
       1},
      {"the service's user removes the task",
       Role::kOwner,
       {"client", "task", "remove", "1"},
       "",
       0,
       "applied by the running TrvxC",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.AdvanceSeconds(120);  // past the pause of a wrong password
    std::string out;
    EXPECT_EQ(tool(c.role, c.args, c.input, out), c.code) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(controller->Config().aTasks.size(), c.tasks);
  }
  EXPECT_TRUE(controller->Config().aUps[0]->aEvents[EVENT_MAINS_FAILURE].sProgram.empty());

  // The file cannot be replaced (a folder stands in its way, as a full disk would refuse
  // it): the service works with the change, and the tool says so instead of "nothing was
  // changed".
  ASSERT_TRUE(platform::RemoveFile(dir.File("TrvxC.cfg")));
  ASSERT_EQ(::mkdir(dir.File("TrvxC.cfg").c_str(), 0700), 0);
  ASSERT_TRUE(platform::WriteFileAtomic(dir.File("TrvxC.cfg") + "/keep", "x"));
  std::string out;
  EXPECT_EQ(tool(Role::kRoot, {"client", "set", "hide-monitoring=on"}, "", out), 3) << out;
  EXPECT_NE(out.find("applied by the running client, but it could not save"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("nothing was changed"), std::string::npos) << out;
  EXPECT_EQ(controller->Config().options.bHideMonitoring, 1);
}

// Every command of the session table, sent by a member without the options password: the
// commands whose row names a right the member lacks are refused for that right before
// anything else is looked at (a Set password of an old revision too), and the others pass
// the dispatch.
TEST_F(SessionServerTest, EachCommandRowDecodesChecksItsRightAndHandles) {
  WriteConfig({"127.0.0.2"}, 8881, [](ClientConfig& cfg) { cfg.options.bLocked = 0; });
  Start();
  auto member = Attach(Role::kGroup);
  const uint8_t rights = member->Hello().rights;
  ASSERT_EQ(rights & session::kRightChange, 0);
  std::vector<std::string> wrong;
  for (const SessionServer::Command& row : SessionServer::Commands()) {
    const uint32_t r = ++request;
    std::string frame;
    switch (row.type) {
      case Type::kApplyImage:
        frame = session::Encode(session::ApplyImage{r, 1, WriteConfigBytes(member->Config())});
        break;
      case Type::kSetPassword:
        frame = session::Encode(session::SetPassword{r, 99, "mine"});
        break;
      case Type::kCheckPassword:
        frame = session::Encode(session::CheckPassword{r, "guess"});
        break;
      case Type::kTestMail:
        frame = session::Encode(session::TestMail{r, 1, 0});
        break;
      default:
        frame = session::Encode(row.type, session::EntryCommand{r, 1});
        break;
    }
    std::string reason;
    const ReplyCode code = member->Call(frame, r, &reason);
    const uint8_t needs = row.needs ? RightNeeded(*row.needs) : session::kRightWatch;
    const bool refused =
        code == ReplyCode::kNoRight && reason.find("this session may not") != std::string::npos;
    if (refused != ((rights & needs) != needs)) {
      wrong.push_back(std::to_string(static_cast<int>(row.type)) + ": " +
                      std::to_string(static_cast<int>(code)) + " " + reason);
    }
  }
  for (const std::string& w : wrong) ADD_FAILURE() << w;
  EXPECT_FALSE(member->Closed());
}

// The rights the protocol's document gives, read from its tables, are the code's: every
// change of the rights table and every command of the session table has its row there, with
// the same right, and the frames it says the service sends are the front-end's rows.
TEST(SessionRightsTest, TheDocumentSaysTheFramesAndRightsOfTheCodesTables) {
  std::string doc;
  ASSERT_TRUE(platform::ReadFile(TRVX_SOURCE_DIR "/docs/session-protocol.md", doc));
  // The document's tables: each a header and its rows, cells trimmed.
  using Row = std::vector<std::string>;
  std::vector<std::vector<Row>> tables;
  bool inTable = false;
  std::istringstream lines(doc);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("|", 0) != 0) {
      inTable = false;
      continue;
    }
    if (line.rfind("|---", 0) == 0) continue;
    Row cells;
    std::istringstream parts(line.substr(1));
    for (std::string cell; std::getline(parts, cell, '|');) {
      const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
    }
    if (!inTable) tables.emplace_back();
    inTable = true;
    tables.back().push_back(cells);
  }
  auto column = [](const Row& header, const std::string& name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const std::map<std::string, uint8_t> rightNamed = {{"watch", session::kRightWatch},
                                                     {"change", session::kRightChange},
                                                     {"display", session::kRightDisplay},
                                                     {"Run program", session::kRightRunProgram}};
  std::map<std::string, std::string> changes;  // what a refusal names -> the right
  std::map<int, std::string> commands;         // frame type -> the right
  std::set<int> sent;                          // frames of the service
  for (const auto& t : tables) {
    const Row& h = t.front();
    const size_t needs = column(h, "Needs"), type = column(h, "Type"),
                 what = column(h, "A refusal says \"this session may not ...\"");
    if (needs >= h.size()) {
      if (h.size() == 3 && type == 0 && h[1] == "Name" && h[2] == "Payload") {
        for (size_t i = 1; i < t.size(); ++i) sent.insert(std::stoi(t[i][type], nullptr, 16));
      }
      continue;
    }
    for (size_t i = 1; i < t.size(); ++i) {
      ASSERT_EQ(t[i].size(), h.size()) << t[i].front();
      if (what < h.size()) EXPECT_TRUE(changes.emplace(t[i][what], t[i][needs]).second);
      if (type < h.size()) {
        EXPECT_TRUE(commands.emplace(std::stoi(t[i][type], nullptr, 16), t[i][needs]).second);
      }
    }
  }
  ASSERT_EQ(changes.size(), RightsTable().size());
  for (const RightRow& row : RightsTable()) {
    const auto found = changes.find(row.what);
    ASSERT_NE(found, changes.end()) << row.what;
    ASSERT_EQ(rightNamed.count(found->second), 1u) << found->second;
    EXPECT_EQ(rightNamed.at(found->second), row.needs) << row.what;
  }
  ASSERT_EQ(commands.size(), SessionServer::Commands().size());
  for (const SessionServer::Command& row : SessionServer::Commands()) {
    const auto found = commands.find(static_cast<int>(row.type));
    ASSERT_NE(found, commands.end()) << static_cast<int>(row.type);
    if (row.type == Type::kApplyImage) {
      // An image's changes are each held against the table above.
      EXPECT_FALSE(row.needs);
      EXPECT_EQ(found->second, "each of its changes");
      continue;
    }
    ASSERT_EQ(rightNamed.count(found->second), 1u) << found->second;
    EXPECT_EQ(rightNamed.at(found->second),
              row.needs ? RightNeeded(*row.needs) : session::kRightWatch)
        << static_cast<int>(row.type);
  }
  std::set<int> rows;
  for (const FrontEnd::Frame& row : FrontEnd::Frames()) rows.insert(static_cast<int>(row.type));
  EXPECT_EQ(rows, sent);
}

// The real credential check, on a socket pair of this process.
TEST(SessionRightsTest, PeerCredentialsAndTheRightsTable) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  PeerCredentials peer;
  ASSERT_TRUE(ReadPeerCredentials(pair[0], peer));
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_EQ(peer.gid, ::getegid());
  EXPECT_EQ(peer.pid, ::getpid());
  std::vector<gid_t> mine(static_cast<size_t>(::getgroups(0, nullptr)));
  mine.resize(static_cast<size_t>(::getgroups(static_cast<int>(mine.size()), mine.data())));
  for (gid_t g : mine) {
    EXPECT_NE(std::find(peer.groups.begin(), peer.groups.end(), g), peer.groups.end()) << g;
  }
  ::close(pair[0]);
  ::close(pair[1]);

  PeerCredentials root{1, 0, 0, {}};
  PeerCredentials owner{1, 4242, 4242, {}};
  PeerCredentials member{1, 5000, 5000, {100, 777}};
  PeerCredentials primary{1, 5001, 777, {}};
  PeerCredentials stranger{1, 6000, 6000, {100}};
  EXPECT_EQ(ClassifyPeer(root, 4242, 777), Role::kRoot);
  EXPECT_EQ(ClassifyPeer(owner, 4242, 777), Role::kOwner);
  EXPECT_EQ(ClassifyPeer(member, 4242, 777), Role::kGroup);
  EXPECT_EQ(ClassifyPeer(primary, 4242, 777), Role::kGroup);
  EXPECT_EQ(ClassifyPeer(stranger, 4242, 777), Role::kStranger);
  EXPECT_EQ(ClassifyPeer(member, 4242, std::nullopt), Role::kStranger);  // no such group

  using namespace session;
  const uint8_t all = kRightWatch | kRightChange | kRightDisplay | kRightRunProgram;
  const uint8_t watch = kRightWatch | kRightDisplay;
  struct Case {
    Role role;
    bool hasPassword, given;
    uint8_t rights;
  };
  const Case cases[] = {
      {Role::kRoot, false, false, all},    {Role::kOwner, true, false, all},
      {Role::kGroup, false, false, watch}, {Role::kGroup, false, true, watch},
      {Role::kGroup, true, false, watch},  {Role::kGroup, true, true, watch | kRightChange},
      {Role::kStranger, true, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RightsOf(c.role, c.hasPassword, c.given), c.rights)
        << static_cast<int>(c.role) << c.hasPassword << c.given;
  }
  // Every kind of change has its row; only the program an event runs needs the Run right,
  // and only display choices pass with the display right alone.
  for (int k = 0; k <= static_cast<int>(ChangeKind::kTestMail); ++k) {
    const auto kind = static_cast<ChangeKind>(k);
    const size_t rows = std::count_if(RightsTable().begin(), RightsTable().end(),
                                      [kind](const RightRow& r) { return r.kind == kind; });
    EXPECT_EQ(rows, 1u) << k;
    const uint8_t needs = RightNeeded(kind);
    EXPECT_EQ(needs == kRightRunProgram, kind == ChangeKind::kRunProgram) << k;
    EXPECT_EQ(needs == kRightDisplay,
              kind == ChangeKind::kDisplay || kind == ChangeKind::kDontShowAgain)
        << k;
  }
}

// The trust check of a session: a socket served by this process's user (or root) is
// trusted; one served by another user is refused before anything is sent to it.
TEST(SessionRightsTest, ASocketServedByAnotherUserIsRefusedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
  test::App();
  // A folder the other user can reach, as /tmp/tarvex-<uid> made by somebody else would be.
  char made[] = "/tmp/trvx-planted-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string folder = made;
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string path = folder + "/trvxc.session";
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A local user planting a socket where a session looks: it answers like the service.
    if (::setresgid(4001, 4001, 4001) != 0 || ::setresuid(4001, 4001, 4001) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::_exit(3);
    }
    ::write(ready[1], "r", 1);
    // Two callers: the tool's client, then a window's front-end.
    for (int caller = 0; caller < 2; ++caller) {
      const int peer = ::accept(fd, nullptr, nullptr);
      const std::string hello = session::Encode(session::Hello{}) +
                                session::Encode(session::Image{1, true, std::string()}) +
                                session::Encode(session::State{});
      // The caller may have hung up already: no SIGPIPE for that.
      ::send(peer, hello.data(), hello.size(), MSG_NOSIGNAL);
      char buf[4096];
      size_t got = 0;
      for (ssize_t n; (n = ::read(peer, buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
      ::write(report[1], &got, sizeof got);
      ::close(peer);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the planted socket did not come up";

  SessionClient client;
  std::string error;
  EXPECT_EQ(client.Connect({folder + "/none", path}, 2000, error),
            SessionClient::ConnectResult::kUntrusted);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("uid 4001"), std::string::npos) << error;
  size_t got = 99;
  ASSERT_EQ(::read(report[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got, 0u) << "the session sent something to a server it does not trust";

  // A window's front-end: refused before it shows anything the socket sends.
  test::RecordingView window;
  platform::ManualClock clock;
  FrontEndSettings settings;
  settings.paths = {path};
  settings.wait = std::chrono::milliseconds(2000);
  FrontEnd frontEnd(window, clock, settings);
  std::string reason;
  EXPECT_EQ(frontEnd.Attach(reason), FrontEnd::AttachResult::kUntrusted);
  EXPECT_NE(reason.find(path), std::string::npos) << reason;
  got = 99;
  ASSERT_EQ(::read(report[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got, 0u);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(report[0]);
  ::unlink(path.c_str());
  ::rmdir(folder.c_str());

  // The search order: the system service before a path of the user's own.
  const std::vector<std::string> paths = SessionSocketCandidates();
  if (::getenv(kSessionSocketVariable) == nullptr) {
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), "/run/tarvex/trvxc.session");
  }
}

// The cap holds the largest image a session may send: every entry the cap allows with every
// text at the dialogs' length.
TEST(SessionProtocolTest, CapHoldsTheLargestImageAndFramesRoundTrip) {
  test::App();
  test::LoadEnglishTexts();
  ClientConfig cfg;
  for (uint32_t i = 1; i <= ConfigChanges::kMaxEntries; ++i) {
    auto e = std::make_unique<CUPSConfig>();
    e->sAddress = std::string(250, 'a') + std::to_string(i);
    e->dwId = i;
    for (auto& ev : e->aEvents) {
      ev.sWarnText = std::string(256, 'w');
      ev.sProgram = std::string(256, 'p');
      ev.sMailTo = ev.sSmtpServer = ev.sMailFrom = ev.sSubject = std::string(256, 'm');
      ev.sMailText = std::string(256, 't');
    }
    cfg.aUps.push_back(std::move(e));
  }
  const std::string frame = session::Encode(session::Image{7, true, session::SessionImage(cfg)});
  EXPECT_LE(frame.size() - session::kHeaderSize, session::kMaxFrame) << frame.size();

  // Fed in pieces of every size, the reader gives back the frame whole.
  session::FrameReader reader;
  for (size_t pos = 0; pos < frame.size(); pos += 65521) {
    reader.Feed(frame.data() + pos, std::min<size_t>(65521, frame.size() - pos));
  }
  std::optional<std::string> got = reader.Next();
  ASSERT_TRUE(got.has_value());
  session::Image image;
  ASSERT_TRUE(session::Decode(std::string_view(*got).substr(1), image));
  EXPECT_EQ(image.revision, 7u);
  ClientConfig back;
  ASSERT_TRUE(ReadConfigBytes(image.bytes, back));
  EXPECT_EQ(back.aUps.size(), ConfigChanges::kMaxEntries);
  EXPECT_FALSE(reader.Next().has_value());
}

}  // namespace
}  // namespace trvx
