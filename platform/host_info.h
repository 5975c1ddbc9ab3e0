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

// What a lookup of a host name found: its IPv4 addresses as HostAddresses gives them and
// the resolver's official (canonical) name, empty when it had none.
struct HostLookupResult {
  std::vector<std::string> addresses;
  std::string officialName;
};

// The same lookup, blocking; run it through OffThread where nothing may wait.
HostLookupResult LookUpHost(const std::string& name);

// Tells when this computer's IPv4 addresses change (an address added or removed), through
// a routing netlink socket the owner watches with a QSocketNotifier.
class AddressWatch {
 public:
  AddressWatch();
  ~AddressWatch();
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  // -1 when the kernel refused the socket: the owner then reads the addresses at each lookup.
  int Fd() const { return fd_; }
  // Reads every waiting notice; true when one of them concerned an IPv4 address.
  bool Drain();

 private:
  int fd_ = -1;
};

}  // namespace trvx::platform
