#pragma once

// The settings trvx-config shows and sets, one row each: the key on the command line, how
// the value is shown from the stored field, how a typed value is read into the stored field
// (or into the settings dialog's edit that writes it) and a help line. Adding a setting is
// adding a row here; show, set, the usage text and the tool's tests walk the rows.

#include <QJsonValue>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/options_edit.h"
#include "client/events/events_actions_edit.h"
#include "tools/config/values.h"

namespace trvx {
struct ClientConfig;
struct ServerConfig;
}  // namespace trvx

namespace trvx::platform {
class RegistryStore;
}

namespace trvx::config_tool {

// ------------------------------------------------------------------------ event settings

// The settings dialogs of the event the events dialog shows, opened after its boxes were
// clicked: a key is read into its dialog's edit, and the edit writes the event.
struct EventDialogs {
  explicit EventDialogs(EventsActionsEdit& edit)
      : warn(edit.SourceEvent()),
        run(edit.SourceEvent()),
        mail(edit.SourceEvent()),
        shutdown(edit.Source(), edit.Event()) {}
  WarningSettingsEdit warn;
  RunSettingsEdit run;
  MailSettingsEdit mail;
  ShutdownSettingsEdit shutdown;
};

struct EventSettingKey {
  const char* key;
  // The action (ACTION_LOG ...) whose check box this is, or whose settings dialog holds it.
  int action;
  // The action's check box itself; it has no `set`: the tool clicks the box instead.
  bool box;
  const char* help;
  std::string (*shown)(const CUPSEventCfg&);
  // The typed value into the dialog's edit; empty when taken, else the refusal.
  std::string (*set)(EventDialogs&, const std::string& key, const std::string& value);
};

// In the order of the dialogs, which is the order `event show` lists them.
std::span<const EventSettingKey> EventSettingKeys();
const EventSettingKey* FindEventSetting(std::string_view key);

// ------------------------------------------------------------------------ client options

// A change of `client set`: the options go through the options dialog's values, which write
// them once every key was taken; the other settings straight into the configuration.
struct ClientChange {
  ClientConfig& cfg;
  OptionsValues options;
};

struct ClientSettingKey {
  const char* key;
  // The names in `client show`: JSON member, and label of the text form (nullptr: none).
  const char* json;
  const char* label;
  const char* help;
  std::string (*shown)(const ClientConfig&);
  QJsonValue (*shownJson)(const ClientConfig&);
  // Null: not set by `client set`; `notHere` says where it is set instead.
  std::string (*set)(ClientChange&, const std::string& key, const std::string& value);
  const char* notHere;
  // The value's form in the usage line of `client set` ("pl|en"), for a row with `set`.
  const char* usage = nullptr;
};

// In the order `client show` lists them.
std::span<const ClientSettingKey> ClientSettingKeys();

// ------------------------------------------------------------------------ server settings

// What setting the server's port needs besides its file: the serial port map, and a device
// it lacks (added to the map once every value was taken).
struct ServerChange {
  const platform::RegistryStore& registry;
  std::string newDevice;
  // Whether TrvxS answers signed requests only; written to the store once every value
  // was taken. Unset: unchanged.
  std::optional<bool> requireKeys;
};

struct ServerSettingKey {
  const char* key;
  const char* json;
  const char* label;  // nullptr: shown in the JSON form only
  const char* help;
  std::string (*shown)(const ServerConfig&, const platform::RegistryStore&);
  QJsonValue (*shownJson)(const ServerConfig&, const platform::RegistryStore&);
  std::string (*set)(ServerConfig&, ServerChange&, const std::string& key,
                     const std::string& value);
  // The value's form in the usage line of `server set` ("on|off").
  const char* usage = nullptr;
};

std::span<const ServerSettingKey> ServerSettingKeys();

// "[key=FORM]" of every row `set` takes, in the table's order: the usage line of its command.
template <class Row>
std::vector<std::string> UsageItems(std::span<const Row> rows) {
  std::vector<std::string> items;
  for (const Row& r : rows) {
    if (r.set != nullptr) items.push_back("[" + std::string(r.key) + "=" + r.usage + "]");
  }
  return items;
}

// The keys of a table, "a, b, c", for a refusal of an unknown key.
template <class Row>
std::string KeyList(std::span<const Row> rows) {
  std::string list;
  for (const Row& r : rows) {
    if (r.set != nullptr) list += (list.empty() ? "" : ", ") + std::string(r.key);
  }
  return list;
}

}  // namespace trvx::config_tool
