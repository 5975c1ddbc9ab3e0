// The SMTP mail sender against a real mail server and against a scripted peer.
#include "client/events/mail_sender.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "client/events/event_log.h"
#include "common/codepage.h"
#include "platform/clock.h"
#include "tests/client/model/model_test_util.h"

namespace trvx {
namespace {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "mail_sender_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs the event loop until `done` holds or a generous deadline passes.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Lets queued socket traffic arrive without waiting for anything in particular.
void Spin(int ms = 100) {
  QElapsedTimer timer;
  timer.start();
  WaitFor([&] { return timer.elapsed() >= ms; });
}

// aiosmtpd on a free loopback port, keeping what it accepts in a folder.
class SmtpSink {
 public:
  explicit SmtpSink(const std::string& outdir) : outdir_(outdir) {
    const QString python = QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(python, {TRVX_SMTP_SINK, QString::fromStdString(outdir)});
    if (!proc_.waitForStarted(10000)) return;
    QByteArray line;
    WaitFor([&] {
      line += proc_.readAllStandardOutput();
      return line.contains('\n') || proc_.state() == QProcess::NotRunning;
    });
    if (line.startsWith("PORT ")) port_ = static_cast<uint16_t>(line.mid(5).trimmed().toUInt());
  }
  ~SmtpSink() {
    proc_.closeWriteChannel();
    if (!proc_.waitForFinished(5000)) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  uint16_t Port() const { return port_; }
  std::string Message(int n) const {
    return test::ReadAll(outdir_ + "/" + std::to_string(n) + ".eml");
  }
  std::string Envelope(int n) const {
    return test::ReadAll(outdir_ + "/" + std::to_string(n) + ".env");
  }

 private:
  std::string outdir_;
  QProcess proc_;
  uint16_t port_ = 0;
};

// A loopback peer the test scripts by hand, for what a well-behaved server never does.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        const size_t index = conns_.size();
        conns_.push_back(s);
        received_.emplace_back();
        QObject::connect(s, &QTcpSocket::readyRead,
                         [this, s, index] { received_[index] += s->readAll(); });
      }
    });
  }
  uint16_t Port() const { return server_.serverPort(); }
  size_t Connections() const { return conns_.size(); }
  bool WaitConnections(size_t n) {
    return WaitFor([&] { return conns_.size() >= n; });
  }
  const QByteArray& Received(size_t i = 0) const { return received_.at(i); }
  bool WaitReceived(const QByteArray& text, size_t i = 0) {
    return WaitFor([&] { return received_.size() > i && received_[i].contains(text); });
  }
  void Send(const QByteArray& data, size_t i = 0) {
    conns_.at(i)->write(data);
    conns_.at(i)->flush();
  }
  void Close(size_t i = 0) { conns_.at(i)->disconnectFromHost(); }

 private:
  QTcpServer server_;
  std::vector<QTcpSocket*> conns_;
  std::vector<QByteArray> received_;
};

class ShownList : public EventList {
 public:
  void InsertTop(const EventLogRow& row) override { rows.insert(rows.begin(), row); }
  std::vector<EventLogRow> rows;
};

class MailSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    test::LoadPolishTexts();
    for (uint32_t id : {1u, 2u}) {
      auto ups = std::make_unique<CUPSConfig>();
      ups->dwId = id;
      ups->sLocation = "Hala";
      ups->sAddress = "10.0.0." + std::to_string(id);
      ups_.push_back(std::move(ups));
    }
  }

  CMailSender& Sender(uint16_t port) {
    sender_ = std::make_unique<CMailSender>(ups_, log_, clock_, port, "test.example");
    QObject::connect(sender_.get(), &CMailSender::MailFinished, [this](quint32 id, int result) {
      finished_.push_back({id, result});
    });
    return *sender_;
  }

  static MailJob Job(uint32_t id, const std::string& server, const std::string& subject,
                     const std::string& text = "Body\r\n") {
    return MailJob{id, server, "ups@" + server, "admin@example.com", subject, text, false};
  }

  bool WaitFinished(size_t n) {
    return WaitFor([&] { return finished_.size() >= n; });
  }

  // The log lines, without the leading line break of each.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::string text = test::ReadAll(log_.LogPath());
    size_t pos = 0;
    while ((pos = text.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      const size_t end = text.find("\r\n", pos);
      lines.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    }
    return lines;
  }

  // A log line of entry `id` with log code `code` and result parameter.
  static ::testing::AssertionResult IsMailLine(const std::string& line, uint32_t id, int code,
                                               int result) {
    const std::string head = Format("%08X9%02d", id, code);
    const std::string tail = Format(":  0x%02X", result);
    if (line.compare(0, head.size(), head) == 0 && line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "line \"" << line << "\"";
  }

  // Plays a server up to and including the end of the message.
  void PlayUntilMessage(ScriptedPeer& peer, size_t conn = 0) {
    peer.Send("220 peer ESMTP\r\n", conn);
    ASSERT_TRUE(peer.WaitReceived("HELO test.example\r\n", conn));
    peer.Send("250 peer\r\n", conn);
    ASSERT_TRUE(peer.WaitReceived("MAIL FROM:", conn));
    peer.Send("250 sender ok\r\n", conn);
    ASSERT_TRUE(peer.WaitReceived("RCPT TO:", conn));
    peer.Send("250 recipient ok\r\n", conn);
    ASSERT_TRUE(peer.WaitReceived("DATA\r\n", conn));
    peer.Send("354 go ahead\r\n", conn);
    ASSERT_TRUE(peer.WaitReceived("\r\n.\r\n", conn));
  }

  test::ModelTempDir dir_;
  CEventLog log_{dir_.Path()};
  platform::ManualClock clock_;
  UpsList ups_;
  std::unique_ptr<CMailSender> sender_;
  std::vector<std::pair<uint32_t, int>> finished_;
};

// --- against aiosmtpd

TEST_F(MailSenderTest, RealServerReceivesThreeMailsInOrder) {
  SmtpSink sink(dir_.File(""));
  ASSERT_NE(sink.Port(), 0) << "python3-aiosmtpd is needed (scripts/bootstrap installs it)";
  CMailSender& sender = Sender(sink.Port());
  const std::string polishSubject = "Zanik zasilania w \xA3odzi";
  const std::string polishBody = "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1\r\n.kropka\r\n";
  sender.SendMail(Job(1, "127.0.0.1", "UPS alarm", "Mains failure.\r\nSecond line"));
  sender.SendMail(Job(2, "127.0.0.1", polishSubject, polishBody));
  sender.SendMail(Job(1, "127.0.0.1", "Third"));
  EXPECT_TRUE(sender.Busy());
  EXPECT_EQ(sender.QueuedCount(), 2u);
  ASSERT_TRUE(WaitFinished(3));
  EXPECT_EQ(finished_, (std::vector<std::pair<uint32_t, int>>{{1, 5}, {2, 5}, {1, 5}}));
  EXPECT_FALSE(sender.Busy());
  EXPECT_TRUE(LogLines().empty());  // success is never logged

  const std::string plain = sink.Message(1);
  EXPECT_EQ(plain,
            "Date: Tue, 14 Nov 2023 22:13:20 UTC\r\nFrom: <ups@127.0.0.1>\r\nSubject: UPS alarm\r\n"
            "To: <admin@example.com>\r\n\r\nMains failure.\r\nSecond line\r\n");
  EXPECT_EQ(sink.Envelope(1), "test.example\nups@127.0.0.1\nadmin@example.com\n");

  const std::string polish = sink.Message(2);
  EXPECT_NE(polish.find("Subject: =?iso-8859-2?Q?Zanik_zasilania_w_=A3odzi?=\r\n"),
            std::string::npos)
      << polish;
  EXPECT_NE(polish.find("To: <admin@example.com>\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: text/plain; charset=\"iso-8859-2\"\r\n"
                        "Content-Transfer-Encoding: 8bit\r\n\r\n"
                        "Za\xBF\xF3\xB3\xE6 g\xEA\xB6l\xB1 ja\xBC\xF1\r\n.kropka\r\n"),
            std::string::npos)
      << polish;
  EXPECT_NE(sink.Message(3).find("Subject: Third\r\n"), std::string::npos);
}

