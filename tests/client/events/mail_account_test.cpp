// Mail with an account: the accounts file, and libcurl's SMTP against aiosmtpd with STARTTLS,
// implicit TLS and a login, with a test authority the sink makes for each run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "client/events/mail_accounts.h"
#include "common/codepage.h"
#include "platform/private_file.h"
#include "tests/client/events/mail_test_util.h"

namespace trvx {
namespace {

// As typed at a UTF-8 terminal: a blank, a Polish letter, a '%'.
constexpr const char* kPassword = "tajne has\xC5\x82o%1";
constexpr const char* kSender = "alerts@firma.example";

// --- the accounts file

TEST(MailAccountsFileTest, KeepsEveryFieldAsGivenAndSkipsDamagedLines) {
  test::ModelTempDir dir;
  const std::string path = dir.File("mail-accounts");
  const std::vector<MailAccount> accounts = {
      {"smtp.example.pl", 587, MailSecurity::kStartTls, "ups", kPassword, kSender, ""},
      {"10.0.0.9", 465, MailSecurity::kTls, "-", "p", "a@b.pl", "/etc/tarvex/ca.pem"},
      {"relay.lan", 25, MailSecurity::kNone, "", "", "ups@lan.example", ""},
  };
  ASSERT_TRUE(SaveMailAccounts(path, accounts));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = LoadMailAccounts(path);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), accounts.size()) << test::ReadAll(path);
  for (size_t i = 0; i < accounts.size(); ++i) EXPECT_TRUE((*loaded)[i] == accounts[i]) << i;
  EXPECT_EQ(FindMailAccount(*loaded, "SMTP.Example.PL"), &(*loaded)[0]) << "names ignore case";
  EXPECT_EQ(FindMailAccount(*loaded, "smtp.example"), nullptr);
  EXPECT_EQ(test::ReadAll(path).find(kPassword), std::string::npos)
      << "blanks and letters are escaped, so the line keeps its words";

  // Lines a hand edit broke are skipped, never half-read; the good ones stay.
  const std::string text = test::ReadAll(path) +
                           "account broken.example 587 starttls onlyfivewords\n"
                           "account bad-port.example 99999 tls u p a@b.pl\n"
                           "account bad-security.example 25 ssl u p a@b.pl\n"
                           "account bad-escape.example 25 tls u p%4 a@b.pl\n"
                           "account no-at.example 25 tls u p sender\n"
                           "account plain-login.example 25 none u p a@b.pl\n";
  ASSERT_TRUE(platform::WriteOwnerOnlyFile(path, text));
  loaded = LoadMailAccounts(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, accounts);
}

TEST(MailAccountsFileTest, AFileOthersCouldReadOrSwapIsNotUsed) {
  test::ModelTempDir dir;
  const std::string path = dir.File("mail-accounts");
  ASSERT_TRUE(SaveMailAccounts(
      path, {{"s.example", 587, MailSecurity::kStartTls, "u", "p", "a@s.example", ""}}));
  std::string why;
  EXPECT_TRUE(LoadMailAccounts(path, &why));
  EXPECT_EQ(why, "");

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_FALSE(LoadMailAccounts(path, &why));
  EXPECT_EQ(why, "others may read or change it (chmod 600)");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  const std::string link = dir.File("linked");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(LoadMailAccounts(link, &why));
  EXPECT_EQ(why, "it is a symbolic link");

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(LoadMailAccounts(path, &why));
    EXPECT_EQ(why, "it belongs to another user");
  }
  EXPECT_FALSE(LoadMailAccounts(dir.File("missing"), &why));
  EXPECT_EQ(why, "") << "a missing file is simply no accounts";
}

