// The SMTP mail sender against a real mail server and against a scripted peer.
#include "client/events/mail_sender.h"

#include <gtest/gtest.h>

#include "common/codepage.h"
#include "tests/client/events/mail_test_util.h"

namespace trvx {
namespace {

// --- against aiosmtpd

TEST_F(MailSenderTest, RealServerReceivesThreeMailsInOrder) {
  // The sink keeps port 0 when it could not start or report its port, so the assertion below ends
  // the test before any mail is handed in.
  SmtpSink sink(dir_.File(""));
  ASSERT_NE(sink.Port(), 0) << "python3-aiosmtpd is needed (scripts/bootstrap installs it)";
  CMailSender& sender = Sender(sink.Port());
  // These literals are in Windows-1250, while the mail goes out as ISO-8859-2. Most letters used
  // here have the same byte in both, but \x9C, \xB9 and \x9F must change, which the comparison of
  // the received body below relies on.
  const std::string polishSubject = "Zanik zasilania w \xA3odzi";
  const std::string polishBody = "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1\r\n.kropka\r\n";
  sender.SendMail(Job(1, "127.0.0.1", "UPS alarm", "Mains failure.\r\nSecond line"));
  sender.SendMail(Job(2, "127.0.0.1", polishSubject, polishBody));
  sender.SendMail(Job(1, "127.0.0.1", "Third"));
  // The event loop has not run since the first SendMail, so the first mail is still under way.
  // QueuedCount leaves that one out and gives 2, not 3.
  EXPECT_TRUE(sender.Busy());
  EXPECT_EQ(sender.QueuedCount(), 2u);
  ASSERT_TRUE(WaitFinished(3));
  // The result is reported once for each mail with the id of its entry, so entry 1 shows up twice.
  EXPECT_EQ(finished_, (std::vector<std::pair<uint32_t, int>>{{1, 5}, {2, 5}, {1, 5}}));
  EXPECT_FALSE(sender.Busy());
  EXPECT_TRUE(LogLines().empty());  // success is never logged

  const std::string plain = sink.Message(1);
  // The whole message can be compared because its date follows the fixture's manual clock. Plain
  // ASCII text gets no MIME headers, and the body, handed in without a final line break, arrives
  // with one.
  EXPECT_EQ(plain,
            "Date: Tue, 14 Nov 2023 22:13:20 UTC\r\nFrom: <ups@127.0.0.1>\r\nSubject: UPS alarm\r\n"
            "To: <admin@example.com>\r\n\r\nMains failure.\r\nSecond line\r\n");
  // The envelope holds what the SMTP commands said, one item a line: the HELO name, the sender and
  // the recipient. The headers in the message are separate from these.
  EXPECT_EQ(sink.Envelope(1), "test.example\nups@127.0.0.1\nadmin@example.com\n");

  const std::string polish = sink.Message(2);
  // In the Q encoding a space becomes an underscore and the byte \xA3 becomes =A3.
  EXPECT_NE(polish.find("Subject: =?iso-8859-2?Q?Zanik_zasilania_w_=A3odzi?=\r\n"),
            std::string::npos)
      << polish;
  // National letters bring in the three MIME headers and the converted bytes: \x9C arrives as
  // \xB6, \xB9 as \xB1 and \x9F as \xBC. The line .kropka has a single dot again, because the
  // server removes the one added for transport.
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
  // The sender puts the address between angle brackets. This text closes the first pair itself and
  // leaves the second open, so that sent unchecked it would form two complete RCPT TO commands.
  second.recipient = "a@b>\r\nRCPT TO:<x@y";
  // Here the break sits in the subject, where it would start a Bcc header of its own.
  MailJob header = Job(2, "127.0.0.1", "Alarm\r\nBcc: x@example.org");
  MailJob sender2 = Job(1, "127.0.0.1", "Alarm");
  // A lone line feed has to count as a line break too, not only the pair CR LF.
  sender2.sender = "ups@x>\nRCPT TO:<x@y";
  sender.SendMail(second);
  sender.SendMail(header);
  sender.SendMail(sender2);
  sender.SendMail(Job(2, "127.0.0.1", "Fine"));
  ASSERT_TRUE(WaitFinished(4));
  // A mail stopped this way ends with the same result as a failed connection and does not hold up
  // the queue: the good mail behind the three still goes out.
  EXPECT_EQ(finished_, (std::vector<std::pair<uint32_t, int>>{{1, MAIL_CONNECT_FAILED},
                                                              {2, MAIL_CONNECT_FAILED},
                                                              {1, MAIL_CONNECT_FAILED},
                                                              {2, MAIL_DONE}}));
  EXPECT_EQ(sink.Envelope(1), "test.example\nups@127.0.0.1\nadmin@example.com\n")
      << "only the good mail arrived, to its one recipient";
  // The sink's first message is the fourth mail, so the three before it left nothing there.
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
  // Job builds the sender address from the server text, so the envelope shows the name as it was
  // given and not the address it was resolved to.
  EXPECT_EQ(sink.Envelope(1), "test.example\nups@localhost\nadmin@example.com\n");
}

// --- against a scripted peer

TEST_F(MailSenderTest, DialogueIsSentByteForByteAndQuitMayBeAnsweredWith250) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(peer.Port());
  // The body covers the dot rule and an unfinished last line. A dot at the start of a line is
  // doubled, so .dot line goes out as ..dot line and ..two as ...two, and the text last gets a CR
  // LF before the closing dot.
  sender.SendMail(Job(1, "127.0.0.1", "Test", "First\r\n.dot line\r\n..two\r\nlast"));
  ASSERT_TRUE(peer.WaitConnections(1));
  PlayUntilMessage(peer);
  peer.Send("250 queued\r\n");
  ASSERT_TRUE(peer.WaitReceived("QUIT\r\n"));
  // Acceptance of the message does not finish the mail yet. The result is held back until QUIT has
  // been answered.
  EXPECT_TRUE(finished_.empty());
  // The usual answer to QUIT is 221, but 250 has to count as success as well.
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
  // The provider hands out a list for entry 2 only and null for others. The failure must then
  // appear both in the log file and as a row of this list.
  sender.SetEventListProvider([&](const CUPSConfig& e) { return e.dwId == 2 ? &shown : nullptr; });
  sender.SendMail(Job(2, "127.0.0.1", "Test"));
  ASSERT_TRUE(peer.WaitConnections(1));
  PlayUntilMessage(peer);
  // PlayUntilMessage returns once the closing dot has arrived, so the connection ends exactly
  // where the reply to the message is expected. Without that reply the mail cannot count as
  // delivered.
  peer.Close();
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_EQ(finished_[0].second, MAIL_PROTOCOL_ERROR);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsMailLine(lines[0], 2, 14, 3, "closed"));
  ASSERT_EQ(shown.rows.size(), 1u);
  // The literal is cut into pieces because a hex escape in C++ takes in every hex digit that
  // follows. Written in one piece, \xB9d and \xB3a would each be read as a single, too large
  // character.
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
  // Half a reply without its line end must be kept until the rest comes, and must not trigger a
  // command.
  peer.Send("22");
  // That nothing is sent cannot be waited for, so the loop runs for a fixed time in which a wrong
  // HELO would show up.
  Spin();
  EXPECT_EQ(peer.Received(), "");
  peer.Send("0 peer ready\r\n");
  ASSERT_TRUE(peer.WaitReceived("HELO test.example\r\n"));
  // A multi-line reply counts once, however it is split.
  peer.Send("250-peer greets you\r\n");
  // The hyphen after 250 announces further lines. Only the line with a space after the code ends
  // the reply, so MAIL FROM must not go out yet.
  Spin();
  EXPECT_FALSE(peer.Received().contains("MAIL FROM"));
  peer.Send("250 HELP\r\n");
  ASSERT_TRUE(peer.WaitReceived("MAIL FROM:"));
  // Two replies in one receive are one reply: only one command follows.
  peer.Send("250 ok\r\n250 ok again\r\n");
  ASSERT_TRUE(peer.WaitReceived("RCPT TO:"));
  Spin();
  // Had the second 250 been kept as the answer to RCPT TO, DATA would have been sent by now. The
  // next 250 is the one that answers it.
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
  // This comes in place of the 220 greeting, before the sender has sent any command.
  peer.Send("554 go away\r\n");
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_EQ(finished_[0].second, MAIL_PROTOCOL_ERROR);
  // The peer never answers this QUIT, yet the mail has finished already: after a failure the
  // result does not wait for the goodbye.
  EXPECT_TRUE(peer.WaitReceived("QUIT\r\n"));  // the sender still says goodbye
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_TRUE(IsMailLine(LogLines()[0], 1, 14, 3, "reply"));
}

