// trvx-config client mail: the accounts file from the command line, and a test mail sent by
// the tool itself when no client runs (the running client's road has its own test).
#include <sys/stat.h>

#include <QTemporaryDir>
#include <deque>
#include <sstream>

#include "client/events/mail_accounts.h"
#include "platform/registry_store.h"
#include "tests/client/events/mail_test_util.h"
#include "tests/tools/config/tool_fixture.h"
#include "tools/config/config_tool.h"

namespace trvx {
namespace {

// Runs the client mail commands with a queue of secrets standing in for typed passwords, and
// checks exit codes, messages and the accounts file. The accounts file is located from the
// registry's path, while SetUp registers the client folder that the UPS list and event settings
// need. For a real delivery an SmtpSink on localhost plays the mail server, and its recorded
// envelope shows what was sent. Steps within a test depend on their order, as each command works
// on the accounts, entries and settings left by those before it.
class MailCommandsTest : public test::ConfigToolFixture {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(dir_.isValid());
    client_ = dir_.filePath("client").toStdString();
    ASSERT_EQ(::mkdir(client_.c_str(), 0700), 0);
    ASSERT_TRUE(registry_.SetString(platform::kProductKey, "sUpsClientPath", client_));
  }

  // Replaces the whole queue on each call, so a secret left unread by one command cannot answer
  // the next; without the second argument there is no password to read. This hides the base
  // class's Tool, so the call must be qualified or it would call itself for ever.
  int Tool(std::vector<std::string> args, std::deque<std::string> secrets = {}) {
    secrets_ = std::move(secrets);
    return ConfigToolFixture::Tool(std::move(args));
  }
  std::string AccountsPath() const { return MailAccountsPath(registry_.Path()); }

