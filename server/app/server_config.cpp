/*
 * Converts the server's settings between a struct and the bytes of its file, and maps the port
 * number to and from a row of the dialog's list. Loading tries the file first; if that fails, it
 * builds defaults with the registry's language and writes them back. The port functions work as a
 * pair: the list built for the dialog is passed back with the chosen row to get a port number. No
 * state is kept between calls.
 */
#include "server/app/server_config.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/archive.h"
#include "common/single_line.h"

namespace trvx {

std::string SerializeServerConfig(const ServerConfig& config) {
  ArchiveWriter w;
  w.WriteU32(config.dwLanguage);
  w.WriteU32(config.nPort);
  w.WriteString(config.sLocation);
  return w.Bytes();
}

bool ParseServerConfig(const std::string& bytes, ServerConfig& config) {
  ArchiveReader r(bytes);
  ServerConfig c;
  // Fields must be read in the order SerializeServerConfig writes them. They go into a local copy,
  // so a file that ends early leaves the caller's config unchanged.
  if (!r.ReadU32(c.dwLanguage) || !r.ReadU32(c.nPort) || !r.ReadString(c.sLocation)) {
    return false;
  }
  config = std::move(c);
  return true;
}

bool LoadServerConfigFile(const std::string& path, ServerConfig& config,
                          const platform::RetryPolicy& policy) {
  return platform::ReadFileRetrying(
      path, [&](const std::string& bytes) { return ParseServerConfig(bytes, config); }, policy);
}

bool SaveServerConfig(const std::string& path, const ServerConfig& config,
                      const platform::RetryPolicy& policy) {
  return platform::WriteFileAtomicRetrying(path, SerializeServerConfig(config), policy);
}

std::optional<uint32_t> RegistryServerLanguage(const platform::RegistryStore& registry) {
  return registry.GetNumber(platform::kProductKey, kServerLanguageValue);
}

std::optional<std::string> RegistryServerPath(const platform::RegistryStore& registry) {
  auto path = registry.GetString(platform::kProductKey, kServerPathValue);
  if (!path || path->empty()) return std::nullopt;
  return path;
}

ServerConfig LoadServerConfig(const std::string& path, const platform::RegistryStore& registry,
                              const platform::RetryPolicy& policy) {
  ServerConfig config;
  if (LoadServerConfigFile(path, config, policy)) return config;
  config = ServerConfig{};
  config.dwLanguage = RegistryServerLanguage(registry).value_or(0);
  // The result is ignored: the server starts with these defaults even if they can't be saved.
  SaveServerConfig(path, config, policy);
  return config;
}

std::optional<uint32_t> ReadConfigLanguage(const std::string& path,
                                           const platform::RetryPolicy& policy) {
  uint32_t language = 0;
  bool ok = platform::ReadFileRetrying(
      path,
      [&](const std::string& bytes) {
        ArchiveReader r(bytes);
        // Four bytes are enough here, so a file cut off after the language still yields it,
        // although ParseServerConfig would reject that file.
        return r.ReadU32(language);
      },
      policy);
  if (!ok) return std::nullopt;
  return language;
}

namespace {

// "COM<port>" exactly: "COM1" must not pick "COM10".
bool NamesPort(const std::string& item, uint32_t port) {
  std::string prefix = "COM" + std::to_string(port);
  if (item.size() < prefix.size() ||
      strncasecmp(item.c_str(), prefix.c_str(), prefix.size()) != 0) {
    return false;
  }
  return item.size() == prefix.size() ||
         !std::isdigit(static_cast<unsigned char>(item[prefix.size()]));
}

}  // namespace

PortList BuildPortList(const std::string& simulationText, std::vector<std::string> ports,
                       uint32_t port) {
  PortList list;
  bool fromMap = !ports.empty();
  if (fromMap) {
    // The order is by text, not by number, so "COM10" comes before "COM2".
    std::stable_sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
      return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
  } else {
    ports = {"COM1", "COM2"};
  }
  list.items.push_back(simulationText);
  list.items.insert(list.items.end(), ports.begin(), ports.end());
  if (port == kSimulationPort) {
    list.selected = 0;
  } else if (fromMap) {
    // The first real port stays selected when no item names the configured one. The search starts
    // at 1 to skip the simulation text.
    list.selected = 1;
    for (size_t i = 1; i < list.items.size(); ++i) {
      if (NamesPort(list.items[i], port)) {
        list.selected = static_cast<int>(i);
        break;
      }
    }
  } else {
    list.selected = port == 1 ? 1 : 2;
  }
  return list;
}

uint32_t PortFromSelection(const PortList& list, int index, uint32_t current) {
  if (index == 0) return kSimulationPort;
  if (index < 0 || static_cast<size_t>(index) >= list.items.size()) return current;
  const std::string& text = list.items[static_cast<size_t>(index)];
  // Starting at a nonzero digit skips leading zeros: "COM012" gives 12, while "COM0" keeps the
  // current port.
  size_t at = text.find_first_of("123456789");
  if (at == std::string::npos) return current;
  uint64_t value = 0;
  for (size_t i = at; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checked after each digit, so the 64-bit value can't wrap: "COM4294967296" exceeds 32 bits
    // and keeps the current port.
    if (value > UINT32_MAX) return current;
  }
  return static_cast<uint32_t>(value);
}

uint32_t LocationRefusal(std::string_view location) {
  return IsSingleLine(location) ? 0 : kIdNotOneLine;
}

}  // namespace trvx