// A refusal names what was refused, in the log and the journal, with the server's words.
TEST_F(MailSenderTest, RefusalsNameWhatWasRefused) {
  struct Case {
    const char* refusedAt;  // the command the peer refuses
    const char* cause;
  } cases[] = {
      {"MAIL FROM:", "sender"},
      {"RCPT TO:", "recipient"},
      {"DATA\r\n", "message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusedAt);
    ScriptedPeer peer;
    CMailSender& sender = Sender(peer.Port());
    // Results and journal lines pile up in the fixture across senders, so they are emptied for
    // each case. The log file keeps growing, which is why its last line is the one checked below.
    finished_.clear();
    journal_.clear();
    sender.SendMail(Job(1, "127.0.0.1", "Test"));
    ASSERT_TRUE(peer.WaitConnections(1));
    peer.Send("220 peer\r\n");
    // Each command gets a 250 until the refused one comes up. For RCPT TO: that means HELO and
    // MAIL FROM: pass, the third gets the 550 and the loop ends. The texts must equal those in the
    // table, as they are compared whole.
    for (const char* command : {"HELO", "MAIL FROM:", "RCPT TO:", "DATA\r\n"}) {
      ASSERT_TRUE(peer.WaitReceived(command));
      if (std::string(command) == c.refusedAt) {
        peer.Send("550 5.7.1 not from you\r\n");
        break;
      }
      peer.Send("250 ok\r\n");
    }
    ASSERT_TRUE(WaitFinished(1));
    EXPECT_EQ(finished_[0].second, MAIL_PROTOCOL_ERROR);
    EXPECT_TRUE(IsMailLine(LogLines().back(), 1, 14, 3, c.cause));
    ASSERT_EQ(journal_.size(), 1u);
    // The log line ends with just the cause keyword, while the journal line also quotes the
    // server's reply in full.
    EXPECT_NE(journal_[0].find("\"550 5.7.1 not from you\""), std::string::npos) << journal_[0];
  }
}

TEST_F(MailSenderTest, SilentServerHitsTheSixtySecondLimit) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(peer.Port());
  sender.SendMail(Job(1, "127.0.0.1", "Test"));
  ASSERT_TRUE(peer.WaitConnections(1));
  // The limit is exclusive: at exactly 60 seconds the mail is still running, and one millisecond
  // more ends it. The test moves the clock and calls the check itself, so it does not have to
  // wait.
  clock_.AdvanceSeconds(60);
  sender.CheckMailTimeout();
  EXPECT_TRUE(sender.Busy());
  clock_.AdvanceMs(1);
  sender.CheckMailTimeout();
  EXPECT_FALSE(sender.Busy());
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].second, MAIL_TIMEOUT);
  EXPECT_TRUE(IsMailLine(LogLines().at(0), 1, 14, 4, "timeout"));
}