// Settings stored before the single-line rule, or written by hand, must still never add an
// SMTP command or a header line: such a mail is not sent, and the failure is logged.
TEST_F(MailSenderTest, LineBreaksInCommandsOrHeadersStopTheMail) {
  SmtpSink sink(dir_.File(""));
  ASSERT_NE(sink.Port(), 0);
  CMailSender& sender = Sender(sink.Port());
  MailJob second = Job(1, "127.0.0.1", "Alarm");
  second.recipient = "a@b>\r\nRCPT TO:<x@y";
  MailJob header = Job(2, "127.0.0.1", "Alarm\r\nBcc: x@example.org");
  MailJob sender2 = Job(1, "127.0.0.1", "Alarm");
  sender2.sender = "ups@x>\nRCPT TO:<x@y";
  sender.SendMail(second);
  sender.SendMail(header);
  sender.SendMail(sender2);
  sender.SendMail(Job(2, "127.0.0.1", "Fine"));
  ASSERT_TRUE(WaitFinished(4));
  EXPECT_EQ(finished_, (std::vector<std::pair<uint32_t, int>>{{1, MAIL_CONNECT_FAILED},
                                                              {2, MAIL_CONNECT_FAILED},
                                                              {1, MAIL_CONNECT_FAILED},
                                                              {2, MAIL_DONE}}));
  EXPECT_EQ(sink.Envelope(1), "test.example\nups@127.0.0.1\nadmin@example.com\n")
      << "only the good mail arrived, to its one recipient";
  EXPECT_NE(sink.Message(1).find("Subject: Fine\r\n"), std::string::npos);
  EXPECT_EQ(LogLines().size(), 3u);
}

TEST_F(MailSenderTest, ServerNameIsLookedUpWithoutBlocking) {
  SmtpSink sink(dir_.File(""));
  ASSERT_NE(sink.Port(), 0);
  CMailSender& sender = Sender(sink.Port());
  sender.SendMail(Job(1, "localhost", "By name"));
  EXPECT_TRUE(sender.Busy());  // the lookup runs in the background
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_EQ(finished_[0].second, MAIL_DONE);
  EXPECT_EQ(sink.Envelope(1), "test.example\nups@localhost\nadmin@example.com\n");
}

// --- against a scripted peer

TEST_F(MailSenderTest, DialogueIsSentByteForByteAndQuitMayBeAnsweredWith250) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(peer.Port());
  sender.SendMail(Job(1, "127.0.0.1", "Test", "First\r\n.dot line\r\n..two\r\nlast"));
  ASSERT_TRUE(peer.WaitConnections(1));
  PlayUntilMessage(peer);
  peer.Send("250 queued\r\n");
  ASSERT_TRUE(peer.WaitReceived("QUIT\r\n"));
  EXPECT_TRUE(finished_.empty());
  peer.Send("250 bye\r\n");
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_EQ(finished_[0].second, MAIL_DONE);
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(peer.Received().startsWith(
      "HELO test.example\r\nMAIL FROM: <ups@127.0.0.1>\r\nRCPT TO: <admin@example.com>\r\n"
      "DATA\r\nDate: Tue, 14 Nov 2023 22:13:20 UTC\r\nFrom: <ups@127.0.0.1>\r\nSubject: Test\r\n"
      "To: <admin@example.com>\r\n\r\nFirst\r\n..dot line\r\n...two\r\nlast\r\n.\r\nQUIT\r\n"))
      << peer.Received().toStdString();
}