TEST(MailAccountsFileTest, RefusedAccounts) {
  const MailAccount good{"s.example", 587, MailSecurity::kStartTls, "u", "p", "a@s.example", ""};
  EXPECT_EQ(CheckMailAccount(good), "");
  struct Case {
    std::function<void(MailAccount&)> change;
    const char* field;
  } cases[] = {
      {[](MailAccount& a) { a.server = ""; }, "server"},
      {[](MailAccount& a) { a.port = 0; }, "port"},
      {[](MailAccount& a) { a.sender = "alerts"; }, "sender"},
      {[](MailAccount& a) { a.sender = "a@b>\r\nRCPT TO:<x@y"; }, "sender"},
      {[](MailAccount& a) { a.password = "p\r\nQUIT"; }, "password"},
      {[](MailAccount& a) { a.caFile = "ca.pem"; }, "ca-file"},
      // A password is never sent without TLS.
      {[](MailAccount& a) { a.security = MailSecurity::kNone; }, "login"},
  };
  for (const Case& c : cases) {
    MailAccount a = good;
    c.change(a);
    EXPECT_EQ(CheckMailAccount(a).rfind(c.field, 0), 0u) << c.field << ": " << CheckMailAccount(a);
  }
}

// --- sending with an account

class MailAccountTest : public MailSenderTest {
 protected:
  MailAccount Account(const SmtpSink& sink, MailSecurity security,
                      const std::string& ca = "ca.pem") const {
    return MailAccount{"localhost", sink.Port(), security,     "ups",
                       kPassword,   kSender,     sink.File(ca)};
  }
  void UseAccounts(const std::vector<MailAccount>& accounts) {
    ASSERT_TRUE(SaveMailAccounts(dir_.File("mail-accounts"), accounts));
  }
  static QString Login() { return "--login=ups:" + QString::fromUtf8(kPassword); }
  // Neither the log nor the journal ever holds the password.
  void ExpectNoPasswordAnywhere() {
    EXPECT_EQ(test::ReadAll(log_.LogPath()).find("tajne"), std::string::npos);
    for (const std::string& line : journal_) EXPECT_EQ(line.find("tajne"), std::string::npos);
  }
};

TEST_F(MailAccountTest, DeliveredOnStartTlsAndOnImplicitTlsWithALogin) {
  for (const char* mode : {"starttls", "tls"}) {
    SCOPED_TRACE(mode);
    test::ModelTempDir outdir;
    SmtpSink sink(outdir.Path(), {"--mode", mode, Login()});
    ASSERT_NE(sink.Port(), 0) << "python3-aiosmtpd and python3-cryptography are needed";
    CMailSender& sender = Sender(25);  // the account's port counts, not this one
    UseAccounts(
        {Account(sink, std::string(mode) == "tls" ? MailSecurity::kTls : MailSecurity::kStartTls)});
    MailJob job = Job(1, "localhost", "Zanik zasilania w \xA3odzi",
                      "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9\r\n.kropka\r\nlast");
    MailOutcome outcome;
    job.done = [&](const MailOutcome& o) { outcome = o; };
    finished_.clear();
    sender.SendMail(job);
    ASSERT_TRUE(WaitFinished(1));
    EXPECT_EQ(finished_[0].second, MAIL_DONE);
    EXPECT_EQ(outcome.result, MAIL_DONE);
    EXPECT_EQ(outcome.answer, "250 OK queued as T1");
    // The account's own address is the sender, in the envelope and the header alike; the
    // subject and text are encoded as on the plain road, dots doubled on the wire only.
    EXPECT_EQ(sink.Envelope(1), "test.example\nalerts@firma.example\nadmin@example.com\n");
    EXPECT_EQ(sink.Message(1),
              "Date: Tue, 14 Nov 2023 22:13:20 UTC\r\nFrom: <alerts@firma.example>\r\n"
              "Subject: =?iso-8859-2?Q?Zanik_zasilania_w_=A3odzi?=\r\n"
              "To: <admin@example.com>\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=\"iso-8859-2\"\r\n"
              "Content-Transfer-Encoding: 8bit\r\n\r\n"
              "Za\xBF\xF3\xB3\xE6 g\xEA\xB6l\xB1\r\n.kropka\r\nlast\r\n");
    EXPECT_NE(sink.AuthLog().find("ups tls ok"), std::string::npos) << sink.AuthLog();
    EXPECT_TRUE(LogLines().empty());
  }
  ExpectNoPasswordAnywhere();
}

