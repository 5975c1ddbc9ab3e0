// trvx-config server key new, list and remove, and client ups key: the keys of signed
// datagrams. Both files are written here directly, root's and mode 0600: the keys never go
// through a running client's session, and TrvxS and TrvxC read their file again when it
// changes.
#include <QJsonArray>

#include "common/datagram_keys.h"
#include "tools/config/tool_base.h"

namespace trvx::config_tool {

namespace {

// The key file sits beside the registry store, so --server-folder has no effect on the server key
// commands.
std::string ServerKeysPath(const Environment& env) {
  return ServerKeysPathFor(env.registry.Path());
}

// The file's keys; a missing file holds none, a refused one is said and changes nothing.
template <class Key>
Result<std::vector<Key>> KeysOrRefusal(const std::string& path,
                                       std::optional<std::vector<Key>> keys,
                                       const std::string& why) {
  // The loader tells the two cases apart through `why`: no keys with a reason is a refused file,
  // no keys without one becomes an empty list. The callers write the whole file back from this
  // list, so taking a refused file as empty would lose its keys at the next save.
  if (!keys && !why.empty()) return Refusal{path + " is not used: " + why};
  return keys ? std::move(*keys) : std::vector<Key>{};
}

Result<std::vector<DatagramKey>> ServerKeys(const std::string& path) {
  std::string why;
  std::optional<std::vector<DatagramKey>> keys = LoadServerKeys(path, &why);
  return KeysOrRefusal(path, std::move(keys), why);
}

Result<std::vector<EntryKey>> ClientKeys(const std::string& path) {
  std::string why;
  std::optional<std::vector<EntryKey>> keys = LoadClientKeys(path, &why);
  return KeysOrRefusal(path, std::move(keys), why);
}

// Puts one space between words and none at the ends: {"rack", "2"} gives "rack 2", and no words
// give "".
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

}  // namespace

Outcome ServerKeyNew(Environment& env, const std::string& id,
                     const std::vector<std::string>& note) {
  if (!ValidKeyId(id)) {
    return Refusal{"key id: 1 to " + std::to_string(kMaxKeyIdLength) +
                   " letters, digits, '.', '_' or '-'"};
  }
  const std::string path = ServerKeysPath(env);
  Result<std::vector<DatagramKey>> loaded = ServerKeys(path);
  if (!loaded) return loaded.Refused();
  std::vector<DatagramKey>& keys = *loaded;
  // Ids must stay unique, as ServerKeyRemove erases whatever matches the id. The loop ends the
  // command before a key is made or the file written.
  for (const DatagramKey& k : keys) {
    if (k.id == id) return Refusal{"key " + id + " exists; remove it first"};
  }
  keys.push_back(NewDatagramKey(id, Joined(note)));
  // The key line is printed only after the save has succeeded, so a line handed to a client
  // belongs to a key that the server's file holds.
  if (!SaveServerKeys(path, keys)) return Refusal{"cannot write " + path};
  // The line the client takes as it is.
  env.out << KeyLine(keys.back()) << "\n";
  return kOk;
}

// Shows ids and notes but not the key itself, which ServerKeyNew prints once when it makes it.
// With no keys the JSON form is an empty "keys" array, while the text form says so in words.
Outcome ServerKeyList(Environment& env, bool json) {
  const Result<std::vector<DatagramKey>> loaded = ServerKeys(ServerKeysPath(env));
  if (!loaded) return loaded.Refused();
  const std::vector<DatagramKey>& keys = *loaded;
  if (json) {
    QJsonArray a;
    for (const DatagramKey& k : keys) {
      QJsonObject o;
      o["id"] = Q(k.id);
      o["note"] = Q(Shown(k.note));
      a.append(o);
    }
    QJsonObject root;
    root["keys"] = a;
    PrintJson(env.out, root);
    return kOk;
  }
  if (keys.empty()) env.out << "no datagram key in " << ServerKeysPath(env) << "\n";
  for (const DatagramKey& k : keys) {
    env.out << k.id << (k.note.empty() ? "" : "  " + Shown(k.note)) << "\n";
  }
  return kOk;
}

Outcome ServerKeyRemove(Environment& env, const std::string& id) {
  const std::string path = ServerKeysPath(env);
  Result<std::vector<DatagramKey>> loaded = ServerKeys(path);
  if (!loaded) return loaded.Refused();
  std::vector<DatagramKey>& keys = *loaded;
  // erase_if returns how many keys went; with 0 the command refuses before saving, so an unknown
  // id leaves the file unwritten.
  const auto gone = std::erase_if(keys, [&](const DatagramKey& k) { return k.id == id; });
  if (gone == 0) return Refusal{"no key " + id + " in " + path};
  if (!SaveServerKeys(path, keys)) return Refusal{"cannot write " + path};
  env.out << "removed key " << id << "\n";
  return kOk;
}

// Unlike ClientKeys, this drops the reason for a refused file and returns an empty list, so
// UpsList still lists the devices, only without their signed mark.
std::vector<EntryKey> ClientKeysOf(const ClientFiles& files) {
  std::optional<std::vector<EntryKey>> keys = LoadClientKeys(ClientKeysPathIn(files.folder));
  return keys ? std::move(*keys) : std::vector<EntryKey>{};
}

bool EntrySigned(const std::vector<EntryKey>& keys, const CUPSConfig& entry) {
  return FindEntryKey(keys, entry.sAddress) != nullptr;
}

// The client's settings are only read here, to turn `which` into an entry's address; the one file
// written is the key file. That is why the command table asks for read access and not for a
// change.
Outcome UpsKey(Environment& env, const ClientFiles& files, const std::string& which,
               const std::vector<std::string>& line) {
  ClientConfig cfg;
  if (const Result<bool> loaded = LoadClient(files, env, cfg); !loaded) return loaded.Refused();
  const Result<std::vector<size_t>> chosen = SelectEntries(cfg, which, false);
  if (!chosen) return chosen.Refused();
  const CUPSConfig& entry = *cfg.aUps[chosen->front()];
  const std::string path = ClientKeysPathIn(files.folder);
  Result<std::vector<EntryKey>> loaded = ClientKeys(path);
  if (!loaded) return loaded.Refused();
  std::vector<EntryKey>& keys = *loaded;
  // Drops the address's old key for both paths below, so removing and replacing share it and an
  // address never gains a second key. This touches only the list in memory: a bad key line returns
  // before the save and the old key stays in the file.
  std::erase_if(keys,
                [&](const EntryKey& k) { return SameEntryAddress(k.address, entry.sAddress); });
  if (line.size() == 1 && line[0] == "remove") {
    if (!SaveClientKeys(path, keys)) return Refusal{"cannot write " + path};
    env.out << EntryName(entry) << ": plain requests\n";
    return kOk;
  }
  // The shell may have split the pasted line into words, so they are joined again before parsing
  // and a note of several words survives.
  std::optional<DatagramKey> key = ParseKeyLine(Joined(line));
  if (!key) {
    return Refusal{
        "key line: give the line `trvx-config server key new` printed: ID BASE64 [NOTE]"};
  }
  keys.push_back({entry.sAddress, std::move(*key)});
  if (!SaveClientKeys(path, keys)) return Refusal{"cannot write " + path};
  env.out << EntryName(entry) << ": signed with key " << keys.back().key.id << "\n";
  return kOk;
}

}  // namespace trvx::config_tool
