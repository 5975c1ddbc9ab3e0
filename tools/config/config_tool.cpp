#include "tools/config/config_tool.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/journal.h"
#include "platform/registry_store.h"
#include "tools/config/mail_commands.h"
#include "tools/config/setting_keys.h"
#include "tools/config/tool_base.h"

namespace trvx::config_tool {

namespace {

// A command line the tool does not understand: said with the command summary.
int UsageExit(Environment& env, const std::string& wrong) {
  env.err << "trvx-config: " << platform::JournalSafe(wrong) << "\n" << UsageText();
  return kUsage;
}

struct Args {
  std::string serverFolder, clientFolder, ups, event;
  bool json = false;
  std::vector<std::string> words;
};

// False, with `wrong` saying why, for an option the tool does not know.
bool ParseArgs(const std::vector<std::string>& in, Args& a, std::string& wrong) {
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& w = in[i];
    const bool hasValue = i + 1 < in.size();
    if (w == "--server-folder" && hasValue) {
      a.serverFolder = in[++i];
    } else if (w == "--client-folder" && hasValue) {
      a.clientFolder = in[++i];
    } else if (w == "--ups" && hasValue) {
      a.ups = in[++i];
    } else if (w == "--event" && hasValue) {
      a.event = in[++i];
    } else if (w == "--json") {
      a.json = true;
    } else if (w.size() > 2 && w.rfind("--", 0) == 0) {
      wrong = "unknown option " + w;
      return false;
    } else {
      a.words.push_back(w);
    }
  }
  return true;
}

// Word i; nullptr, with `wrong` naming `what` is missing, when the line is shorter.
const std::string* Word(const Args& a, size_t i, const std::string& what, std::string& wrong) {
  if (i < a.words.size()) return &a.words[i];
  wrong = "missing " + what;
  return nullptr;
}

std::vector<std::string> Rest(const Args& a, size_t from) {
  // Starting past the end gives an empty list and not an error; the handlers decide whether words
  // are required.
  return from < a.words.size()
             ? std::vector<std::string>(a.words.begin() + static_cast<long>(from), a.words.end())
             : std::vector<std::string>{};
}

// What a command is handed: the command line, and the files it works on.
struct Call {
  const Args& args;
  Environment& env;
  size_t operand;  // the index of the first word after the command's own words
  ServerFiles server;
  ClientFiles client;
  // Not owned. Null, or a store that is not live, makes LoadClient and SaveClient work on the
  // file.
  ClientStore* store = nullptr;