// Each failure ends with its own cause in the log and the journal, and the password never
// crosses the line in clear: the sink notes every login it was offered.
TEST_F(MailAccountTest, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    QStringList sink;
    MailSecurity security;
    const char* ca;
    int result;
    MailCause cause;
    const char* authLog;  // what the sink saw of logins
  } cases[] = {
      {"login refused",
       {"--mode", "starttls", "--login=ups:other"},
       MailSecurity::kStartTls,
       "ca.pem",
       MAIL_PROTOCOL_ERROR,
       MailCause::kLoginRefused,
       "ups tls refused"},
      {"untrusted certificate",
       {"--mode", "starttls", Login()},
       MailSecurity::kStartTls,
       "other-ca.pem",
       MAIL_CONNECT_FAILED,
       MailCause::kTlsUntrusted,
       ""},
      {"name mismatch",
       {"--mode", "tls", "--cert-name", "mail.other.example", Login()},
       MailSecurity::kTls,
       "ca.pem",
       MAIL_CONNECT_FAILED,
       MailCause::kTlsNameMismatch,
       ""},
      {"no TLS on the implicit TLS port",
       {"--mode", "plain", Login()},
       MailSecurity::kTls,
       "ca.pem",
       MAIL_CONNECT_FAILED,
       MailCause::kTlsFailed,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ModelTempDir outdir;
    SmtpSink sink(outdir.Path(), c.sink);
    ASSERT_NE(sink.Port(), 0);
    CMailSender& sender = Sender(25);
    UseAccounts({Account(sink, c.security, c.ca)});
    finished_.clear();
    journal_.clear();
    sender.SendMail(Job(1, "localhost", "Test"));
    ASSERT_TRUE(WaitFinished(1));
    EXPECT_EQ(finished_[0].second, c.result);
    const std::vector<std::string> lines = LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(IsMailLine(lines.back(), 1, 14, c.result, MailCauseKeyword(c.cause)));
    // The journal says it in the client's language (Polish here).
    ASSERT_EQ(journal_.size(), 1u);
    EXPECT_EQ(journal_[0].rfind("TrvxC: Hala [10.0.0.1]: B", 0), 0u) << journal_[0];
    EXPECT_NE(journal_[0].find(Cp1250ToUtf8(MailCauseText(c.cause))), std::string::npos)
        << journal_[0];
    EXPECT_EQ(sink.AuthLog().find("clear"), std::string::npos) << sink.AuthLog();
    if (*c.authLog) {
      EXPECT_NE(sink.AuthLog().find(c.authLog), std::string::npos) << sink.AuthLog();
    } else {
      EXPECT_EQ(sink.AuthLog(), "");
    }
    EXPECT_EQ(sink.Envelope(1), "") << "nothing was delivered";
  }
  ExpectNoPasswordAnywhere();
}

// A server that offers no STARTTLS where the account asks for it: the mail ends before any
// login, and nothing but EHLO (and QUIT) was said in clear.
TEST_F(MailAccountTest, NoStartTlsOfferedEndsBeforeTheLogin) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(25);
  UseAccounts({{"127.0.0.1", peer.Port(), MailSecurity::kStartTls, "ups", kPassword, kSender, ""}});
  sender.SendMail(Job(1, "127.0.0.1", "Test"));
  ASSERT_TRUE(peer.WaitConnections(1));
  peer.Send("220 peer ESMTP\r\n");
  ASSERT_TRUE(peer.WaitReceived("EHLO test.example\r\n"));
  peer.Send("250-peer\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n");
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_EQ(finished_[0].second, MAIL_CONNECT_FAILED);
  EXPECT_TRUE(IsMailLine(LogLines().at(0), 1, 14, MAIL_CONNECT_FAILED, "no-starttls"));
  Spin();
  EXPECT_FALSE(peer.Received().contains("AUTH")) << peer.Received().toStdString();
  EXPECT_FALSE(peer.Received().contains("MAIL FROM")) << peer.Received().toStdString();
  ExpectNoPasswordAnywhere();
}

