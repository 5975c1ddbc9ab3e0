// A test mail asked for on the session socket: the running client sends the event's mail with
// its account (aiosmtpd with STARTTLS and a login) and replies with what the server said,
// while its monitor passes go on at their pace, also when the server stalls.
#include <unistd.h>

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTimer>

#include "client/core/monitor_controller.h"
#include "client/core/session_protocol.h"
#include "client/events/mail_accounts.h"
#include "common/datagram_frame.h"
#include "common/shared_memory.h"
#include "platform/registry_store.h"
#include "tests/client/core/engine_test_util.h"
#include "tests/client/core/test_monitor_settings.h"
#include "tests/client/events/mail_test_util.h"

namespace trvx {
namespace {

using session::ReplyCode;

// A window's session, read through the event loop the service runs on.
class Peer {
 public:
  // The handler is connected before the socket, so the first bytes the service sends cannot slip
  // by. Replies arrive only while an event loop runs, which the waits in the tests provide.
  explicit Peer(const std::string& path) {
    QObject::connect(&socket_, &QLocalSocket::readyRead, [this] {
      const QByteArray bytes = socket_.readAll();
      reader_.Feed(bytes.constData(), static_cast<size_t>(bytes.size()));
      // One readyRead may bring several frames or only part of one, so whole frames are taken
      // until none is left.
      while (auto f = reader_.Next()) {
        session::Reply m;
        // A frame's first byte is its type and the rest is the message; other types are only
        // counted.
        if (static_cast<session::Type>(static_cast<uint8_t>((*f)[0])) == session::Type::kReply &&
            session::Decode(std::string_view(*f).substr(1), m)) {
          replies_.push_back(m);
        }
        ++frames_;
      }
    });
    socket_.connectToServer(QString::fromStdString(path));
  }
  // Counts frames of any type, replies included, so it says something about the greeting only
  // before the first Ask.
  bool Welcomed() {
    return test::WaitFor([&] { return frames_ >= 3; });
  }
  void Ask(uint32_t request, uint32_t id, int event) {
    const std::string frame =
        session::Encode(session::TestMail{request, id, static_cast<uint8_t>(event)});
    socket_.write(frame.data(), static_cast<qint64>(frame.size()));
    socket_.flush();
  }
  // Returns the first match, so a test needs a new request number for each question it puts to the
  // same peer.
  std::optional<session::Reply> ReplyTo(uint32_t request) const {
    for (const session::Reply& r : replies_) {
      if (r.request == request) return r;
    }
    return std::nullopt;
  }

 private:
  QLocalSocket socket_;
  session::FrameReader reader_;
  size_t frames_ = 0;
  std::vector<session::Reply> replies_;
};

// Runs a real controller against a fake UPS server, with a manual clock. SetUp writes the
// configuration before the controller starts and connects the peer only after that; each test then
// calls UseSink before its first Ask.
class TestMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    test::LoadEnglishTexts();
    shm_ = "TrvxTestMail" + std::to_string(::getpid());
    ClientConfig cfg;
    auto e = std::make_unique<CUPSConfig>();
    e->sAddress = "127.0.0.2";
    e->dwId = 1;
    // The only event given mail settings; the request for EVENT_BYPASS_MODE relies on that.
    CUPSEventCfg& mail = e->aEvents[EVENT_MAINS_FAILURE];
    mail.sMailTo = "admin@example.com";
    mail.sSmtpServer = "localhost";
    mail.sMailFrom = "ups";
    mail.sSubject = "Test";
    mail.sMailText = "Mains failure.\r\n";
    cfg.aUps.push_back(std::move(e));
    cfg.options.nSelected = 0;
    cfg.options.nPort = server_.Port();
    ASSERT_TRUE(ConfigFile(dir_.Path()).SaveConfig(cfg));

    MonitorSettings s = test::TestMonitorSettings(dir_.Path(), shm_);
    s.loopbackIsLocal = false;
    s.sessionSocket = dir_.Path() + "/run/trvxc.session";
    // Gives the peer the owner's role whatever account runs the test.
    s.classifyPeer = [](const PeerCredentials&) { return session::Role::kOwner; };
    controller_ = std::make_unique<CMonitorController>(view_, clock_, shutdown_, registry_, s);
    ASSERT_TRUE(controller_->OnInitDialog());
    controller_->MailSender().SetAccountsPath(dir_.File("mail-accounts"));
    controller_->MailSender().SetJournal([](const std::string&) {});
    peer_ = std::make_unique<Peer>(s.sessionSocket);
    ASSERT_TRUE(peer_->Welcomed());
  }
  // Takes things down in reverse: the session, the controller, then the shared block it was given
  // by name.
  void TearDown() override {
    peer_.reset();
    controller_.reset();
    CSharedMemory::Remove(shm_);
  }
  // The account is for "localhost", the same server name as in the event's settings, and brings
  // the sink's port, login and CA file.
  void UseSink(const SmtpSink& sink) {
    ASSERT_TRUE(SaveMailAccounts(dir_.File("mail-accounts"),
                                 {{"localhost", sink.Port(), MailSecurity::kStartTls, "ups",
                                   "sekret", "alerts@firma.example", sink.File("ca.pem")}}));
  }

