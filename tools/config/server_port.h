#pragma once

#include <cstdint>
#include <string>

#include "tools/config/values.h"

namespace trvx::platform {
class RegistryStore;
}

namespace trvx::config_tool {

// The device behind a server port as the server will see it: from the serial port map, else
// from the devices present that its start (and `server ports`) adds to the map under that
// number. Empty for simulation or no device.
std::string DeviceOfPort(const platform::RegistryStore& registry, uint32_t port);

// "COM2 (/dev/ttyUSB0)", "simulation mode", or the port without a device.
std::string PortText(const platform::RegistryStore& registry, uint32_t port);

// port=COMn, a device path, "simulation" or 0. A device the map lacks is given the next
// free number, as a plugged-in adapter is; `newDevice` then names it, for the caller to add
// to the map once every other value has been accepted.
Result<uint32_t> ParseServerPort(const std::string& value, const platform::RegistryStore& registry,
                                 std::string& newDevice);

}  // namespace trvx::config_tool