TEST_F(MailAccountTest, ClosedPortIsCannotConnect) {
  uint16_t closedPort;
  {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    closedPort = probe.serverPort();
  }
  CMailSender& sender = Sender(25);
  UseAccounts({{"127.0.0.1", closedPort, MailSecurity::kTls, "ups", kPassword, kSender, ""}});
  sender.SendMail(Job(2, "127.0.0.1", "Test"));
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_EQ(finished_[0].second, MAIL_CONNECT_FAILED);
  EXPECT_TRUE(IsMailLine(LogLines().at(0), 2, 14, MAIL_CONNECT_FAILED, "connect"));
}

// A server that takes the message and never answers: the mail ends at its 60 s with a
// time-out, while the main thread went on with its work at its own pace all along.
TEST_F(MailAccountTest, StalledServerEndsInATimeOutWithoutHoldingTheMainThread) {
  test::ModelTempDir outdir;
  SmtpSink sink(outdir.Path(), {"--mode", "tls", "--stall", Login()});
  ASSERT_NE(sink.Port(), 0);
  CMailSender& sender = Sender(25);
  UseAccounts({Account(sink, MailSecurity::kTls)});
  sender.SendMail(Job(1, "localhost", "Test"));
  ASSERT_TRUE(WaitFor([&] { return sink.AuthLog().find("ok") != std::string::npos; }));

  // A one-second pass stands in for the monitor's: it must keep its rhythm.
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, worstGap = 0;
  int passes = 0;
  QTimer pass;
  QObject::connect(&pass, &QTimer::timeout, [&] {
    worstGap = std::max(worstGap, clock.elapsed() - last);
    last = clock.elapsed();
    ++passes;
    sender.CheckMailTimeout();
  });
  pass.start(100);
  WaitFor([&] { return passes >= 15; });
  EXPECT_TRUE(sender.Busy());
  EXPECT_LT(worstGap, 500) << "the main thread waited for the mail";

  clock_.AdvanceSeconds(61);
  sender.CheckMailTimeout();
  pass.stop();
  EXPECT_FALSE(sender.Busy());
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].second, MAIL_TIMEOUT);
  EXPECT_TRUE(IsMailLine(LogLines().at(0), 1, 14, MAIL_TIMEOUT, "timeout"));
  ExpectNoPasswordAnywhere();
}

// A file the client must not trust is said in the journal and not used: the server gets the
// plain dialogue, as one without an account.
TEST_F(MailAccountTest, AnUnsafeAccountsFileIsSaidAndIgnored) {
  ScriptedPeer peer;
  CMailSender& sender = Sender(peer.Port());
  UseAccounts({{"127.0.0.1", 1, MailSecurity::kTls, "ups", kPassword, kSender, ""}});
  ASSERT_EQ(::chmod(dir_.File("mail-accounts").c_str(), 0644), 0);
  sender.SendMail(Job(1, "127.0.0.1", "Test"));
  ASSERT_TRUE(peer.WaitConnections(1));
  peer.Send("220 peer\r\n");
  ASSERT_TRUE(peer.WaitReceived("HELO test.example\r\n"));
  ASSERT_FALSE(journal_.empty());
  EXPECT_EQ(journal_[0], "TrvxC: " + dir_.File("mail-accounts") +
                             " is not used: others may read or change it (chmod 600)");
}

}  // namespace
}  // namespace trvx
