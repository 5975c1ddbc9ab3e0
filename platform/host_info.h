#pragma once

#include <string>
#include <vector>

namespace trvx::platform {

// This computer's host name.
std::string HostName();
// This computer's IPv4 addresses in dotted form, loopback included, in interface order.
std::vector<std::string> LocalIPv4Addresses();

}  // namespace trvx::platform