  std::string client_;
};

TEST_F(MailCommandsTest, AccountsTakeThePasswordFromStandardInputOnly) {
  // The password holds a space and a two-byte UTF-8 letter, and both must come back unchanged from
  // the file below.
  ASSERT_EQ(
      Tool({"client", "mail", "add", "smtp.example.pl", "login=ups", "sender=alerts@firma.example"},
           {"tajne has\xC5\x82o"}),
      0)
      << err_.str();
  ASSERT_EQ(Tool({"client", "mail", "add", "gw.example", "security=tls", "login=sms",
                  "sender=sms@gw.example", "ca-file=/etc/tarvex/gw.pem"},
                 {"p"}),
            0);
  struct stat st {};
  ASSERT_EQ(::stat(AccountsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto accounts = LoadMailAccounts(AccountsPath());
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 2u);
  // Neither the port nor the security was given on the command line: 587 and STARTTLS are the
  // defaults, and the CA file stays empty.
  EXPECT_TRUE((*accounts)[0] == (MailAccount{"smtp.example.pl", 587, MailSecurity::kStartTls, "ups",
                                             "tajne has\xC5\x82o", "alerts@firma.example", ""}));
  EXPECT_EQ((*accounts)[1].port, 465) << "the implicit TLS port by default";

  ASSERT_EQ(Tool({"client", "mail", "list"}), 0);
  EXPECT_NE(out_.str().find("smtp.example.pl  port=587 security=starttls login=ups "
                            "password=(set) sender=alerts@firma.example\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(out_.str().find("tajne"), std::string::npos) << "a password is never shown";

  const std::string before = test::ReadAll(AccountsPath());
  // In order: a password given as an argument, no password to read, a login without encryption, a
  // sender that is not an address, a port above 65535, and the removal of an unknown account.
  struct Case {
    std::vector<std::string> args;
    std::deque<std::string> secrets;
  } refused[] = {
      {{"client", "mail", "add", "x.example", "login=u", "password=p", "sender=a@x.example"}, {}},
      {{"client", "mail", "add", "x.example", "login=u", "sender=a@x.example"}, {}},
      {{"client", "mail", "add", "x.example", "security=none", "login=u", "sender=a@x.example"},
       {"p"}},
      {{"client", "mail", "add", "x.example", "sender=nobody"}, {}},
      {{"client", "mail", "add", "x.example", "port=70000", "sender=a@x.example"}, {}},
      {{"client", "mail", "remove", "unknown.example"}, {}},
  };
  // The file is compared after each case, so a change is reported with the case that made it. The
  // message names the case by its server, args[3], and its last argument.
  for (const Case& c : refused) {
    EXPECT_EQ(Tool(c.args, c.secrets), 1) << c.args[3] << " " << c.args.back();
    EXPECT_EQ(test::ReadAll(AccountsPath()), before);
  }

  ASSERT_EQ(Tool({"client", "mail", "remove", "gw.example"}), 0);
  EXPECT_EQ(LoadMailAccounts(AccountsPath())->size(), 1u);

  // A file others may read is neither used nor changed.
  ASSERT_EQ(::chmod(AccountsPath().c_str(), 0644), 0);
  EXPECT_EQ(Tool({"client", "mail", "list"}), 1);
  EXPECT_NE(err_.str().find("is not used: others may read or change it (chmod 600)"),
            std::string::npos)
      << err_.str();
  // This account is still in the file, so it is the file's mode that makes the removal fail.
  EXPECT_EQ(Tool({"client", "mail", "remove", "smtp.example.pl"}), 1);
}

TEST_F(MailCommandsTest, TestMailWithoutARunningClientPrintsTheServersAnswer) {
  test::ModelTempDir outdir;
  // The sink accepts only this login, and its port is known only once it runs, so the account
  // below takes both the port and the CA file from it.
  SmtpSink sink(outdir.Path(), {"--mode", "tls", "--login=ups:sekret"});
  ASSERT_NE(sink.Port(), 0);
  ASSERT_EQ(Tool({"client", "ups", "add", "198.51.100.4"}), 0) << err_.str();
  ASSERT_EQ(Tool({"client", "event", "set", "mains-failure", "mail=on", "mail-to=admin@example.com",
                  "smtp=localhost", "mail-from=ups", "subject=Awaria"}),
            0)
      << err_.str();
  // Kept in a variable because the same account is added again below with a wrong password, which
  // replaces the first one.
  const std::vector<std::string> add = {"client",
                                        "mail",
                                        "add",
                                        "localhost",
                                        "security=tls",
                                        "port=" + std::to_string(sink.Port()),
                                        "login=ups",
                                        "sender=alerts@firma.example",
                                        "ca-file=" + sink.File("ca.pem")};
  ASSERT_EQ(Tool(add, {"sekret"}), 0) << err_.str();

  ASSERT_EQ(Tool({"client", "mail", "test", "--ups", "198.51.100.4", "--event", "mains-failure"}),
            0)
      << err_.str();
  EXPECT_EQ(out_.str(), "sent; the server answered: 250 OK queued as T1\n");
  // The envelope carries the account's sender, not the event's mail-from=ups. The newlines on both
  // sides make the two addresses match as whole lines.
  EXPECT_NE(sink.Envelope(1).find("\nalerts@firma.example\nadmin@example.com\n"),
            std::string::npos);

  ASSERT_EQ(Tool(add, {"wrong"}), 0);
  // Event 1 is mains-failure, counting from mains-present as 0. Without --ups the list's single
  // entry is used.
  EXPECT_EQ(Tool({"client", "mail", "test", "--event", "1"}), 1);
  EXPECT_NE(err_.str().find("trvx-config: not sent: login refused (0x03); the server answered: "
                            "535 5.7.8 Authentication credentials invalid\n"),
            std::string::npos)
      << err_.str();
  EXPECT_EQ(err_.str().find("wrong"), std::string::npos);
  // No mail settings were made for bypass-mode, so it stops before any login; the last call below
  // names no event at all.
  EXPECT_EQ(Tool({"client", "mail", "test", "--event", "bypass-mode"}), 1);
  EXPECT_NE(err_.str().find("has no recipient"), std::string::npos);
  EXPECT_EQ(Tool({"client", "mail", "test"}), 1);
}

// A test mail that cannot start says why as every other command does, before anything is
// sent: the event, the entry and the settings it needs are checked in that order.
TEST_F(MailCommandsTest, ATestMailThatCannotStartSaysWhyAndSendsNothing) {
  // Ends the messages of the checks on the event, the entry and the client folder; the message
  // about missing mail settings comes without it.
  const std::string none = " (nothing was changed)\n";
  EXPECT_EQ(Tool({"client", "mail", "test", "--event", "bogus"}), 1);
  EXPECT_EQ(err_.str(),
            "trvx-config: no event \"bogus\"; events: mains-present, mains-failure, "
            "battery-discharged, system-shutdown, communication-loss, "
            "program-startup, program-shutdown, communication-loss-on-battery, "
            "avr-mode, scheduled-switch-off, bypass-mode (or 0 to 10)" +
                none);
  // Each step from here mends only what the previous message complained about, so the next check
  // in line is the one that answers: a known event now meets an empty list.
  EXPECT_EQ(Tool({"client", "mail", "test", "--event", "1"}), 1);
  EXPECT_EQ(err_.str(), "trvx-config: the UPS devices list is empty: add one first" + none);
  ASSERT_EQ(Tool({"client", "ups", "add", "198.51.100.4"}), 0) << err_.str();
  EXPECT_EQ(Tool({"client", "mail", "test", "--ups", "203.0.113.9", "--event", "1"}), 1);
  EXPECT_EQ(err_.str(), "trvx-config: no UPS device 203.0.113.9 in the list" + none);
  // The entry is now found, but mains-failure has no mail settings yet, so the last check stops
  // it.
  EXPECT_EQ(Tool({"client", "mail", "test", "--event", "1"}), 1);
  EXPECT_EQ(err_.str(), "trvx-config: the event's mail has no recipient, SMTP server or sender\n");
  // Done last, because adding and looking up the UPS entry above need the client folder.
  ASSERT_TRUE(registry_.SetString(platform::kProductKey, "sUpsClientPath", ""));
  EXPECT_EQ(Tool({"client", "mail", "test", "--event", "1"}), 1);
  EXPECT_EQ(err_.str(), "trvx-config: no client folder: sUpsClientPath is not set in " +
                            registry_.Path() + "; give --client-folder DIR" + none);
}

}  // namespace
}  // namespace trvx
