/*
 * Gives the tool's commands their common ground: it splits key=value words, finds the server and
 * client folders, loads and saves settings, and picks entries and events by name. The client's
 * settings have two ways in. While a client answers on its session socket, LoadClient and
 * SaveClient work on the image it sent; else they use the file, under the lock AttachForChange
 * tries to take. A command that changes the client therefore attaches first, then loads, changes
 * and saves. Failures come back as a Refusal with the text for the user.
 */
#include "tools/config/tool_base.h"

#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <cerrno>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "client/model/date_text.h"
#include "common/string_table.h"
#include "platform/file_util.h"
#include "platform/journal.h"
#include "platform/registry_store.h"
#include "platform/shutdown.h"
#include "resources/catalogues.h"

namespace trvx::config_tool {

// The index is the event's number: ParseEvent returns it, and kEventNames below has to keep the
// same order. Inserting a key in the middle would renumber the events after it.
const char* const kEventKeys[kEventCount] = {"mains-present",      "mains-failure",
                                             "battery-discharged", "system-shutdown",
                                             "communication-loss", "program-startup",
                                             "program-shutdown",   "communication-loss-on-battery",
                                             "avr-mode",           "scheduled-switch-off",
                                             "bypass-mode"};
const char* const kEventNames[kEventCount] = {"Mains present",      "Mains failure",
                                              "Battery discharged", "System shutdown",
                                              "Communication loss", "Program startup",
                                              "Program shutdown",   "Communication loss on battery",
                                              "AVR mode",           "Scheduled UPS switch off",
                                              "Bypass mode"};

// "key=value" words into an ordered list; a key given twice is refused.
Result<KeyValueList> KeyValues(const std::vector<std::string>& words) {
  KeyValueList out;
  std::set<std::string> seen;
  for (const std::string& w : words) {
    // The first '=' splits the word, so the value may hold more of them: program=run a=b gives the
    // key program and the value "run a=b". An empty value such as subject= passes, an empty key
    // does not.
    const size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0) return Refusal{"\"" + w + "\" is not key=value"};
    std::string key = Lower(w.substr(0, eq));
    if (!seen.insert(key).second) return Refusal{key + ": given twice"};
    out.emplace_back(std::move(key), w.substr(eq + 1));
  }
  if (out.empty()) return Refusal{"nothing to set: give key=value"};
  return out;
}

QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

void PrintJson(std::ostream& out, const QJsonObject& o) {
  out << QJsonDocument(o).toJson(QJsonDocument::Indented).toStdString();
}

// "name:" padded to the width of the longest label of its block.
std::string Label(const char* name, size_t width) {
  std::string l = std::string(name) + ":";
  // Leaves at least one blank after the colon, even when the name is wider than the block: "port"
  // with width 8 becomes "port:" and three blanks, with width 3 it becomes "port:" and one.
  l.resize(std::max(width, l.size() + 1), ' ');
  return l;
}

// ------------------------------------------------------------------------------ server

Result<ServerFiles> ServerFolder(const std::string& given,
                                 const platform::RegistryStore& registry) {
  std::string folder = given;
  if (folder.empty()) {
    if (auto p = RegistryServerPath(registry)) folder = *p;
  }
  // Catches a missing registry value and an empty one alike; without it the path would become
  // /TrvxS.cfg in the root folder.
  if (folder.empty()) {
    return Refusal{"no server folder: sUpsServerPath is not set in " + registry.Path() +
                   "; give --server-folder DIR"};
  }
  return ServerFiles{folder, folder + "/TrvxS.cfg"};
}

// Why a settings file that exists was not read: this user's rights, or its content. `live`
// names the way a user without them still gets at the settings.
std::string UnreadableText(const std::string& path, const char* live) {
  // errno is read only after access has failed, since a successful call does not reset it. Another
  // cause than EACCES gets the general text below.
  if (::access(path.c_str(), R_OK) != 0 && errno == EACCES) {
    return path + " cannot be read by this user: only root may read it; run trvx-config as root" +
           live;
  }
  return path + " cannot be read; it was left as it is";
}

// The file, or the defaults TrvxS would start with when it has none.
Result<ServerConfig> LoadServer(const ServerFiles& files, const platform::RegistryStore& registry,
                                bool& exists) {
  ServerConfig cfg;
  exists = platform::FileExists(files.path);
  if (!exists) {
    // A store without a language gives 0. The caller learns from exists being false that no file
    // stands behind the returned settings.
    cfg.dwLanguage = RegistryServerLanguage(registry).value_or(0);
    return cfg;
  }
  // A file that is there but does not load is a refusal and not a reason for defaults, as saving
  // those would overwrite the user's settings.
  if (!LoadServerConfigFile(files.path, cfg, platform::FileRetry())) {
    return Refusal{UnreadableText(files.path, "")};
  }
  return cfg;
}

