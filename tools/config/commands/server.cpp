// trvx-config server show, set and ports: TrvxS.cfg and the serial port map.
#include <QJsonArray>

#include "platform/registry_store.h"
#include "platform/serial_port_map.h"
#include "server/app/server_config.h"
#include "server/app/signed_requests.h"
#include "tools/config/server_port.h"
#include "tools/config/setting_keys.h"
#include "tools/config/tool_base.h"

namespace trvx::config_tool {

// A missing settings file is not an error: `exists` turns false and the defaults are shown. Names,
// labels and values come from the ServerSettingKeys table, so a setting added there appears here
// without a change to this code.
Outcome ServerShow(Environment& env, const ServerFiles& files, bool json) {
  bool exists = false;
  const Result<ServerConfig> loaded = LoadServer(files, env.registry, exists);
  if (!loaded) return loaded.Refused();
  const ServerConfig& cfg = *loaded;
  if (json) {
    QJsonObject o;
    o["file"] = Q(files.path);
    o["fileExists"] = exists;
    for (const ServerSettingKey& k : ServerSettingKeys())
      o[k.json] = k.shownJson(cfg, env.registry);
    o["device"] = Q(DeviceOfPort(env.registry, cfg.nPort));
    // Run leaves out its own store warnings for "show", so they are reported here; in JSON they go
    // into the object, which must therefore be filled before it is printed.
    ShowStoreProblems(env, false, &o);
    PrintJson(env.out, o);
    return kOk;
  }
  env.out << "TrvxS settings: " << files.path << (exists ? "" : " (missing: the defaults)") << "\n";
  for (const ServerSettingKey& k : ServerSettingKeys()) {
    // A key without a label appears in the JSON form only.
    if (k.label != nullptr)
      env.out << "  " << Label(k.label, 10) << k.shown(cfg, env.registry) << "\n";
  }
  ShowStoreProblems(env, false, nullptr);
  return kOk;
}

// Works in two stages: every word is first checked and applied to `cfg` and `change` in memory,
// then the results are written. An unknown key or a bad value thus returns before the first write.
Outcome ServerSet(Environment& env, const ServerFiles& files,
                  const std::vector<std::string>& words) {
  bool exists = false;
  Result<ServerConfig> loaded = LoadServer(files, env.registry, exists);
  if (!loaded) return loaded.Refused();
  ServerConfig& cfg = *loaded;
  // Collects what belongs in the registry store and not in the settings file: a new serial device
  // and the require-keys value.
  ServerChange change{env.registry, {}};
  const Result<KeyValueList> given = KeyValues(words);
  if (!given) return given.Refused();
  for (const auto& [key, value] : *given) {
    const ServerSettingKey* k = Find(ServerSettingKeys(), key);
    if (k == nullptr) {
      return Refusal{key + ": not a server setting (" + KeyList(ServerSettingKeys()) + ")"};
    }
    // An empty string from `set` means the value was accepted; any other text is the refusal to
    // show.
    if (std::string refused = k->set(cfg, change, key, value); !refused.empty()) {
      return Refusal{std::move(refused)};
    }
  }
  const std::string& newDevice = change.newDevice;
  // Done after the loop because the mapping needs the final port number, whichever order the words
  // came in. The simulation port has no device to map.
  if (!newDevice.empty() && cfg.nPort != kSimulationPort) {
    if (!env.registry.SetString(platform::kSerialCommKey, newDevice,
                                platform::SerialPortName(cfg.nPort))) {
      return Refusal{"port: cannot add " + newDevice + " to the serial port map in " +
                     env.registry.Path()};
    }
    env.out << "mapped " << newDevice << " to " << platform::SerialPortName(cfg.nPort) << "\n";
  }
  // Tests whether a value was given, not whether it is nonzero, so an explicit zero is written and
  // an absent setting leaves the store alone.
  if (change.requireKeys &&
      !env.registry.SetNumber(platform::kProductKey, kRequireKeysValue, *change.requireKeys)) {
    return Refusal{"require-keys: cannot write " + env.registry.Path()};
  }
  if (!SaveServerConfig(files.path, cfg)) return Refusal{"cannot write " + files.path};
  env.out << "wrote " << files.path << "\n";
  // The callback may be unset, so it is tested before it is called.
  if (env.serverRunning && env.serverRunning()) {
    env.out << "TrvxS is running: restart it for the change to take effect\n";
  }
  return kOk;
}

Outcome ServerPorts(Environment& env, bool json) {
  // The refresh must come before the read below, or the list would show the map as it was.
  platform::RefreshSerialPortMap(env.registry);
  const auto map = platform::SerialPortMap(env.registry);
  if (json) {
    QJsonArray a;
    for (const auto& e : map) {
      QJsonObject o;
      o["port"] = static_cast<qint64>(e.port);
      o["name"] = Q(platform::SerialPortName(e.port));
      o["device"] = Q(e.device);
      a.append(o);
    }
    QJsonObject root;
    root["ports"] = a;
    PrintJson(env.out, root);
    return kOk;
  }
  if (map.empty()) env.out << "no serial port in the map; COM1 and COM2 are offered\n";
  for (const auto& e : map) {
    env.out << platform::SerialPortName(e.port) << "  " << e.device << "\n";
  }
  return kOk;
}

}  // namespace trvx::config_tool