  const std::string& Operand() const { return args.words[operand]; }
  std::string OptionalOperand() const {
    return operand < args.words.size() ? args.words[operand] : std::string();
  }
  std::vector<std::string> More(size_t after = 0) const { return Rest(args, operand + after); }
};

// Which files a command needs, and whether it changes the client's settings: a change
// waits for the lock file or the running client's right to change, and runs again on a
// newer image when the client's changed meanwhile.
enum class Needs { kNothing, kServer, kClientRead, kClientChange, kMail };

// What follows a command's own words.
enum class Operands { kNone, kOne, kOptionalOne, kOneAndMore, kMore };

struct Command {
  const char* program;  // server, client
  const char* verb;
  const char* sub;  // nullptr: the verb alone
  Needs needs;
  Operands operands;
  const char* operandName;  // for "missing ..."
  Outcome (*run)(Call&);
  // The usage line; nullptr where the line before names this command too.
  const char* help;
  // For a command that takes settings: their "[key=FORM]", which follow `help` on its line.
  std::vector<std::string> (*settings)() = nullptr;
};

Outcome RunMail(Call& c);

const Command kCommands[] = {
    {"server", "show", nullptr, Needs::kServer, Operands::kNone, nullptr,
     [](Call& c) { return ServerShow(c.env, c.server, c.args.json); }, "  server show | ports\n"},
    {"server", "set", nullptr, Needs::kServer, Operands::kMore, nullptr,
     [](Call& c) { return ServerSet(c.env, c.server, c.More()); }, "  server set",
     [] { return UsageItems(ServerSettingKeys()); }},
    {"server", "ports", nullptr, Needs::kNothing, Operands::kNone, nullptr,
     [](Call& c) { return ServerPorts(c.env, c.args.json); }, nullptr},
    {"server", "key", "new", Needs::kNothing, Operands::kOneAndMore, "key id",
     [](Call& c) { return ServerKeyNew(c.env, c.Operand(), c.More(1)); },
     "  server key new ID [NOTE] | list | remove ID\n"},
    {"server", "key", "list", Needs::kNothing, Operands::kNone, nullptr,
     [](Call& c) { return ServerKeyList(c.env, c.args.json); }, nullptr},
    {"server", "key", "remove", Needs::kNothing, Operands::kOne, "key id",
     [](Call& c) { return ServerKeyRemove(c.env, c.Operand()); }, nullptr},
    {"client", "show", nullptr, Needs::kClientRead, Operands::kNone, nullptr,
     [](Call& c) { return ClientShow(c.env, c.client, c.args.json); }, "  client show\n"},
    {"client", "set", nullptr, Needs::kClientChange, Operands::kMore, nullptr,
     [](Call& c) { return ClientSet(c.env, c.client, c.More()); }, "  client set",
     [] { return UsageItems(ClientSettingKeys()); }},
    {"client", "password", nullptr, Needs::kClientChange, Operands::kNone, nullptr,
     [](Call& c) { return ClientPassword(c.env, c.client); },
     "  client password                  (new password twice on standard input)\n"},
    {"client", "ups", "list", Needs::kClientRead, Operands::kNone, nullptr,
     [](Call& c) { return UpsList(c.env, c.client, c.args.json); },
     "  client ups list | add ADDRESS | remove ADDRESS|ID\n"},
    {"client", "ups", "add", Needs::kClientChange, Operands::kOne, "address",
     [](Call& c) { return UpsAdd(c.env, c.client, c.Operand()); }, nullptr},
    {"client", "ups", "remove", Needs::kClientChange, Operands::kOne, "address",
     [](Call& c) { return UpsRemove(c.env, c.client, c.Operand()); }, nullptr},
    {"client", "ups", "key", Needs::kClientRead, Operands::kOneAndMore, "address",
     [](Call& c) { return UpsKey(c.env, c.client, c.Operand(), c.More(1)); },
     "  client ups key ADDRESS|ID KEY-LINE | remove\n"},
    {"client", "event", "show", Needs::kClientRead, Operands::kOptionalOne, nullptr,
     [](Call& c) {
       return EventShow(c.env, c.client, c.OptionalOperand(), c.args.ups, c.args.json);
     },
     "  client event show [EVENT] [--ups ADDRESS|ID|all]\n"},
    {"client", "event", "set", Needs::kClientChange, Operands::kOneAndMore, "event",
     [](Call& c) { return EventSet(c.env, c.client, c.Operand(), c.args.ups, c.More(1)); },
     "  client event set EVENT [--ups ADDRESS|ID|all] KEY=VALUE...\n"},
    {"client", "event", "defaults", Needs::kClientChange, Operands::kNone, nullptr,
     [](Call& c) { return EventDefaults(c.env, c.client, c.args.ups); },
     "  client event defaults [--ups ADDRESS|ID|all]\n"},
    {"client", "task", "list", Needs::kClientRead, Operands::kNone, nullptr,
     [](Call& c) { return TaskList(c.env, c.client); }, "  client task list | remove N\n"},
    {"client", "task", "add", Needs::kClientChange, Operands::kMore, nullptr,
     [](Call& c) { return TaskAdd(c.env, c.client, c.More()); },
     "  client task add YYYY-MM-DD HH:MM [repeat=once|daily|weekly] [restart-after=HH:MM]\n"},
    {"client", "task", "remove", Needs::kClientChange, Operands::kOne, "task number",
     [](Call& c) { return TaskRemove(c.env, c.client, c.Operand()); }, nullptr},
    {"client", "mail", nullptr, Needs::kMail, Operands::kMore, nullptr, RunMail,
     "  client mail list | add SERVER KEY=VALUE... | remove SERVER | test --ups U --event E\n"},
};

// The usage lines stay within this many columns.
constexpr size_t kUsageWidth = 90;

// A command's usage: its help line, and the keys of its settings after it, a line that grows
// too wide going on under the first key.
std::string UsageLine(const Command& c) {
  if (c.settings == nullptr) return c.help;
  std::string text = c.help;
  const std::string indent(text.size() + 1, ' ');
  size_t lineStart = 0;
  for (const std::string& item : c.settings()) {
    if (text.size() - lineStart + 1 + item.size() > kUsageWidth) {
      text += "\n";
      lineStart = text.size();
      text += indent + item;
    } else {
      text += " " + item;
    }
  }
  return text + "\n";
}

// "a, b, c": the verbs of a program, or the subcommands of a verb, in the table's order.
// A verb with subcommands has a row for each of them and is named once.
std::string Choices(const std::string& program, const char* verb) {
  std::vector<std::string> names;
  for (const Command& c : kCommands) {
    if (program != c.program ||
        (verb != nullptr && (c.sub == nullptr || std::string(verb) != c.verb))) {
      continue;
    }
    std::string name = verb != nullptr ? c.sub : c.verb;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  return list;
}

// The row a command line names, its own words ending before `next`; nullptr, with `wrong`
// saying why, when it names none.
const Command* Lookup(const Args& a, size_t& next, std::string& wrong) {
  const std::string* program = Word(a, 0, "server or client", wrong);
  if (program == nullptr) return nullptr;
  if (*program != "server" && *program != "client") {
    wrong = "say server or client, not \"" + *program + "\"";
    return nullptr;
  }
  // The client's verbs are many: the summary lists them.
  const std::string* verb =
      Word(a, 1,
           *program == "server" ? "server command (" + Choices(*program, nullptr) + ")"
                                : std::string("client command"),
           wrong);
  if (verb == nullptr) return nullptr;
  const Command* found = nullptr;
  for (const Command& c : kCommands) {
    if (*program != c.program || *verb != c.verb) continue;
    if (c.sub == nullptr) {
      next = 2;
      return &c;
    }
    const std::string* sub =
        Word(a, 2, *verb + " command (" + Choices(*program, c.verb) + ")", wrong);
    if (sub == nullptr) return nullptr;
    if (*sub == c.sub) {
      next = 3;
      return &c;
    }
    found = &c;
  }
  wrong = found != nullptr ? "unknown " + *verb + " command \"" + a.words[2] + "\""
                           : "unknown " + *program + " command \"" + *verb + "\"";
  return nullptr;
}

bool CheckOperands(const Command& c, const Args& a, size_t next, std::string& wrong) {
  size_t end = next;
  switch (c.operands) {
    case Operands::kMore:
      return true;
    case Operands::kOneAndMore:
      return Word(a, next, c.operandName, wrong) != nullptr;
    case Operands::kOne:
      if (Word(a, next, c.operandName, wrong) == nullptr) return false;
      end = next + 1;
      break;
    case Operands::kOptionalOne:
      end = next + 1;
      break;
    case Operands::kNone:
      break;
  }
  if (a.words.size() <= end) return true;
  wrong = "unexpected \"" + a.words[end] + "\"";
  return false;
}

// The client's store for a folder: a folder named on the command line that is not the
// registry's is not the running client's, and its file is edited as it is.
std::unique_ptr<ClientStore> StoreFor(const Args& a, Environment& env, const std::string& folder) {
  const auto registered = env.registry.GetString(platform::kProductKey, "sUpsClientPath");
  return std::make_unique<ClientStore>(
      env, folder, a.clientFolder.empty() || (registered && *registered == a.clientFolder));
}

// A change, run again while the running client reports its image stale or itself busy.
Outcome Changing(ClientStore& store, const std::function<Outcome()>& command) {
  if (const Result<Done> attached = store.AttachForChange(); !attached) return attached.Refused();
  for (int attempt = 0;; ++attempt) {
    const uint64_t revision = store.Live() ? store.Session().Image().revision : 0;
    const Outcome result = command();
    if (!result) return result;
    if (*result == kAgainOnNewImage) {
      if (attempt >= kStaleRetries) return Refusal{"the running TrvxC kept changing; try again"};
      if (const Result<Done> newer = store.AwaitNewImage(revision); !newer) {
        return newer.Refused();
      }
    } else if (*result == kAgainShortly) {
      if (attempt >= kStaleRetries) return Refusal{"the running TrvxC stayed busy; try again"};
      // Several tools waiting together must not come back in step.
      static std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + jitter() % 80));
    } else {
      return result;
    }
  }
}