// --- the registry store's unreadable lines: listed by "show", said by every other command

// The lines, and for the client what they mean for its shutdown (the default runs).
std::vector<std::string> StoreProblems(const Environment& env, bool client) {
  std::vector<std::string> lines;
  for (const auto& u : env.registry.UnreadableLines()) lines.push_back(env.registry.Describe(u));
  if (client) {
    for (const auto& c : platform::UnreadableShutdownCommands(env.registry)) {
      lines.push_back(platform::UnreadableShutdownNotice(c));
    }
  }
  return lines;
}

void ShowStoreProblems(Environment& env, bool client, QJsonObject* json) {
  const std::vector<std::string> lines = StoreProblems(env, client);
  // The JSON member is set even when there are no lines, so a reader finds an empty array; the
  // text form prints nothing then.
  if (json != nullptr) {
    QJsonArray a;
    for (const std::string& l : lines) a.append(Q(l));
    (*json)["registryProblems"] = a;
    return;
  }
  if (lines.empty()) return;
  env.out << "  registry store:\n";
  for (const std::string& l : lines) env.out << "    " << l << "\n";
}

// ------------------------------------------------------------------------------ client

Result<bool> ClientStore::TrySession() {
  // The result has three meanings: true for a live session, false when the file may be used
  // instead, and a refusal when the command must stop. Without permission to go live or without
  // sockets the answer is false.
  if (!mayGoLive_ || env_.sessionSockets.empty()) return false;
  std::string error;
  switch (session_.Connect(env_.sessionSockets, 1000, error)) {
    case SessionClient::ConnectResult::kConnected:
      // A socket passed over on the way is worth knowing about: somebody planted it.
      if (!error.empty()) env_.err << "trvx-config: " << platform::JournalSafe(error) << "\n";
      live_ = true;
      return true;
    case SessionClient::ConnectResult::kNoService:
      return false;
    case SessionClient::ConnectResult::kNotMember:
      // The client runs; its file is root's alone, so there is nothing else to read.
      return Refusal{error};
    case SessionClient::ConnectResult::kUntrusted:
      // Not even the file is edited: whoever serves that socket wants to be taken for the
      // client, and the user must hear of it.
      return Refusal{error};
    case SessionClient::ConnectResult::kRefused:
    case SessionClient::ConnectResult::kBroken:
    case SessionClient::ConnectResult::kVersion:
      break;
  }
  return Refusal{"TrvxC: " + error};
}

Result<Done> ClientStore::AttachForRead() {
  if (attached_) return Done{};
  attached_ = true;
  if (const Result<bool> live = TrySession(); !live) return live.Refused();
  return Done{};
}

Result<Done> ClientStore::AttachForChange() {
  // A store attached for reading without a live client falls through to the loop, because it still
  // holds no lock. One that is live already only needs the right to change, and changing_ is set
  // after that check, so a refused one is asked again.
  if (attached_ && (changing_ || live_)) {
    if (live_ && !changing_) {
      if (const Result<Done> right = EnsureChangeRight(); !right) return right;
    }
    changing_ = true;
    return Done{};
  }
  attached_ = true;
  changing_ = true;
  const auto until = std::chrono::steady_clock::now() + env_.lockWait;
  for (;;) {
    // The session is tried again in each round: a starting client may hold the lock and begin to
    // answer while this waits.
    const Result<bool> live = TrySession();
    if (!live) return live.Refused();
    if (*live) return EnsureChangeRight();
    bool busy = false;
    // The wait of 0 makes this a single try, so the waiting stays in this loop, between two looks
    // at the session. lock_ is a member, so the lock is still held after this method returns.
    if (lock_.Acquire(ConfigFile(folder_).LockPath(), std::chrono::milliseconds(0), &busy)) {
      return Done{};
    }
    // A folder this user cannot write: the save will say so.
    if (!busy) return Done{};
    if (std::chrono::steady_clock::now() >= until) {
      return Refusal{
          "TrvxC.lck stays locked (a client is starting, or another trvx-config is "
          "changing the settings) and no client answers on its session socket"};
    }
    // Several tools waiting together must not wake in step.
    static std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + jitter() % 30));
  }
}

