/*
 * Translates between server port numbers, the devices behind them and the text a user types or
 * reads. Lookups consult the serial port map first and the devices detected on the machine second.
 * Parsing only reads the map: a device that is not in it yet is reported through an output
 * parameter, and adding it is left to the caller.
 */
#include "tools/config/server_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/registry_store.h"
#include "platform/serial_port_map.h"
#include "server/app/server_config.h"

namespace trvx::config_tool {

namespace {

// Being a character device is not enough: /dev/null is one too, but isatty turns it down.
bool IsTerminalDevice(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // Opened without becoming its controlling terminal and without waiting for a carrier.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool tty = ::isatty(fd) != 0;
  ::close(fd);
  return tty;
}

}  // namespace

std::string DeviceOfPort(const platform::RegistryStore& registry, uint32_t port) {
  if (port == kSimulationPort) return {};
  std::string device = platform::SerialDeviceForPort(registry, port);
  if (!device.empty()) return device;
  // Detection is given the map and yields entries with port numbers, so a device not yet mapped
  // can be found by its number.
  for (const auto& e : platform::DetectSerialDevices(platform::SerialPortMap(registry))) {
    if (e.port == port) return e.device;
  }
  return {};
}

std::string PortText(const platform::RegistryStore& registry, uint32_t port) {
  if (port == kSimulationPort) return "simulation mode";
  const std::string device = DeviceOfPort(registry, port);
  return platform::SerialPortName(port) +
         (device.empty() ? " (no device in the serial port map)" : " (" + device + ")");
}

Result<uint32_t> ParseServerPort(const std::string& value, const platform::RegistryStore& registry,
                                 std::string& newDevice) {
  // Cleared first, so it is non-empty only when a new device has to be added.
  newDevice.clear();
  const std::string l = Lower(value);
  if (l == "simulation" || l == "0") return kSimulationPort;
  const std::vector<platform::SerialPortEntry> map = platform::SerialPortMap(registry);
  if (!value.empty() && value[0] == '/') {
    if (!IsTerminalDevice(value)) {
      return Refusal{"port: " + value + " is not a serial device"};
    }
    uint32_t next = 1;
    for (const platform::SerialPortEntry& e : map) {
      if (e.device == value) return e.port;
      // One past the highest number in use, without filling gaps: ports 1 and 4 give 5, an empty
      // map gives 1.
      next = std::max(next, e.port + 1);
    }
    newDevice = value;
    return next;
  }
  if (l.rfind("com", 0) == 0) {
    // The prefix matches in any case, and the rest must be a number from 1 to 255.
    const Result<long> n = ParseNumber("port", value.substr(3), 1, 255);
    if (!n) return n.Refused();
    const uint32_t port = static_cast<uint32_t>(*n);
    // The ports the dialog offers: the map and the devices present; with none at all, the
    // two classic ports.
    std::vector<platform::SerialPortEntry> offered = map;
    // Mapped ports come first, then detected ones; the first match returns, and the collected
    // names serve only the refusal.
    for (const auto& e : platform::DetectSerialDevices(map)) offered.push_back(e);
    if (offered.empty()) offered = {{"", 1}, {"", 2}};
    std::string list;
    for (const auto& e : offered) {
      if (e.port == port) return port;
      list += (list.empty() ? "" : ", ") + platform::SerialPortName(e.port);
    }
    return Refusal{"port: " + platform::SerialPortName(port) + " is not among the serial ports (" +
                   list + "); give the device path to add it"};
  }
  return Refusal{"port: \"" + value + "\" is not COMn, a device path or simulation"};
}

}  // namespace trvx::config_tool