TEST_F(MailSenderTest, ConnectionFailuresGiveResultTwo) {
  uint16_t closedPort;
  {
    // Listening on port 0 makes the system pick a free port. It must be read while the probe
    // listens, and the probe must be gone after the block, since later connects are refused only
    // when nobody listens there.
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
  // All three go through one sender and one port, and a failed mail must let the next one start.
  for (const Case& c : cases) sender.SendMail(Job(c.id, c.server, "Test"));
  ASSERT_TRUE(WaitFinished(3));
  for (const auto& f : finished_) EXPECT_EQ(f.second, MAIL_CONNECT_FAILED);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // Both failures share result 2, and only the keyword tells a name that was not found from a
  // refused connection.
  EXPECT_TRUE(IsMailLine(lines[0], 1, 14, 2, "name"));
  EXPECT_TRUE(IsMailLine(lines[1], 2, 14, 2, "connect"));
}

TEST_F(MailSenderTest, AMailHandedInWhenOneEndsJoinsTheQueue) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(peer.Port());
  bool resent = false;
  // The new mail is handed in from inside the signal, while the sender is still ending the old
  // one. StopMail below reports its mails through the same signal, so without the flag each of
  // those reports would hand in yet another mail.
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
  // The second connection belongs to the mail of entry 3, which was already waiting when the first
  // one failed.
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
  // The first mail has to be in mid-dialogue before the stop, so that both a running mail and
  // waiting ones are covered.
  ASSERT_TRUE(peer.WaitConnections(1));
  peer.Send("220 peer\r\n");
  ASSERT_TRUE(peer.WaitReceived("HELO"));
  // StopMail does its work before it returns: the state, the results and the log are checked with
  // no event loop in between. The running mail is reported first, then the waiting ones in their
  // order.
  sender.StopMail();
  EXPECT_FALSE(sender.Busy());
  EXPECT_EQ(sender.QueuedCount(), 0u);
  EXPECT_EQ(finished_, (std::vector<std::pair<uint32_t, int>>{{1, 1}, {2, 1}, {1, 1}}));
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  // A stopped mail is logged with code 15 instead of 14 and without a cause keyword, so the line
  // must end right after the result.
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
  // This drops the running mail and the waiting one of the same entry together. The second
  // connection can therefore only be that of entry 2.
  sender.CancelMail(1);
  EXPECT_TRUE(sender.Busy());  // the mail of entry 2 has started
  ASSERT_TRUE(peer.WaitConnections(2));
  EXPECT_TRUE(LogLines().empty());
  sender.StopMail();
  const std::vector<std::string> lines = LogLines();
  // Of the three mails only the stopped one left a line; the two cancelled ones are absent from
  // the log even now.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsMailLine(lines[0], 2, 15, 1));
}