Result<Done> ClientStore::EnsureChangeRight() {
  const session::Hello& h = session_.Hello();
  // The right may come with the connection, and then no password is asked for.
  if (h.rights & session::kRightChange) return Done{};
  if (!h.hasPassword) {
    return Refusal{
        "only root and the client's user change the settings of the running TrvxC (no "
        "options password is set for members of group tarvex)"};
  }
  std::string password;
  if (!env_.readSecret || !env_.readSecret(password)) {
    return Refusal{"a member of group tarvex gives the options password on standard input"};
  }
  const Result<std::string> stored = ToStored("password", password);
  if (!stored) return stored.Refused();
  const uint32_t request = session_.NextRequest();
  session::Reply reply;
  std::string error;
  if (!session_.Call(session::Encode(session::CheckPassword{request, *stored}), request, reply,
                     kSessionTimeoutMs, error)) {
    return Refusal{"TrvxC: " + error};
  }
  if (reply.code != session::ReplyCode::kOk) return Refusal{reply.reason};
  return Done{};
}

Result<Done> ClientStore::AwaitNewImage(uint64_t old) {
  // Compares for a change and not for a greater number, and returns at once when another image is
  // already here. The time limit is given anew for each frame, so other frames can stretch the
  // whole wait.
  while (session_.Image().revision == old) {
    if (!session_.NextFrame(kSessionTimeoutMs)) return Refusal{"TrvxC: the session has ended"};
  }
  return Done{};
}

Result<ClientFiles> ClientFolder(const std::string& given,
                                 const platform::RegistryStore& registry) {
  std::string folder = given;
  if (folder.empty()) {
    if (auto p = registry.GetString(platform::kProductKey, "sUpsClientPath")) folder = *p;
  }
  if (folder.empty()) {
    return Refusal{"no client folder: sUpsClientPath is not set in " + registry.Path() +
                   "; give --client-folder DIR"};
  }
  return ClientFiles{folder, folder + "/TrvxC.cfg"};
}

// The texts new entries get (warning texts) come in the client's language.
void LoadClientTexts(const ClientFiles& files, uint32_t language, const Environment& env) {
  SetDateLanguage(language == 1 ? 1 : 0);
  // The table is shared, so texts of an earlier load have to go first. The Polish texts are loaded
  // for either language and remain as the fallback when no English file loads.
  Strings().Clear();
  Strings().LoadCatalogue(res::TrvxCPolish());
  if (language != 1) return;
  for (const std::string& dir : {files.folder, env.programDir}) {
    if (!dir.empty() && platform::FileExists(dir + "/TrvxC__.en") &&
        Strings().LoadModuleFile(dir + "/TrvxC__.en")) {
      return;
    }
  }
  env.err << "trvx-config: TrvxC__.en not found; new entries get the Polish texts\n";
}

Result<bool> LoadClient(const ClientFiles& files, const Environment& env, ClientConfig& cfg) {
  if (files.store != nullptr && files.store->Live()) {
    const session::Image& image = files.store->Session().Image();
    if (!ReadConfigBytes(image.bytes, cfg)) {
      return Refusal{"the running TrvxC sent a configuration that does not load"};
    }
    // The hash never leaves the client; this only makes "password: set" true.
    if (image.hasPassword) cfg.options.sPassword = "(set)";
    LoadClientTexts(files, cfg.nLanguage, env);
    return true;
  }
  const bool exists = platform::FileExists(files.path);
  if (!exists) {
    cfg.nLanguage = env.registry.GetNumber(platform::kProductKey, "dwClientLanguage").value_or(0);
    cfg.options.SetDefaults();
  } else {
    std::string bytes;
    if (!platform::ReadFile(files.path, bytes) || !ReadConfigBytes(bytes, cfg)) {
      return Refusal{UnreadableText(
          files.path, ", or while TrvxC runs as a member of group tarvex, through its session")};
    }
  }
  // Has to follow the load, which is what fills in nLanguage.
  LoadClientTexts(files, cfg.nLanguage, env);
  return exists;
}