Outcome RunMail(Call& c) {
  // The mail accounts live beside the registry store, whatever the client's folder.
  std::string wrong;
  const std::string* sub = Word(c.args, 2, "mail command (list, add, remove, test)", wrong);
  if (sub == nullptr) return UsageExit(c.env, wrong);
  if (*sub != "test") {
    MailContext accounts{c.env, {}, {}, {}, {}, {}};
    return MailCommand(c.More(), c.args.ups, c.args.event, accounts);
  }
  Result<ClientFiles> folder = ClientFolder(c.args.clientFolder, c.env.registry);
  if (!folder) return folder.Refused();
  ClientFiles& files = *folder;
  std::unique_ptr<ClientStore> store = StoreFor(c.args, c.env, files.folder);
  files.store = store.get();
  ClientStore& s = *store;
  MailContext mail{c.env,
                   [&s]() -> Result<SessionClient*> {
                     if (const Result<Done> read = s.AttachForRead(); !read) return read.Refused();
                     if (!s.Live()) return nullptr;
                     // A test mail is an action of the client's.
                     if (const Result<Done> change = s.AttachForChange(); !change) {
                       return change.Refused();
                     }
                     return &s.Session();
                   },
                   [&](ClientConfig& cfg) -> Result<Done> {
                     if (const Result<bool> loaded = LoadClient(files, c.env, cfg); !loaded) {
                       return loaded.Refused();
                     }
                     return Done{};
                   },
                   ParseEvent,
                   [](const ClientConfig& cfg, const std::string& which) -> Result<size_t> {
                     const Result<std::vector<size_t>> chosen = SelectEntries(cfg, which, false);
                     if (!chosen) return chosen.Refused();
                     return chosen->front();
                   },
                   files.folder};
  return MailCommand(c.More(), c.args.ups, c.args.event, mail);
}

