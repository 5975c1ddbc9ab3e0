/*
 * Drives a CMailSender through real sockets on the loopback interface, all in one thread. Nothing
 * moves unless the Qt event loop runs, so the waiting helpers spin it in short steps until a
 * condition on collected data holds. The peer and the fixture gather received bytes, results and
 * journal lines in vectors that those conditions read. A test first starts a server or peer, then
 * builds the sender for its port, hands in jobs and waits for the results. Timeouts follow a
 * manual clock that tests advance themselves, while the deadlines of the helpers use real time.
 */
#pragma once
// What the mail tests share: the event loop, a real SMTP server (aiosmtpd), a loopback peer
// scripted by hand, and a fixture around one CMailSender.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "client/events/event_log.h"
#include "client/events/mail_sender.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "tests/client/model/model_test_util.h"

namespace trvx {

// Qt allows one application object per process, and it keeps references to argc and argv. Both are
// static here so that they live as long as the object, which is built on the first call and shared
// afterwards.
inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "mail_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs the event loop until `done` holds or a generous deadline passes.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before the deadline and before the loop runs, so one that already
  // holds returns at once with no events handled. Otherwise it is tested again about every 5 ms.
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Lets queued socket traffic arrive without waiting for anything in particular.
inline void Spin(int ms = 100) {
  QElapsedTimer timer;
  timer.start();
  WaitFor([&] { return timer.elapsed() >= ms; });
}

// aiosmtpd on a free loopback port, keeping what it accepts in a folder.
class SmtpSink {
 public:
  // `options`: the sink's own (--mode, --cert-name, --login, --stall).
  explicit SmtpSink(const std::string& outdir, const QStringList& options = {}) : outdir_(outdir) {
    const QString python = QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(python, QStringList{TRVX_SMTP_SINK, QString::fromStdString(outdir)} + options);
    // Leaving early keeps port_ at 0, the value by which tests notice that there is no server.
    if (!proc_.waitForStarted(10000)) return;
    QByteArray line;
    WaitFor([&] {
      // The line with the port may come in several parts, so output is collected until a line
      // break. The check of the process state ends the wait early if the script dies first.
      line += proc_.readAllStandardOutput();
      return line.contains('\n') || proc_.state() == QProcess::NotRunning;
    });
    if (line.startsWith("PORT ")) port_ = static_cast<uint16_t>(line.mid(5).trimmed().toUInt());
  }
  ~SmtpSink() {
    // Closing its standard input tells the script to end. If it is still running after 5 seconds
    // it is killed, so that no server outlives the test.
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
  // Every login tried: "<mechanism> <name> tls|clear ok|refused" a line.
  std::string AuthLog() const { return test::ReadAll(outdir_ + "/auth.log"); }
  std::string File(const std::string& name) const { return outdir_ + "/" + name; }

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
        // The handler keeps the index and not a reference, because received_ may move its elements
        // when another connection is added. Both vectors grow together, so one index serves the
        // socket and its bytes.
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
  // Holds everything received on the connection since it was opened. An index without a connection
  // throws, so wait with WaitConnections first.
  const QByteArray& Received(size_t i = 0) const { return received_.at(i); }
  bool WaitReceived(const QByteArray& text, size_t i = 0) {
    return WaitFor([&] { return received_.size() > i && received_[i].contains(text); });
  }
  void Send(const QByteArray& data, size_t i = 0) {
    conns_.at(i)->write(data);
    // Pushes the bytes out now, without waiting for the next run of the event loop.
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
    // Only entries 1 and 2 exist; a job with another id stands for an entry that has been removed.
    for (uint32_t id : {1u, 2u}) {
      auto ups = std::make_unique<CUPSConfig>();
      ups->dwId = id;
      ups->sLocation = "Hala";
      ups->sAddress = "10.0.0." + std::to_string(id);
      ups_.push_back(std::move(ups));
    }
  }

  // Each call replaces the sender of the call before, so older references must not be used any
  // more. What finished_ and journal_ have collected stays.
  CMailSender& Sender(uint16_t port) {
    sender_ = std::make_unique<CMailSender>(ups_, log_, clock_, port, "test.example");
    sender_->SetAccountsPath(dir_.File("mail-accounts"));
    sender_->SetJournal([this](const std::string& line) { journal_.push_back(line); });
    QObject::connect(sender_.get(), &CMailSender::MailFinished, [this](quint32 id, int result) {
      finished_.push_back({id, result});
    });
    return *sender_;
  }

  static MailJob Job(uint32_t id, const std::string& server, const std::string& subject,
                     const std::string& text = "Body\r\n") {
    return MailJob{id, server, "ups@" + server, "admin@example.com", subject, text, false, {}};
  }

  bool WaitFinished(size_t n) {
    return WaitFor([&] { return finished_.size() >= n; });
  }

  // The log lines, without the leading line break of each.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::string text = test::ReadAll(log_.LogPath());
    size_t pos = 0;
    // Each log line starts with CR LF instead of ending with it, so a break opens a line and the
    // next break closes it. The last line runs to the end of the text.
    while ((pos = text.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      const size_t end = text.find("\r\n", pos);
      lines.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    }
    return lines;
  }

  // A log line of entry `id` with log code `code`, result and cause keyword.
  static ::testing::AssertionResult IsMailLine(const std::string& line, uint32_t id, int code,
                                               int result, const std::string& cause = {}) {
    // For entry 2 and code 14 the line must begin with 00000002914; with result 3 and the cause
    // closed it must end with ":  0x03 closed". What lies between is not compared.
    const std::string head = Format("%08X9%02d", id, code);
    const std::string tail = Format(":  0x%02X", result) + (cause.empty() ? "" : " " + cause);
    if (line.compare(0, head.size(), head) == 0 && line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "line \"" << line << "\"";
  }

  // Plays a server up to and including the end of the message.
  void PlayUntilMessage(ScriptedPeer& peer, size_t conn = 0) {
    // The assertions below leave only this helper when they fail, and the calling test goes on.
    // Each wait searches all bytes of the connection, so the helper suits one dialogue per
    // connection.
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
  std::vector<std::string> journal_;
};

}  // namespace trvx
