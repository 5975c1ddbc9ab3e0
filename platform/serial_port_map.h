#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry_store.h"

namespace trvx::platform {

// Port numbers map to devices through the registry key kSerialCommKey: value name = device
// path, data = "COMn". The key is filled from the serial devices present; entries already
// there (added by a user or a test) are kept, so any tty can be put behind a number.

// Serial devices present on this machine: /dev/ttyS* with a real UART, /dev/ttyUSB*,
// /dev/ttyACM*; each with the number it gets when it is not in the map yet (ttyS<n> is
// COM<n+1>, the others follow the highest number in use).
struct SerialPortEntry {
  std::string device;
  uint32_t port = 0;
};
std::vector<SerialPortEntry> DetectSerialDevices(const std::vector<SerialPortEntry>& existing);

// Adds the devices present to the map. False when the store cannot be written.
bool RefreshSerialPortMap(RegistryStore& store);
// The mapped entries, ordered by port number ("COMn" values only).
std::vector<SerialPortEntry> SerialPortMap(const RegistryStore& store);
// The device behind "COM<port>"; empty when none is mapped.
std::string SerialDeviceForPort(const RegistryStore& store, uint32_t port);
// "COM1", "COM3", ... for the configuration dialog, ordered by number; refreshes the map
// first (best effort) so a device plugged in since the last look is offered.
std::vector<std::string> SerialPortNames(RegistryStore& store);
// "COM<port>".
std::string SerialPortName(uint32_t port);

}  // namespace trvx::platform