Outcome Dispatch(const Args& a, Environment& env) {
  size_t next = 0;
  std::string wrong;
  const Command* found = Lookup(a, next, wrong);
  if (found == nullptr || !CheckOperands(*found, a, next, wrong)) return UsageExit(env, wrong);
  const Command& command = *found;
  Call call{a, env, next, {}, {}, nullptr};
  switch (command.needs) {
    case Needs::kNothing:
    case Needs::kMail:
      return command.run(call);
    case Needs::kServer: {
      const Result<ServerFiles> server = ServerFolder(a.serverFolder, env.registry);
      if (!server) return server.Refused();
      call.server = *server;
      return command.run(call);
    }
    case Needs::kClientRead:
    case Needs::kClientChange:
      break;
  }
  const Result<ClientFiles> client = ClientFolder(a.clientFolder, env.registry);
  if (!client) return client.Refused();
  call.client = *client;
  std::unique_ptr<ClientStore> store = StoreFor(a, env, call.client.folder);
  call.client.store = store.get();
  if (command.needs == Needs::kClientRead) {
    if (const Result<Done> attached = store->AttachForRead(); !attached) {
      return attached.Refused();
    }
    return command.run(call);
  }
  return Changing(*store, [&] { return command.run(call); });
}

}  // namespace

const char* UsageText() {
  static const std::string text = [] {
    std::string t =
        "usage: trvx-config [--server-folder DIR] [--client-folder DIR] [--json] COMMAND\n";
    for (const Command& c : kCommands) {
      if (c.help != nullptr) t += UsageLine(c);
    }
    return t +
           "Folders default to sUpsServerPath / sUpsClientPath of the registry store.\n"
           "While TrvxC runs, client commands read and change it through its session socket.\n";
  }();
  return text.c_str();
}

int Run(const std::vector<std::string>& args, Environment& env) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    env.out << UsageText();
    return kOk;
  }
  Args a;
  if (std::string wrong; !ParseArgs(args, a, wrong)) return UsageExit(env, wrong);
  // "show" lists them in its output; every other command says them as the programs do.
  if (!(a.words.size() == 2 && a.words[1] == "show")) {
    for (const std::string& l : StoreProblems(env, false)) env.err << "trvx-config: " << l << "\n";
  }
  const Outcome outcome = Dispatch(a, env);
  if (outcome) return *outcome;
  env.err << "trvx-config: " << platform::JournalSafe(outcome.Why()) << " (nothing was changed)\n";
  return kRefused;
}

}  // namespace trvx::config_tool
