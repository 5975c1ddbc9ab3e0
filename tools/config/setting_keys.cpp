/*
 * Binds each setting key of the command line to the code that shows it and the code that sets it,
 * in constant tables for events, client and server. The templates and lambdas become plain
 * function pointers, so a row holds no state. A setter returns an empty string when the value was
 * taken, else the refusal. It writes to a dialog's edit, a change object or a configuration in
 * memory; storing the result is left to the caller. The asserts check at compile time the usage
 * forms that the usage lines are built from.
 */
#include "tools/config/setting_keys.h"

#include <algorithm>
#include <array>

#include "client/core/options_edit.h"
#include "client/model/config_file.h"
#include "common/datagram_messages.h"
#include "platform/registry_store.h"
#include "platform/serial_port_map.h"
#include "server/app/server_config.h"
#include "server/app/signed_requests.h"
#include "tools/config/server_port.h"

namespace trvx::config_tool {

namespace {

// --- shown from the stored field

template <auto Field>
std::string FlagShown(const CUPSEventCfg& e) {
  return OnOff(e.*Field != 0);
}

// Prints the number in the unit it is stored in. The shutdown delay is set in another unit, so its
// row has a lambda instead.
template <auto Field>
std::string NumberShown(const CUPSEventCfg& e) {
  return std::to_string(e.*Field);
}

template <auto Field>
std::string TextShown(const CUPSEventCfg& e) {
  return Shown(e.*Field);
}

// --- read into the dialog's edit

template <class T>
std::string Into(T& field, Result<T> typed) {
  // A refused value returns before the assignment, so the field keeps what it held. The empty
  // string below stands for taken, which means a refusal must carry a text.
  if (!typed) return typed.Why();
  field = std::move(*typed);
  return {};
}

// A number field with its up-down arrows.
template <auto Dialog, auto Field>
std::string SetUpDown(EventDialogs& d, const std::string& key, const std::string& value) {
  // The lower bound of 0 keeps a negative number out of the cast to uint32_t below, where -1 would
  // turn into 4294967295.
  const Result<long> n = ParseNumber(key, value, 0, kSettingsNumberMax);
  if (!n) return n.Why();
  (d.*Dialog).*Field = static_cast<uint32_t>(*n);
  return {};
}

// Both template arguments are member pointers: Dialog picks an edit in EventDialogs and Field a
// member of that edit. With &D::warn and &WarningSettingsEdit::repeat the value lands in
// d.warn.repeat.
template <auto Dialog, auto Field>
std::string SetCheck(EventDialogs& d, const std::string& key, const std::string& value) {
  return Into((d.*Dialog).*Field, ParseFlag(key, value));
}

template <auto Dialog, auto Field, bool multiLine>
std::string SetText(EventDialogs& d, const std::string& key, const std::string& value) {
  return Into((d.*Dialog).*Field, ToStored(key, value, multiLine));
}

// A one-line field of the mail dialog as typed; its edit trims it. The dialog's field stops
// at its limit, a command line is told instead.
template <auto Field>
std::string SetMailField(EventDialogs& d, const std::string& key, const std::string& value) {
  Result<std::string> stored = ToStored(key, value);
  // The limit is compared with the trimmed length: a value of exactly kMailFieldMax characters
  // with a blank on each side is taken, and goes on untrimmed. A value that ToStored refused skips
  // this test and is reported by Into.
  if (stored && Trim(*stored).size() > kMailFieldMax) {
    return key + ": at most " + std::to_string(kMailFieldMax) + " characters";
  }
  return Into(d.mail.*Field, std::move(stored));
}

// The switch-off boxes are open only where the shutdown dialog opens them.
template <auto Enabled, auto Field>
std::string SetSwitchOff(EventDialogs& d, const std::string& key, const std::string& value) {
  // The box's state is tested before the value is parsed, so even "off" is refused while the box
  // is closed.
  if (!(d.shutdown.*Enabled)) {
    return key +
           ": only for one local UPS (this computer's own server), and not for "
           "scheduled-switch-off";
  }
  return Into(d.shutdown.*Field, ParseFlag(key, value));
}

using E = CUPSEventCfg;
using D = EventDialogs;

// The rows of an action stand together, led by its check box row. Those box rows have a null
// setter, so a caller has to test for it before calling. The shutdown delay is stored in seconds
// and set in minutes: 150 is shown as 2, because the division drops the rest.
const std::array kEventKeys = {
    EventSettingKey{"log", ACTION_LOG, true, "write the event to the events log",
                    FlagShown<&E::bLog>, nullptr},
    EventSettingKey{"warn", ACTION_WARN, true, "show a warning", FlagShown<&E::bWarn>, nullptr},
    EventSettingKey{"warn-text", ACTION_WARN, false, "the warning's text (%t: the time left)",
                    TextShown<&E::sWarnText>, SetText<&D::warn, &WarningSettingsEdit::text, true>},
    EventSettingKey{"first-warn", ACTION_WARN, false, "seconds before the first warning",
                    NumberShown<&E::nFirstWarn>,
                    SetUpDown<&D::warn, &WarningSettingsEdit::firstWarn>},
    EventSettingKey{"repeat-warn", ACTION_WARN, false, "repeat the warning",
                    FlagShown<&E::bRepeatWarn>, SetCheck<&D::warn, &WarningSettingsEdit::repeat>},
    EventSettingKey{"warn-period", ACTION_WARN, false, "seconds between warnings",
                    NumberShown<&E::nWarnPeriod>,
                    SetUpDown<&D::warn, &WarningSettingsEdit::period>},
    EventSettingKey{"run", ACTION_RUN, true, "run a program", FlagShown<&E::bRun>, nullptr},
    EventSettingKey{"program", ACTION_RUN, false, "the program with its parameters",
                    TextShown<&E::sProgram>, SetText<&D::run, &RunSettingsEdit::program, false>},
    EventSettingKey{"run-delay", ACTION_RUN, false, "seconds before the program runs",
                    NumberShown<&E::nRunDelay>, SetUpDown<&D::run, &RunSettingsEdit::delay>},
    EventSettingKey{"mail", ACTION_MAIL, true, "send an e-mail", FlagShown<&E::bMail>, nullptr},
    EventSettingKey{"mail-delay", ACTION_MAIL, false, "seconds before the mail is sent",
                    NumberShown<&E::nMailDelay>, SetUpDown<&D::mail, &MailSettingsEdit::delay>},
    EventSettingKey{"mail-to", ACTION_MAIL, false, "the recipients", TextShown<&E::sMailTo>,
                    SetMailField<&MailSettingsEdit::to>},
    EventSettingKey{"smtp", ACTION_MAIL, false, "the SMTP server", TextShown<&E::sSmtpServer>,
                    SetMailField<&MailSettingsEdit::smtp>},
    EventSettingKey{"mail-from", ACTION_MAIL, false, "the sender's user name at the server",
                    TextShown<&E::sMailFrom>, SetMailField<&MailSettingsEdit::from>},
    EventSettingKey{"subject", ACTION_MAIL, false, "the mail's subject", TextShown<&E::sSubject>,
                    SetMailField<&MailSettingsEdit::subject>},
    EventSettingKey{"mail-text", ACTION_MAIL, false, "the mail's text", TextShown<&E::sMailText>,
                    SetText<&D::mail, &MailSettingsEdit::text, true>},
    EventSettingKey{"shutdown", ACTION_SHUTDOWN, true, "shut the system down",
                    FlagShown<&E::bShutdown>, nullptr},
    EventSettingKey{"shutdown-delay", ACTION_SHUTDOWN, false, "minutes before the shutdown",
                    [](const E& e) { return std::to_string(e.nShutdownDelay / 60); },
                    SetUpDown<&D::shutdown, &ShutdownSettingsEdit::minutes>},
    EventSettingKey{"forced", ACTION_SHUTDOWN, false, "close programs without asking",
                    FlagShown<&E::bForced>, SetCheck<&D::shutdown, &ShutdownSettingsEdit::forced>},
    EventSettingKey{
        "switch-off", ACTION_SHUTDOWN, false, "switch the local UPS off after it",
        FlagShown<&E::bSwitchOff>,
        SetSwitchOff<&ShutdownSettingsEdit::switchOffEnabled, &ShutdownSettingsEdit::switchOff>},
    EventSettingKey{
        "auto-start", ACTION_SHUTDOWN, false, "the local UPS starts again with the mains",
        FlagShown<&E::bAutoStart>,
        SetSwitchOff<&ShutdownSettingsEdit::autoStartEnabled, &ShutdownSettingsEdit::autoStart>},
};

// --- client options

const char* YesNo(bool b) { return b ? "yes" : "no"; }

// A check box of the options dialog: shown as the dialog opens on it, set into the values
// it hands back on "OK".
template <bool (OptionsEdit::*Box)() const>
std::string BoxShown(const ClientConfig& c) {
  // A temporary OptionsEdit is built from the stored options and asked for its box, so the text
  // follows the dialog's view. BoxJson asks the same way, which keeps both forms in agreement.
  return YesNo((OptionsEdit(c.options, false).*Box)());
}

template <bool (OptionsEdit::*Box)() const>
QJsonValue BoxJson(const ClientConfig& c) {
  return QJsonValue((OptionsEdit(c.options, false).*Box)());
}

template <bool OptionsValues::*Field>
std::string SetBox(ClientChange& c, const std::string& key, const std::string& value) {
  // Writes to the change's option values and leaves c.cfg alone, so a later refusal finds the
  // configuration's options as they were.
  return Into(c.options.*Field, ParseFlag(key, value));
}

// The array is constexpr because the static_assert below walks it at compile time. The language
// setter writes to c.cfg at once, while the other setters fill c.options. The password row has a
// null setter, so UsageItems and KeyList leave it out.
constexpr std::array kClientKeys = {
    ClientSettingKey{"language", "language", "language", "pl or en, from the next start",
                     [](const ClientConfig& c) -> std::string { return LanguageName(c.nLanguage); },
                     [](const ClientConfig& c) { return QJsonValue(LanguageName(c.nLanguage)); },
                     [](ClientChange& c, const std::string&, const std::string& v) {
                       return Into(c.cfg.nLanguage, ParseLanguage(v));
                     },
                     nullptr, "pl|en"},
    ClientSettingKey{
        "port", "port", "server port", "the servers' UDP port",
        [](const ClientConfig& c) { return OptionsEdit(c.options, false).PortText(); },
        [](const ClientConfig& c) { return QJsonValue(static_cast<qint64>(c.options.nPort)); },
        [](ClientChange& c, const std::string& k, const std::string& v) {
          // Port 0 is refused, as the range starts at 1. A refusal returns before c.options is
          // touched.
          const Result<long> n = ParseNumber(k, v, 1, OptionsEdit::kMaxPort);
          if (!n) return n.Why();
          c.options.nPort = static_cast<uint32_t>(*n);
          return std::string();
        },
        nullptr, "N"},
    ClientSettingKey{"allow-changes", "allowChanges", "allow changes",
                     "members of group tarvex may change the settings",
                     BoxShown<&OptionsEdit::AllowChanges>, BoxJson<&OptionsEdit::AllowChanges>,
                     SetBox<&OptionsValues::allowChanges>, nullptr, "on|off"},
    ClientSettingKey{"hide-monitoring", "hideMonitoring", "hide monitoring",
                     "the monitoring window starts hidden", BoxShown<&OptionsEdit::HideMonitoring>,
                     BoxJson<&OptionsEdit::HideMonitoring>, SetBox<&OptionsValues::hideMonitoring>,
                     nullptr, "on|off"},
    ClientSettingKey{"password", "passwordSet", "password", "the options password",
                     [](const ClientConfig& c) -> std::string {
                       return c.options.HasPassword() ? "set" : "not set";
                     },
                     [](const ClientConfig& c) { return QJsonValue(c.options.HasPassword()); },
                     nullptr, "never on the command line; use: trvx-config client password"},
};

// --- server settings

constexpr std::array kServerKeys = {
    ServerSettingKey{
        "port", "port", "port", "COMn, a serial device or simulation",
        [](const ServerConfig& c, const platform::RegistryStore& r) {
          return PortText(r, c.nPort);
        },
        [](const ServerConfig& c, const platform::RegistryStore&) {
          return QJsonValue(static_cast<qint64>(c.nPort));
        },
        [](ServerConfig& c, ServerChange& change, const std::string&, const std::string& v) {
          // One typed port can have two results: the number goes into the configuration, and a
          // device the port map lacks into change.newDevice. The caller must store both, or the
          // number would have no device behind it.
          return Into(c.nPort, ParseServerPort(v, change.registry, change.newDevice));
        },
        "COMn|DEVICE|simulation"},
    ServerSettingKey{
        "location", "location", "location", "the UPS's place, as clients show it",
        [](const ServerConfig& c, const platform::RegistryStore&) {
          // The cut is made on the stored text, before Shown. substr from position 0 is valid for
          // an empty or short location too, which then comes back whole.
          return Shown(c.sLocation.substr(0, kLocationSize));
        },
        [](const ServerConfig& c, const platform::RegistryStore&) {
          return QJsonValue(QString::fromStdString(Shown(c.sLocation.substr(0, kLocationSize))));
        },
        [](ServerConfig& c, ServerChange&, const std::string& k, const std::string& v) {
          Result<std::string> stored = ToStored(k, v);
          // The length counted is that of the stored form, not of the typed text. Without this
          // test, showing would silently cut the end.
          if (stored && stored->size() > kLocationSize) {
            return "location: " + std::to_string(stored->size()) + " characters; at most " +
                   std::to_string(kLocationSize);
          }
          return Into(c.sLocation, std::move(stored));
        },
        "TEXT"},
    ServerSettingKey{"language", "language", "language", "pl or en",
                     [](const ServerConfig& c, const platform::RegistryStore&) -> std::string {
                       return LanguageName(c.dwLanguage);
                     },
                     [](const ServerConfig& c, const platform::RegistryStore&) {
                       return QJsonValue(LanguageName(c.dwLanguage));
                     },
                     [](ServerConfig& c, ServerChange&, const std::string&, const std::string& v) {
                       return Into(c.dwLanguage, ParseLanguage(v));
                     },
                     "pl|en"},
    ServerSettingKey{"simulation", "simulation", nullptr, "on: no UPS, simulated readings",
                     [](const ServerConfig& c, const platform::RegistryStore&) -> std::string {
                       return OnOff(c.nPort == kSimulationPort);
                     },
                     [](const ServerConfig& c, const platform::RegistryStore&) {
                       return QJsonValue(c.nPort == kSimulationPort);
                     },
                     [](ServerConfig& c, ServerChange&, const std::string& k,
                        const std::string& v) -> std::string {
                       const Result<bool> on = ParseFlag(k, v);
                       if (!on) return on.Why();
                       // Simulation has no field of its own. Switching it on replaces the port
                       // number, so switching it off cannot bring the former port back.
                       if (*on) {
                         c.nPort = kSimulationPort;
                       } else if (c.nPort == kSimulationPort) {
                         // Reached when the port is still the simulated one. Order matters on a
                         // simulated server: with port=COM3 set first, nPort is already a real
                         // port and off passes; with simulation=off set first, the same pair is
                         // refused.
                         return "simulation=off needs a serial port: give port=COMn or a device "
                                "path";
                       }
                       return {};
                     },
                     "on|off"},
    ServerSettingKey{"require-keys", "requireKeys", "require keys",
                     "on: plain requests get no reply, only signed ones",
                     [](const ServerConfig&, const platform::RegistryStore& r) -> std::string {
                       // The value lives in the registry store and not in the server's settings
                       // file, so the ServerConfig argument goes unused here.
                       return OnOff(RequireKeys(r));
                     },
                     [](const ServerConfig&, const platform::RegistryStore& r) {
                       return QJsonValue(RequireKeys(r));
                     },
                     [](ServerConfig&, ServerChange& change, const std::string& k,
                        const std::string& v) -> std::string {
                       const Result<bool> on = ParseFlag(k, v);
                       if (!on) return on.Why();
                       // Only noted in the change. Both on and off fill the optional, so an empty
                       // one still means that the key was not given.
                       change.requireKeys = *on;
                       return {};
                     },
                     "on|off"},
};

// Every row says how its value is written in the usage line of its `set` command, but a
// client row `client set` does not take, which says where it is set instead.
static_assert(std::all_of(kServerKeys.begin(), kServerKeys.end(),
                          [](const ServerSettingKey& r) { return r.usage != nullptr; }),
              "a server setting without its usage form");
static_assert(std::all_of(kClientKeys.begin(), kClientKeys.end(),
                          [](const ClientSettingKey& r) {
                            // The two tests must differ, so exactly one of the pointers is null.
                            // UsageItems appends r.usage to a std::string for rows with a setter,
                            // and a null pointer there would be undefined behaviour.
                            return (r.usage == nullptr) != (r.notHere == nullptr);
                          }),
              "a client setting without its usage form, or without where it is set instead");

}  // namespace

std::span<const EventSettingKey> EventSettingKeys() { return kEventKeys; }

// Compares with letter case. The table's keys are lower case and KeyValues lowers the typed ones,
// so Warn-Text is found after passing through it. The result points into the static table and is
// null for an unknown key.
const EventSettingKey* FindEventSetting(std::string_view key) {
  for (const EventSettingKey& k : kEventKeys) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

std::span<const ClientSettingKey> ClientSettingKeys() { return kClientKeys; }

// The order of the rows is also the order of the usage items, as UsageItems walks the span from
// front to back.
std::span<const ServerSettingKey> ServerSettingKeys() { return kServerKeys; }

}  // namespace trvx::config_tool