TEST_F(MailSenderTest, CloseRightAfterTheMessageIsAProtocolError) {
  ScriptedPeer peer;
  ShownList shown;
  CMailSender& sender = Sender(peer.Port());
  sender.SetEventListProvider([&](const CUPSConfig& e) { return e.dwId == 2 ? &shown : nullptr; });
  sender.SendMail(Job(2, "127.0.0.1", "Test"));
  ASSERT_TRUE(peer.WaitConnections(1));
  PlayUntilMessage(peer);
  peer.Close();
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_EQ(finished_[0].second, MAIL_PROTOCOL_ERROR);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsMailLine(lines[0], 2, 14, 3));
  ASSERT_EQ(shown.rows.size(), 1u);
  EXPECT_NE(shown.rows[0].text.find("Hala [10.0.0.2]: B\xB3\xB9"
                                    "d wysy\xB3"
                                    "ania e-mail/SMS: 0x03"),
            std::string::npos);
}

TEST_F(MailSenderTest, RepliesAreTakenWhenTheirLineEnds) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(peer.Port());
  sender.SendMail(Job(1, "127.0.0.1", "Test"));
  ASSERT_TRUE(peer.WaitConnections(1));
  peer.Send("22");
  Spin();
  EXPECT_EQ(peer.Received(), "");
  peer.Send("0 peer ready\r\n");
  ASSERT_TRUE(peer.WaitReceived("HELO test.example\r\n"));
  // A multi-line reply counts once, however it is split.
  peer.Send("250-peer greets you\r\n");
  Spin();
  EXPECT_FALSE(peer.Received().contains("MAIL FROM"));
  peer.Send("250 HELP\r\n");
  ASSERT_TRUE(peer.WaitReceived("MAIL FROM:"));
  // Two replies in one receive are one reply: only one command follows.
  peer.Send("250 ok\r\n250 ok again\r\n");
  ASSERT_TRUE(peer.WaitReceived("RCPT TO:"));
  Spin();
  EXPECT_FALSE(peer.Received().contains("DATA"));
  peer.Send("250 ok\r\n");
  ASSERT_TRUE(peer.WaitReceived("DATA\r\n"));
  peer.Send("354 go\r\n");
  ASSERT_TRUE(peer.WaitReceived("\r\n.\r\n"));
  peer.Send("250 queued\r\n");
  ASSERT_TRUE(peer.WaitReceived("QUIT\r\n"));
  peer.Send("221 bye\r\n");
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_EQ(finished_[0].second, MAIL_DONE);
}

TEST_F(MailSenderTest, UnexpectedReplyEndsTheMail) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(peer.Port());
  sender.SendMail(Job(1, "127.0.0.1", "Test"));
  ASSERT_TRUE(peer.WaitConnections(1));
  peer.Send("554 go away\r\n");
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_EQ(finished_[0].second, MAIL_PROTOCOL_ERROR);
  EXPECT_TRUE(peer.WaitReceived("QUIT\r\n"));  // the sender still says goodbye
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_TRUE(IsMailLine(LogLines()[0], 1, 14, 3));
}

TEST_F(MailSenderTest, SilentServerHitsTheSixtySecondLimit) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(peer.Port());
  sender.SendMail(Job(1, "127.0.0.1", "Test"));
  ASSERT_TRUE(peer.WaitConnections(1));
  clock_.AdvanceSeconds(60);
  sender.CheckMailTimeout();
  EXPECT_TRUE(sender.Busy());
  clock_.AdvanceMs(1);
  sender.CheckMailTimeout();
  EXPECT_FALSE(sender.Busy());
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].second, MAIL_TIMEOUT);
  EXPECT_TRUE(IsMailLine(LogLines().at(0), 1, 14, 4));
}