TEST_F(MailSenderTest, SendMailTakesTheRunningEventsSettings) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(peer.Port());
  CUPSConfig& ups = *ups_[0];
  // This overload takes an entry instead of a finished job and reads the mail from the settings of
  // the event in nEvent. With no event set it must leave the sender idle.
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
  // The empty line that ends the headers comes directly before the text, and the closing dot
  // directly after it.
  EXPECT_TRUE(peer.Received().contains("\r\n\r\nBrak zasilania\r\n.\r\n"));
}

// --- encoding

TEST(MailEncodingTest, SubjectEncoding) {
  EXPECT_EQ(QEncodeSubject("Plain subject = ok?"), "Plain subject = ok?");
  // One national letter switches the whole subject to the encoded form, where characters with a
  // meaning of their own must be escaped: = as =3D, ? as =3F, _ as =5F and the tab as =09. In the
  // plain subject above, = and ? stay as they are.
  EXPECT_EQ(QEncodeSubject("\xA5 a=b?c_d\t"), "=?iso-8859-2?Q?=A1_a=3Db=3Fc=5Fd=09?=");

  // 60 national letters: folded into encoded words that each stay within a line.
  const std::string subject(60, '\xB9');
  const std::string encoded = QEncodeSubject(subject);
  std::vector<std::string> words;
  size_t pos = 0;
  // A fold is CR LF and a space, three characters that belong to neither word, so the search goes
  // on behind them.
  for (size_t next; (next = encoded.find("\r\n ", pos)) != std::string::npos; pos = next + 3) {
    words.push_back(encoded.substr(pos, next - pos));
  }
  words.push_back(encoded.substr(pos));
  // Each letter takes three characters (=B1) and the frame of a word 17, so 19 letters give 74 and
  // a twentieth would pass the limit of 75. Three words hold 57 letters, and the remaining 3 need
  // a fourth.
  ASSERT_EQ(words.size(), 4u);
  std::string decoded;
  for (const std::string& w : words) {
    EXPECT_LE(w.size(), 75u);
    ASSERT_EQ(w.rfind("=?iso-8859-2?Q?", 0), 0u);
    ASSERT_EQ(w.substr(w.size() - 2), "?=");
    // The opening =?iso-8859-2?Q? is 15 characters long and the closing ?= is 2, which leaves just
    // the encoded letters.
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
    // There is one piece for each line, with its line break, and an unfinished last line is a
    // piece without one. Empty text gives no piece at all.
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
    // The flag starts as the opposite of what is expected, so a call that left it untouched would
    // fail the check.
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
  // The host name and the dot after it are cut off the official name. A name that equals the host,
  // or only begins with the same letters, stays whole. When the official name does not begin with
  // the host name, or nothing is left after the dot, the result is a single dot.
  for (const Case& c : cases) EXPECT_EQ(HeloNameFrom(c.host, c.official), c.helo) << c.official;
}

}  // namespace
}  // namespace trvx