  test::ModelTempDir dir_;
  std::string shm_;
  test::FakeServer server_{QHostAddress("127.0.0.2")};
  // Opened inside dir_, so it has to be declared after it.
  platform::RegistryStore registry_{dir_.File("registry")};
  platform::ManualClock clock_;
  test::RecordingShutdown shutdown_;
  test::RecordingView view_;
  std::unique_ptr<CMonitorController> controller_;
  std::unique_ptr<Peer> peer_;
};

TEST_F(TestMailTest, TheServersAnswerComesBackAndNothingIsLogged) {
  test::ModelTempDir outdir;
  SmtpSink sink(outdir.Path(), {"--mode", "starttls", "--login=ups:sekret"});
  ASSERT_NE(sink.Port(), 0);
  UseSink(sink);
  peer_->Ask(1, 1, EVENT_MAINS_FAILURE);
  ASSERT_TRUE(test::WaitFor([&] { return peer_->ReplyTo(1).has_value(); }, 20000));
  EXPECT_EQ(peer_->ReplyTo(1)->code, ReplyCode::kOk);
  EXPECT_EQ(peer_->ReplyTo(1)->reason, "250 OK queued as T1");
  const std::string envelope = sink.Envelope(1);
  // The newlines at both ends make this match two whole lines: the account's sender address, not
  // the event's "ups", and then the recipient.
  EXPECT_NE(envelope.find("\nalerts@firma.example\nadmin@example.com\n"), std::string::npos)
      << envelope;
  EXPECT_EQ(test::ReadAll(dir_.File("TrvxC.log")).find("00000001914"), std::string::npos)
      << "a test mail is no event: its outcome goes to whoever asked";

  // No such entry; an event without mail settings.
  peer_->Ask(2, 77, EVENT_MAINS_FAILURE);
  peer_->Ask(3, 1, EVENT_BYPASS_MODE);
  ASSERT_TRUE(test::WaitFor([&] { return peer_->ReplyTo(3).has_value(); }));
  EXPECT_EQ(peer_->ReplyTo(2)->code, ReplyCode::kUnknown);
  EXPECT_EQ(peer_->ReplyTo(3)->code, ReplyCode::kFailed);
}

TEST_F(TestMailTest, MonitorKeepsItsPaceWhileTheServerStalls) {
  test::ModelTempDir outdir;
  SmtpSink sink(outdir.Path(), {"--mode", "starttls", "--login=ups:sekret", "--stall"});
  ASSERT_NE(sink.Port(), 0);
  UseSink(sink);
  peer_->Ask(1, 1, EVENT_MAINS_FAILURE);
  // The clock stands still until the login has succeeded, so the simulated seconds are all spent
  // on the stalled part.
  ASSERT_TRUE(test::WaitFor([&] { return sink.AuthLog().find("ok") != std::string::npos; }));

  // Passes every 100 ms, each a second of the client's clock: the 60 s run out in about 6 s,
  // and every pass in between (after the start's pause) asks the UPS server for its status,
  // on time.
  QElapsedTimer real;
  real.start();
  qint64 last = 0, worstGap = 0;
  size_t statusAsked = 0, before = 0;
  int passes = 0;
  constexpr int kPause = 10;
  QTimer pass;
  QObject::connect(&pass, &QTimer::timeout, [&] {
    // A send that blocked the event loop would delay this timer and show up as a gap well above
    // the usual 100 ms.
    worstGap = std::max(worstGap, real.elapsed() - last);
    last = real.elapsed();
    clock_.AdvanceSeconds(1);
    // Taken before the tenth pass runs, so that pass's own request is counted too.
    if (++passes == kPause) before = server_.requests.size();
    controller_->OnMonitorTimer();
  });
  pass.start(100);
  ASSERT_TRUE(test::WaitFor([&] { return peer_->ReplyTo(1).has_value(); }, 30000));
  pass.stop();
  for (size_t i = before; i < server_.requests.size(); ++i) {
    if (server_.requests[i] == MSG_GET_STATUS) ++statusAsked;
  }
  // Fewer passes would mean that the mail was given up before 60 simulated seconds.
  EXPECT_GE(passes, 60);
  // Counts the tenth pass and those after it, with one request to spare: 61 passes make 52, so at
  // least 51 status requests are needed.
  EXPECT_GE(statusAsked + 1, static_cast<size_t>(passes - kPause + 1))
      << "passes that asked nothing";
  EXPECT_LT(worstGap, 500) << "a pass waited for the mail";
  EXPECT_EQ(peer_->ReplyTo(1)->code, ReplyCode::kFailed);
  // Checks only how the reason begins; the text after it may vary.
  EXPECT_EQ(peer_->ReplyTo(1)->reason.rfind("time-out (0x04)", 0), 0u) << peer_->ReplyTo(1)->reason;
}

}  // namespace
}  // namespace trvx
