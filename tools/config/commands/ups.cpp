// trvx-config client ups list, add and remove: the UPS devices dialog's rules.
#include <arpa/inet.h>

#include <QJsonArray>
#include <algorithm>
#include <cctype>
#include <optional>

#include "client/core/ups_devices_edit.h"
#include "client/events/event_log.h"
#include "client/events/scheduler.h"
#include "tools/config/tool_base.h"

namespace trvx::config_tool {

namespace {

// Whether an address is this computer's, as far as that is known without a name lookup
// (which may wait on a name server for as long as it likes): a dotted IPv4 address against
// this computer's addresses, "localhost" by its name. For any other host name nothing is
// known: the client looks it up at its start and marks the entry local then.
std::optional<bool> KnownLocal(const std::string& address, const Environment& env) {
  in_addr a{};
  if (::inet_aton(address.c_str(), &a) != 0) {
    std::vector<std::string> local =
        env.localAddresses ? env.localAddresses() : std::vector<std::string>{};
    local.push_back("127.0.0.1");
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::find(local.begin(), local.end(), text) != local.end();
  }
  std::string name = Lower(address);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  return std::nullopt;
}

// Without a local UPS the client empties its task list at start; say so now instead.
void DropTasksWithoutLocalUps(Environment& env, ClientConfig& cfg) {
  if (!LocalUpsListed(cfg.aUps) && !cfg.aTasks.empty()) {
    cfg.aTasks.clear();
    env.out << "the scheduled tasks were removed: they need a local UPS\n";
  }
}

// A dotted IPv4 address, or a host name: labels of letters, digits and inner hyphens, each
// at most 63 long, 253 in all, with an optional final dot. Anything else can never be
// looked up, so the client would watch it as lost for ever.
bool IsHostOrIPv4(const std::string& address) {
  in_addr dotted{};
  if (::inet_pton(AF_INET, address.c_str(), &dotted) == 1) return true;
  std::string name = address;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label(name.data() + start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    start = end + 1;
  }
  // All digits and dots, yet not a valid dotted address ("1.2.3", "300.1.1.1").
  return name.find_first_not_of("0123456789.") != std::string::npos;
}

}  // namespace

Outcome UpsAdd(Environment& env, const ClientFiles& files, const std::string& typed) {
  ClientConfig cfg;
  if (const Result<bool> loaded = LoadClient(files, env, cfg); !loaded) return loaded.Refused();
  const bool live = files.store != nullptr && files.store->Live();
  const Result<std::string> stored = ToStored("address", Trim(typed));
  if (!stored) return stored.Refused();
  const std::string& address = *stored;
  // The dialog's edit cuts a longer address off; a command line is told instead.
  if (address.size() > UpsDevicesEdit::kMaxAddress) {
    return Refusal{"address: at most " + std::to_string(UpsDevicesEdit::kMaxAddress) +
                   " characters"};
  }
  // The UPS devices dialog's own rules: trimmed, not empty, one line, not listed already in
  // any letter case, and the smallest free identifier.
  UpsDevicesEdit edit(cfg.aUps);
  switch (edit.Add(address)) {
    case UpsDevicesEdit::AddResult::kAdded:
      if (!IsHostOrIPv4(address)) {
        return Refusal{"address: \"" + Trim(typed) +
                       "\" is neither a host name nor an IPv4 address"};
      }
      break;
    case UpsDevicesEdit::AddResult::kEmpty:
      return Refusal{"address: give an IP or DNS address, or localhost"};
    case UpsDevicesEdit::AddResult::kDuplicate:
      return Refusal{"UPS with this address is already in list."};
    case UpsDevicesEdit::AddResult::kNotOneLine:
      return Refusal{
          "address: holds a control character (a line break, an escape); it must be "
          "one line"};
  }
  const UpsDevicesEdit::Applied applied = edit.Apply(cfg.aUps, cfg.options.nSelected);
  CUPSConfig& entry = *applied.added.front();
  const uint32_t id = entry.dwId;
  // A running client finds out itself whether the address is this computer's; the file is
  // given the answer now where it is known without a lookup, as the client would at its
  // next start.
  std::optional<bool> known;
  if (!live) {
    known = KnownLocal(address, env);
    entry.bLocal = known.value_or(false) ? 1 : 0;
  }
  if (cfg.options.nSelected < 0) cfg.options.nSelected = 0;
  if (const Outcome saved = SaveClient(env, files, cfg); !saved || *saved != kOk) return saved;
  bool local = entry.bLocal != 0;
  if (live) {
    ClientConfig now;
    const CUPSConfig* found = nullptr;
    if (ReadConfigBytes(files.store->Session().Image().bytes, now)) found = now.FindUps(id);
    local = found != nullptr && found->bLocal != 0;
  }
  env.out << "added [" << typed << "] as UPS " << id << (local ? " (local)" : "") << "\n";
  if (!live && !known) {
    env.out << "whether " << Trim(typed)
            << " is this computer was not checked: TrvxC looks the name up when it starts "
               "and marks it local then\n";
  }
  return kOk;
}

Outcome UpsRemove(Environment& env, const ClientFiles& files, const std::string& which) {
  ClientConfig cfg;
  if (const Result<bool> loaded = LoadClient(files, env, cfg); !loaded) return loaded.Refused();
  const Result<std::vector<size_t>> chosen = SelectEntries(cfg, which, false);
  if (!chosen) return chosen.Refused();
  const size_t index = chosen->front();
  const uint32_t id = cfg.aUps[index]->dwId;
  const std::string name = EntryName(*cfg.aUps[index]);
  UpsDevicesEdit edit(cfg.aUps);
  edit.Remove(index);
  cfg.options.nSelected = edit.Apply(cfg.aUps, cfg.options.nSelected).selected;
  const bool live = files.store != nullptr && files.store->Live();
  // A running client drops the tasks itself when no local UPS is left.
  if (!live) DropTasksWithoutLocalUps(env, cfg);
  if (const Outcome saved = SaveClient(env, files, cfg); !saved || *saved != kOk) return saved;
  // As the dialog does: the removed device's lines leave the events log (the running
  // client has done so itself).
  if (!live) CEventLog(files.folder).ClearEntries(id);
  env.out << "removed " << name << "\n";
  return kOk;
}

Outcome UpsList(Environment& env, const ClientFiles& files, bool json) {
  ClientConfig cfg;
  if (const Result<bool> loaded = LoadClient(files, env, cfg); !loaded) return loaded.Refused();
  const std::vector<EntryKey> keys = ClientKeysOf(files);
  if (json) {
    QJsonArray a;
    for (const auto& e : cfg.aUps) {
      QJsonObject u;
      u["id"] = static_cast<qint64>(e->dwId);
      u["address"] = Q(Shown(e->sAddress));
      u["location"] = Q(Shown(e->sLocation));
      u["local"] = e->bLocal != 0;
      u["signed"] = EntrySigned(keys, *e);
      a.append(u);
    }
    QJsonObject root;
    root["ups"] = a;
    PrintJson(env.out, root);
    return kOk;
  }
  for (const auto& e : cfg.aUps) {
    env.out << e->dwId << "  " << EntryName(*e) << (e->bLocal ? "  local" : "")
            << (EntrySigned(keys, *e) ? "  signed" : "") << "\n";
  }
  return kOk;
}

}  // namespace trvx::config_tool
