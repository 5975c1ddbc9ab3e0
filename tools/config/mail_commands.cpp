/*
 * Carries out the mail subcommands that list, add, replace, remove and test mail accounts, which
 * sit in a file located from the registry store's path. An edit loads the whole list, changes it
 * in memory and saves it whole, so a refusal before the save leaves the file as it was. A test
 * settles event, session, configuration and entry in that order, then has the running client send
 * the mail or sends it from this process under a local event loop. Refusals found here are printed
 * at once and end as an exit code, while those of the context's functions are returned unprinted
 * for the caller to say.
 */
#include "tools/config/mail_commands.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <optional>

#include "client/core/session_client.h"
#include "client/core/session_protocol.h"
#include "client/events/event_log.h"
#include "client/events/mail_accounts.h"
#include "client/events/mail_sender.h"
#include "client/model/config_file.h"
#include "common/codepage.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/journal.h"
#include "platform/registry_store.h"

namespace trvx::config_tool {

namespace {

// A mail gets 60 s in the client; its reply may come a little after that.
constexpr int kTestMailWaitMs = 75'000;

// Prints the reason itself and returns a plain exit code. Turned into an Outcome, that is a value
// and not a Refusal, so a caller that prints Refusals does not say it a second time.
int Refuse(Environment& env, const std::string& why) {
  env.err << "trvx-config: " << platform::JournalSafe(why) << "\n";
  return kRefused;
}

// Derived from the registry store's path, so a temporary store brings its own accounts file.
std::string AccountsPath(const Environment& env) { return MailAccountsPath(env.registry.Path()); }

// The accounts in the file, or nullopt (said why) when the file is refused.
std::optional<std::vector<MailAccount>> Load(Environment& env) {
  std::string why;
  auto accounts = LoadMailAccounts(AccountsPath(env), &why);
  if (accounts) return accounts;
  // No accounts and no reason counts as an empty list, which lets a first add start from nothing.
  // Only a stated reason stops the command, so a file that was refused is not overwritten by a
  // later Save.
  if (why.empty()) return std::vector<MailAccount>{};
  env.err << "trvx-config: " << platform::JournalSafe(AccountsPath(env) + " is not used: " + why)
          << "\n";
  return std::nullopt;
}

// Replaces the whole list, so callers must pass every account that is to stay, not just the
// changed one.
int Save(Environment& env, const std::vector<MailAccount>& accounts) {
  if (!SaveMailAccounts(AccountsPath(env), accounts)) {
    return Refuse(env, "cannot write " + AccountsPath(env));
  }
  env.out << "wrote " << AccountsPath(env) << " (the client uses it from its next mail on)\n";
  return kOk;
}

// An empty list prints nothing and still ends with kOk.
int List(Environment& env) {
  const auto accounts = Load(env);
  if (!accounts) return kRefused;
  for (const MailAccount& a : *accounts) {
    // Never the password: only whether there is one.
    env.out << a.server << "  port=" << a.port << " security=" << SecurityName(a.security)
            << " login=" << (a.login.empty() ? "-" : a.login)
            << " password=" << (a.password.empty() ? "-" : "(set)") << " sender=" << a.sender;
    if (!a.caFile.empty()) env.out << " ca-file=" << a.caFile;
    env.out << "\n";
  }
  return kOk;
}

// Builds the account from the words, checks it, reads the password if a login needs one, and only
// then loads the list to replace or append.
int Add(Environment& env, const std::string& server, const std::vector<std::string>& pairs) {
  MailAccount a;
  a.server = server;
  bool portGiven = false;
  for (const std::string& pair : pairs) {
    // Split at the first '=', so a value may hold more of them: "login=a=b" gives key "login" and
    // value "a=b".
    const size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    if (eq == std::string::npos || key.empty())
      return Refuse(env, "\"" + pair + "\" is not key=value");
    if (key == "port") {
      const auto r = std::from_chars(value.data(), value.data() + value.size(), a.port);
      // The whole value must be a number. "25x" stops at the x and becomes port 0, as does a
      // number too large for the field, and CheckMailAccount then judges that 0.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) a.port = 0;
      // Set even for a bad number, so that the default below does not quietly replace it.
      portGiven = true;
    } else if (key == "security") {
      const auto security = ParseSecurity(value);
      if (!security) return Refuse(env, "security: starttls, tls or none");
      a.security = *security;
    } else if (key == "login") {
      a.login = value;
    } else if (key == "sender") {
      a.sender = value;
    } else if (key == "ca-file") {
      a.caFile = value;
    } else if (key == "password") {
      // Command line arguments can show up in process lists and shell history.
      return Refuse(env, "a password is read from standard input, never from the command line");
    } else {
      return Refuse(env, "unknown key \"" + key + "\" (port, security, login, sender, ca-file)");
    }
  }
  // Done after the loop because security may follow in any position: tls gives 465, none gives 25
  // and starttls gives 587.
  if (!portGiven) {
    a.port = a.security == MailSecurity::kTls ? 465 : a.security == MailSecurity::kNone ? 25 : 587;
  }
  // Checked before the password is asked for, then once more with it.
  if (std::string why = CheckMailAccount(a); !why.empty()) return Refuse(env, why);
  // An account without a login reads nothing from standard input.
  if (!a.login.empty()) {
    // A missing reader, the end of the input and an empty line are all refused here.
    if (!env.readSecret || !env.readSecret(a.password) || a.password.empty()) {
      return Refuse(env, "give the account's password on standard input");
    }
    // A line piped in with CR LF endings still carries its '\r': "abc\r" becomes "abc".
    if (!a.password.empty() && a.password.back() == '\r') a.password.pop_back();
    if (std::string why = CheckMailAccount(a); !why.empty()) return Refuse(env, why);
  }
  auto accounts = Load(env);
  if (!accounts) return kRefused;
  // SameServer decides which entries are the same account, here and in Remove, so the two must
  // keep using the same test.
  const auto same = [&](const MailAccount& other) { return SameServer(other.server, a.server); };
  const auto it = std::find_if(accounts->begin(), accounts->end(), same);
  // The new account replaces the old one whole: a login or ca-file not given this time is not
  // carried over. Replacing does not count against the limit, so it works on a full list too.
  if (it != accounts->end()) {
    *it = a;
  } else if (accounts->size() >= kMailAccountsMax) {
    return Refuse(env, "at most " + std::to_string(kMailAccountsMax) + " accounts");
  } else {
    accounts->push_back(a);
  }
  return Save(env, *accounts);
}

int Remove(Environment& env, const std::string& server) {
  auto accounts = Load(env);
  if (!accounts) return kRefused;
  const size_t before = accounts->size();
  // Drops every entry that matches; an unchanged size afterwards is how a server without an
  // account is noticed.
  std::erase_if(*accounts, [&](const MailAccount& a) { return SameServer(a.server, server); });
  if (accounts->size() == before) return Refuse(env, "no mail account for " + server);
  return Save(env, *accounts);
}

// Through the running client: it sends with its own settings and says how it went.
int TestThroughClient(Environment& env, SessionClient& session, uint32_t id, int event) {
  // The frame and Call must carry the same request number.
  const uint32_t request = session.NextRequest();
  session::Reply reply;
  std::string error;
  const std::string frame =
      session::Encode(session::TestMail{request, id, static_cast<uint8_t>(event)});
  // A failed Call and a reply other than kOk are separate cases: the first gives its reason in
  // error, the second in reply.reason.
  if (!session.Call(frame, request, reply, kTestMailWaitMs, error)) {
    return Refuse(env, "TrvxC: " + error);
  }
  if (reply.code != session::ReplyCode::kOk) return Refuse(env, "TrvxC: " + reply.reason);
  env.out << "sent by the running TrvxC; the server answered: " << reply.reason << "\n";
  return kOk;
}

// Without a running client: this program sends it, with the same sender and accounts.
int TestHere(MailContext& ctx, const ClientConfig& cfg, size_t index, int event) {
  Environment& env = ctx.env;
  CEventLog log(ctx.clientFolder);
  CMailSender sender(cfg.aUps, log, platform::DefaultClock());
  sender.SetAccountsPath(AccountsPath(env));
  sender.SetJournal(
      [&env](const std::string& line) { env.err << platform::JournalSafe(line) << "\n"; });
  // Stays empty until the sender's callback has run, which is how the code below knows whether it
  // must wait.
  std::optional<MailOutcome> outcome;
  QEventLoop loop;
  if (!sender.SendTestMail(*cfg.aUps[index], event, [&](const MailOutcome& o) {
        outcome = o;
        loop.quit();
      })) {
    return Refuse(env, "the event's mail has no recipient, SMTP server or sender");
  }
  // The sender's own limit ends it; this tick is what checks it, as the client's does.
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { sender.CheckMailTimeout(); });
  // The ticks arrive only while the loop runs, so a time limit is noticed up to about a second
  // late.
  tick.start(1000);
  // The callback may already have run inside SendTestMail. Its quit() then had no running loop to
  // end, and exec() would wait for a quit that is not coming.
  if (!outcome) loop.exec();
  if (outcome->result == MAIL_DONE) {
    env.out << "sent; the server answered: " << outcome->answer << "\n";
    return kOk;
  }
  // A cause without text is shown as "stopped"; the result code follows in hex, so 5 reads (0x05).
  const char* cause = MailCauseEnglish(outcome->cause);
  return Refuse(env,
                std::string("not sent: ") + (*cause ? cause : "stopped") +
                    Format(" (0x%02X)", outcome->result) +
                    (outcome->answer.empty() ? "" : "; the server answered: " + outcome->answer));
}

// The session must come before load, which reads the configuration through it when a client runs.
Outcome Test(MailContext& ctx, const std::string& ups, const std::string& eventWord) {
  if (eventWord.empty()) return Refuse(ctx.env, "give the event with --event");
  const Result<int> event = ctx.parseEvent(eventWord);
  if (!event) return event.Refused();
  const Result<SessionClient*> session = ctx.session();
  if (!session) return session.Refused();
  ClientConfig cfg;
  if (const Result<Done> loaded = ctx.load(cfg); !loaded) return loaded.Refused();
  const Result<size_t> index = ctx.selectEntry(cfg, ups);
  if (!index) return index.Refused();
  // The check above asked whether the session was refused; this one asks whether a client runs, as
  // a null pointer is a valid value. The client is given the entry's dwId, the local send its
  // index in cfg.aUps.
  if (*session) return TestThroughClient(ctx.env, **session, cfg.aUps[*index]->dwId, *event);
  return TestHere(ctx, cfg, *index, *event);
}

}  // namespace

const char* MailUsageText() {
  return "  client mail list\n"
         "  client mail add SERVER [port=N] [security=starttls|tls|none] [login=NAME]\n"
         "                 sender=ADDRESS [ca-file=PATH]   (password on standard input)\n"
         "  client mail remove SERVER\n"
         "  client mail test --ups ADDRESS|ID --event EVENT\n";
}

// The word count is part of each match, so "list" with an extra word ends in the usage text. For
// "add", two words at least also keep begin() + 2 within the vector.
Outcome MailCommand(const std::vector<std::string>& words, const std::string& ups,
                    const std::string& event, MailContext& ctx) {
  Environment& env = ctx.env;
  const std::string verb = words.empty() ? "" : words[0];
  if (verb == "list" && words.size() == 1) return List(env);
  if (verb == "add" && words.size() >= 2) {
    return Add(env, words[1], std::vector<std::string>(words.begin() + 2, words.end()));
  }
  if (verb == "remove" && words.size() == 2) return Remove(env, words[1]);
  if (verb == "test" && words.size() == 1) return Test(ctx, ups, event);
  env.err << "trvx-config: mail commands:\n" << MailUsageText();
  return kUsage;
}

}  // namespace trvx::config_tool
