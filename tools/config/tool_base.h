#pragma once

// What trvx-config's commands share: the files of both programs and the way to the running
// client. A step that may refuse returns a Result (result.h) and its caller hands the refusal
// on; a command returns its Outcome. Each command lives in commands/, and the command table
// in config_tool.cpp names them.

#include <QJsonObject>
#include <QString>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/core/session_client.h"
#include "client/core/session_protocol.h"
#include "client/events/events_actions_edit.h"
#include "client/model/config_file.h"
#include "common/datagram_keys.h"
#include "platform/file_lock.h"
#include "server/app/server_config.h"
#include "tools/config/config_tool.h"
#include "tools/config/values.h"

namespace trvx::config_tool {

// The events in the order of their numbers: the tool's keys and the dialog's names.
extern const char* const kEventKeys[kEventCount];
extern const char* const kEventNames[kEventCount];

template <class Row>
const Row* Find(std::span<const Row> rows, const std::string& key) {
  for (const Row& r : rows) {
    if (key == r.key) return &r;
  }
  return nullptr;
}

struct ServerFiles {
  std::string folder;
  std::string path;
};

// Where the client's settings are read and changed. When a client runs, through its
// session socket: reads see the live configuration and a change is sent as a new image that
// the client applies and saves at once. Otherwise the file, under the lock file the client
// also takes, so a client starting meanwhile reads the file only after the change is saved.
class ClientStore {
 public:
  // `live` false: the file only, even when a client runs (a folder other than its own).
  ClientStore(Environment& env, std::string folder, bool live)
      : env_(env), folder_(std::move(folder)), mayGoLive_(live) {}

  // For a change: the session of a running client (with the right to change), else the
  // file under the lock.
  Result<Done> AttachForChange();
  // For reading: the session of a running client when one answers, else the file as it is.
  Result<Done> AttachForRead();
  bool Live() const { return live_; }
  SessionClient& Session() { return session_; }
  // Waits for the image that follows a stale reply.
  Result<Done> AwaitNewImage(uint64_t old);

 private:
  // True when a client answers; false when none runs.
  Result<bool> TrySession();
  Result<Done> EnsureChangeRight();

  Environment& env_;
  std::string folder_;
  bool mayGoLive_ = true;
  bool attached_ = false;
  bool changing_ = false;
  bool live_ = false;
  SessionClient session_;
  platform::FileLock lock_;
};

// A command's results besides the exit codes, never returned by Run: the running client did
// not take the change yet, and the command runs again. Stale: the change was made to an image
// the client has replaced since; busy: the client was checking as many images as it takes.
inline constexpr int kAgainOnNewImage = -1;
inline constexpr int kAgainShortly = -2;

constexpr int kSessionTimeoutMs = 10'000;

constexpr int kStaleRetries = 200;

struct ClientFiles {
  std::string folder;
  std::string path;
  ClientStore* store = nullptr;
};

using KeyValueList = std::vector<std::pair<std::string, std::string>>;

// "key=value" words into an ordered list; a key given twice is refused.
Result<KeyValueList> KeyValues(const std::vector<std::string>& words);
QString Q(const std::string& utf8);
void PrintJson(std::ostream& out, const QJsonObject& o);
// "name:" padded to the width of the longest label of its block.
std::string Label(const char* name, size_t width);

// The server's folder: given, else the registry store's.
Result<ServerFiles> ServerFolder(const std::string& given, const platform::RegistryStore& registry);
// The file, or the defaults TrvxS would start with when it has none.
Result<ServerConfig> LoadServer(const ServerFiles& files, const platform::RegistryStore& registry,
                                bool& exists);

// The registry store's unreadable lines (for the client also what they mean for its
// shutdown): listed by "show", said by every other command.
std::vector<std::string> StoreProblems(const Environment& env, bool client);
void ShowStoreProblems(Environment& env, bool client, QJsonObject* json);

Result<ClientFiles> ClientFolder(const std::string& given, const platform::RegistryStore& registry);
// The running client's configuration, else the file's (or the defaults); true when the file
// exists.
Result<bool> LoadClient(const ClientFiles& files, const Environment& env, ClientConfig& cfg);
// The answer of the running client to a change: kOk, kNotSaved (said on env.err: the client
// works with the change until it ends, and loses it then), or one of the kAgain results.
Outcome Answered(Environment& env, const session::Reply& reply);
// Through the running client, else into the file; kOk or as Answered.
Outcome SaveClient(Environment& env, const ClientFiles& files, const ClientConfig& cfg);

std::string EntryName(const CUPSConfig& e);
// --ups: an address (letter case ignored) or the entry's identifier; "all" for every entry.
Result<std::vector<size_t>> SelectEntries(const ClientConfig& cfg, const std::string& which,
                                          bool allowAll);
Result<int> ParseEvent(const std::string& v);
// The dialogs' message texts the tool words in English whatever the client's language.
std::string RefusalText(uint32_t messageId);

// Used by `client show` too.
QJsonObject EventJson(const CUPSEventCfg& e);
std::string EventSummary(const CUPSEventCfg& e);
extern const char* const kRepeatNames[3];

// ------------------------------------------------------------------------ the commands

Outcome ServerShow(Environment& env, const ServerFiles& files, bool json);
Outcome ServerSet(Environment& env, const ServerFiles& files,
                  const std::vector<std::string>& words);
Outcome ServerPorts(Environment& env, bool json);
Outcome ServerKeyNew(Environment& env, const std::string& id, const std::vector<std::string>& note);
Outcome ServerKeyList(Environment& env, bool json);
Outcome ServerKeyRemove(Environment& env, const std::string& id);

Outcome ClientShow(Environment& env, const ClientFiles& files, bool json);
Outcome ClientSet(Environment& env, const ClientFiles& files,
                  const std::vector<std::string>& words);
Outcome ClientPassword(Environment& env, const ClientFiles& files);

Outcome UpsList(Environment& env, const ClientFiles& files, bool json);
Outcome UpsAdd(Environment& env, const ClientFiles& files, const std::string& typed);
Outcome UpsRemove(Environment& env, const ClientFiles& files, const std::string& which);
// The client's keys file, read once for a whole listing (none when it cannot be read).
std::vector<EntryKey> ClientKeysOf(const ClientFiles& files);
// Whether `keys` hold a key for the entry.
bool EntrySigned(const std::vector<EntryKey>& keys, const CUPSConfig& entry);
// `line`: the words of the server's key line, or "remove".
Outcome UpsKey(Environment& env, const ClientFiles& files, const std::string& which,
               const std::vector<std::string>& line);

Outcome EventShow(Environment& env, const ClientFiles& files, const std::string& eventWord,
                  const std::string& ups, bool json);
Outcome EventSet(Environment& env, const ClientFiles& files, const std::string& eventWord,
                 const std::string& ups, const std::vector<std::string>& words);
Outcome EventDefaults(Environment& env, const ClientFiles& files, const std::string& ups);

Outcome TaskList(Environment& env, const ClientFiles& files);
Outcome TaskAdd(Environment& env, const ClientFiles& files, const std::vector<std::string>& words);
Outcome TaskRemove(Environment& env, const ClientFiles& files, const std::string& which);

}  // namespace trvx::config_tool