TEST_F(MailSenderTest, ConnectionFailuresGiveResultTwo) {
  uint16_t closedPort;
  {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    closedPort = probe.serverPort();
  }
  struct Case {
    const char* server;
    uint32_t id;
    bool logged;
  } cases[] = {
      {"mail server.invalid", 1, true},  // never resolves, and asks no name server
      {"127.0.0.1", 2, true},            // refused
      {"127.0.0.1", 99, false},          // refused, but the entry is gone: nothing to log
  };
  CMailSender& sender = Sender(closedPort);
  for (const Case& c : cases) sender.SendMail(Job(c.id, c.server, "Test"));
  ASSERT_TRUE(WaitFinished(3));
  for (const auto& f : finished_) EXPECT_EQ(f.second, MAIL_CONNECT_FAILED);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(IsMailLine(lines[0], 1, 14, 2));
  EXPECT_TRUE(IsMailLine(lines[1], 2, 14, 2));
}

TEST_F(MailSenderTest, AMailHandedInWhenOneEndsJoinsTheQueue) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(peer.Port());
  bool resent = false;
  QObject::connect(&sender, &CMailSender::MailFinished, [&](quint32, int) {
    if (!resent) sender.SendMail(Job(2, "127.0.0.1", "Second"));
    resent = true;
  });
  sender.SendMail(Job(1, "127.0.0.1", "First"));
  sender.SendMail(Job(3, "127.0.0.1", "Third"));
  ASSERT_TRUE(peer.WaitConnections(1));
  peer.Send("500 no\r\n");
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_TRUE(sender.Busy());
  ASSERT_TRUE(peer.WaitConnections(2));
  sender.StopMail();
  // The mail queued first goes first; the one handed in later is not lost.
  EXPECT_EQ(finished_, (std::vector<std::pair<uint32_t, int>>{{1, 3}, {3, 1}, {2, 1}}));
  EXPECT_FALSE(sender.Busy());
}

TEST_F(MailSenderTest, ExitDuringTheFirstOfThreeLogsAllAsStopped) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(peer.Port());
  sender.SendMail(Job(1, "127.0.0.1", "One"));
  sender.SendMail(Job(2, "127.0.0.1", "Two"));
  sender.SendMail(Job(1, "127.0.0.1", "Three"));
  ASSERT_TRUE(peer.WaitConnections(1));
  peer.Send("220 peer\r\n");
  ASSERT_TRUE(peer.WaitReceived("HELO"));
  sender.StopMail();
  EXPECT_FALSE(sender.Busy());
  EXPECT_EQ(sender.QueuedCount(), 0u);
  EXPECT_EQ(finished_, (std::vector<std::pair<uint32_t, int>>{{1, 1}, {2, 1}, {1, 1}}));
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(IsMailLine(lines[0], 1, 15, 1));
  EXPECT_TRUE(IsMailLine(lines[1], 2, 15, 1));
  EXPECT_TRUE(IsMailLine(lines[2], 1, 15, 1));
  Spin();
  EXPECT_EQ(peer.Connections(), 1u);  // the queued mails never went out
}

TEST_F(MailSenderTest, CancelledMailsAreDroppedSilently) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(peer.Port());
  sender.SendMail(Job(1, "127.0.0.1", "One"));
  sender.SendMail(Job(1, "127.0.0.1", "Two"));
  sender.SendMail(Job(2, "127.0.0.1", "Three"));
  ASSERT_TRUE(peer.WaitConnections(1));
  sender.CancelMail(1);
  EXPECT_TRUE(sender.Busy());  // the mail of entry 2 has started
  ASSERT_TRUE(peer.WaitConnections(2));
  EXPECT_TRUE(LogLines().empty());
  sender.StopMail();
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsMailLine(lines[0], 2, 15, 1));
}

