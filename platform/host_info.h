#pragma once

#include <string>
#include <vector>

namespace trvx::platform {

// This computer's host name.
std::string HostName();
// This computer's IPv4 addresses in dotted form, loopback included, in interface order.
std::vector<std::string> LocalIPv4Addresses();
// The IPv4 addresses a host name resolves to (hosts file, DNS), dotted, in the resolver's
// order without repeats; empty when the lookup fails. Blocks until the resolver answers.
std::vector<std::string> HostAddresses(const std::string& name);
// Whether a dotted IPv4 address lies in 127.0.0.0/8, which always means this computer.
bool IsLoopbackAddress(const std::string& dotted);

}  // namespace trvx::platform