// The answer of the running client to a change.
Outcome Answered(Environment& env, const session::Reply& reply) {
  // Stale and busy are no refusals: they ask the caller to try again, on the newer image or after
  // a pause. A failed save is no refusal either, because the change is already in force in the
  // client.
  switch (reply.code) {
    case session::ReplyCode::kOk:
      return kOk;
    case session::ReplyCode::kStale:
      return kAgainOnNewImage;
    case session::ReplyCode::kBusy:
      return kAgainShortly;
    case session::ReplyCode::kFailed:
      env.err << "trvx-config: applied by the running client, but it could not save"
              << (reply.reason.empty() ? "" : " (" + platform::JournalSafe(reply.reason) + ")")
              << "; the change is lost when TrvxC ends\n";
      return kNotSaved;
    default:
      return Refusal{"TrvxC: " + reply.reason};
  }
}

Outcome SaveClient(Environment& env, const ClientFiles& files, const ClientConfig& cfg) {
  if (files.store != nullptr && files.store->Live()) {
    SessionClient& session = files.store->Session();
    const uint32_t request = session.NextRequest();
    session::Reply reply;
    std::string error;
    // The whole configuration is sent with the revision it was based on, which lets the client
    // answer kStale when its own image has moved on. A change made on revision 7 can then be told
    // from one made on revision 8.
    const std::string frame = session::Encode(
        session::ApplyImage{request, session.Image().revision, WriteConfigBytes(cfg)});
    if (!session.Call(frame, request, reply, kSessionTimeoutMs, error)) {
      return Refusal{"TrvxC: " + error};
    }
    if (const Outcome answer = Answered(env, reply); !answer || *answer != kOk) return answer;
    env.out << "applied by the running TrvxC (revision " << session.Image().revision << ")\n";
    return kOk;
  }
  if (!ConfigFile(files.folder).SaveConfig(cfg)) return Refusal{"cannot write " + files.path};
  env.out << "wrote " << files.path << "\n";
  return kOk;
}

std::string EntryName(const CUPSConfig& e) {
  // A location Attic and the address host1 give "Attic [host1]"; a location of blanks alone gives
  // "[host1]".
  const std::string loc = Trim(Shown(e.sLocation));
  return (loc.empty() ? "" : loc + " ") + "[" + Shown(e.sAddress) + "]";
}

// --ups: an address (letter case ignored) or the entry's identifier; "all" for every entry.
Result<std::vector<size_t>> SelectEntries(const ClientConfig& cfg, const std::string& which,
                                          bool allowAll) {
  if (cfg.aUps.empty()) return Refusal{"the UPS devices list is empty: add one first"};
  std::vector<size_t> out;
  if (which.empty()) {
    if (cfg.aUps.size() > 1) {
      return Refusal{"several UPS devices are listed: choose one with --ups ADDRESS" +
                     std::string(allowAll ? " or --ups all" : "")};
    }
    return std::vector<size_t>{0};
  }
  // "all" is matched before the addresses, so an entry with that address can be chosen by its
  // identifier only.
  if (Lower(which) == "all") {
    if (!allowAll) return Refusal{"--ups all is not possible here"};
    for (size_t i = 0; i < cfg.aUps.size(); ++i) out.push_back(i);
    return out;
  }
  const std::string want = Lower(Trim(which));
  for (size_t i = 0; i < cfg.aUps.size(); ++i) {
    // The first match wins when two entries share an address. The result is a position in aUps, so
    // it holds only until the list is changed.
    if (Lower(Trim(Shown(cfg.aUps[i]->sAddress))) == want ||
        std::to_string(cfg.aUps[i]->dwId) == want) {
      return std::vector<size_t>{i};
    }
  }
  return Refusal{"no UPS device " + which + " in the list"};
}

Result<int> ParseEvent(const std::string& v) {
  const std::string l = Lower(v);
  for (int i = 0; i < kEventCount; ++i) {
    // Numbers are compared as text: 4 gives communication-loss, while 04 or +4 finds nothing.
    if (l == kEventKeys[i] || l == std::to_string(i)) return i;
  }
  std::string list;
  for (const char* k : kEventKeys) list += (list.empty() ? "" : ", ") + std::string(k);
  return Refusal{"no event \"" + v + "\"; events: " + list + " (or 0 to 10)"};
}

// The dialogs' message texts the tool words in English whatever the client's language.
std::string RefusalText(uint32_t messageId) {
  switch (messageId) {
    case 57358:
      return "Enter the file name.";
    case 57359:
      return "This field can not contain a national characters.";
    case 57360:
      return "This field can not be empty.";
    // Any other identifier ends up here, so a new dialog message needs its own case or it would be
    // reported as a control character.
    default:
      return "holds a control character (a line break, an escape); it must be one line";
  }
}

}  // namespace trvx::config_tool