TEST_F(MailSenderTest, SendMailTakesTheRunningEventsSettings) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(peer.Port());
  CUPSConfig& ups = *ups_[0];
  ups.nEvent = EVENT_NONE;
  sender.SendMail(ups);
  EXPECT_FALSE(sender.Busy());  // no running event: nothing to send
  ups.nEvent = EVENT_MAINS_FAILURE;
  CUPSEventCfg& e = ups.aEvents[EVENT_MAINS_FAILURE];
  e.sSmtpServer = "127.0.0.1";
  e.sMailFrom = "ups";
  e.sMailTo = "sms@gateway.example";
  e.sSubject = "Awaria";
  e.sMailText = "Brak zasilania";
  sender.SendMail(ups);
  ASSERT_TRUE(peer.WaitConnections(1));
  PlayUntilMessage(peer);
  EXPECT_TRUE(
      peer.Received().contains("MAIL FROM: <ups@127.0.0.1>\r\nRCPT TO: <sms@gateway.example>"));
  EXPECT_TRUE(peer.Received().contains("Subject: Awaria\r\n"));
  EXPECT_TRUE(peer.Received().contains("\r\n\r\nBrak zasilania\r\n.\r\n"));
}

// --- encoding

TEST(MailEncodingTest, SubjectEncoding) {
  EXPECT_EQ(QEncodeSubject("Plain subject = ok?"), "Plain subject = ok?");
  EXPECT_EQ(QEncodeSubject("\xA5 a=b?c_d\t"), "=?iso-8859-2?Q?=A1_a=3Db=3Fc=5Fd=09?=");

  // 60 national letters: folded into encoded words that each stay within a line.
  const std::string subject(60, '\xB9');
  const std::string encoded = QEncodeSubject(subject);
  std::vector<std::string> words;
  size_t pos = 0;
  for (size_t next; (next = encoded.find("\r\n ", pos)) != std::string::npos; pos = next + 3) {
    words.push_back(encoded.substr(pos, next - pos));
  }
  words.push_back(encoded.substr(pos));
  ASSERT_EQ(words.size(), 4u);
  std::string decoded;
  for (const std::string& w : words) {
    EXPECT_LE(w.size(), 75u);
    ASSERT_EQ(w.rfind("=?iso-8859-2?Q?", 0), 0u);
    ASSERT_EQ(w.substr(w.size() - 2), "?=");
    decoded += w.substr(15, w.size() - 17);
  }
  std::string expected;
  for (int i = 0; i < 60; ++i) expected += "=B1";
  EXPECT_EQ(decoded, expected);
  // A fold is never left at the very end: no empty encoded word.
  EXPECT_EQ(QEncodeSubject(std::string(19, '\xB9')).find("\r\n"), std::string::npos);
}

TEST(MailEncodingTest, BodyPieces) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
    bool national;
  } cases[] = {
      {"", {}, false},
      {"a\r\n.b\r\n", {"a\r\n", "..b\r\n"}, false},
      {".", {".."}, false},
      {"x\ny", {"x\r\n", "y"}, false},  // a bare line feed goes out as CR LF
      {"\xB9\r\n\x9C", {"\xB1\r\n", "\xB6"}, true},
  };
  for (const Case& c : cases) {
    bool national = !c.national;
    EXPECT_EQ(MailBodyPieces(c.text, national), c.pieces) << c.text;
    EXPECT_EQ(national, c.national);
  }
}

TEST(MailEncodingTest, HeloNameIsTheDomainOfThisHost) {
  struct Case {
    const char* host;
    const char* official;
    const char* helo;
  } cases[] = {
      {"ups1", "ups1.serwis.example.pl", "serwis.example.pl"},
      {"ups1", "ups1", "ups1"},
      {"ups1", "ups10.example", "ups10.example"},  // begins with the name, no dot after it
      {"ups1", "other.example", "."},
      {"ups1", "", "."},
      {"ups1", "ups1.", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(HeloNameFrom(c.host, c.official), c.helo) << c.official;
}

}  // namespace
}  // namespace trvx
