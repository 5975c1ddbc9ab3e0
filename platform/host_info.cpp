/*
 * Asks the C library and the kernel for this computer's name and IPv4 addresses, resolves other
 * names, and notices when the local addresses change. The lookups keep no state and answer a
 * failure with an empty string or list. The watch holds one netlink socket from construction to
 * destruction; its notices are reduced to a yes or no, so after Drain() returns true the owner has
 * to read the address list again.
 */
#include "platform/host_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

namespace trvx::platform {

std::string HostName() {
  // The zeroed last byte is kept from gethostname, so the text stays terminated even if a long
  // name is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so the pointer is tested before the
    // family.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    std::string addr(text);
    bool seen = false;
    for (const auto& a : out) seen = seen || a == addr;
    if (!seen) out.push_back(addr);
  }
  ::freeifaddrs(list);
  return out;
}

HostLookupResult LookUpHost(const std::string& name) {
  HostLookupResult result;
  std::vector<std::string>& out = result.addresses;
  if (name.empty()) return result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return result;
  // getaddrinfo puts the canonical name in the first entry alone; it is copied before the list is
  // freed.
  if (list != nullptr && list->ai_canonname != nullptr) result.officialName = list->ai_canonname;
  for (addrinfo* it = list; it; it = it->ai_next) {
    if (!it->ai_addr || it->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    std::string addr(text);
    bool seen = false;
    for (const auto& a : out) seen = seen || a == addr;
    if (!seen) out.push_back(addr);
  }
  ::freeaddrinfo(list);
  return result;
}

std::vector<std::string> HostAddresses(const std::string& name) {
  return LookUpHost(name).addresses;
}

bool IsLoopbackAddress(const std::string& dotted) {
  in_addr addr{};
  if (::inet_pton(AF_INET, dotted.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

AddressWatch::AddressWatch() {
  // Drain() reads until nothing is left, so a blocking socket would hang it.
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

AddressWatch::~AddressWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool AddressWatch::Drain() {
  if (fd_ < 0) return false;
  bool changed = false;
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: notices were lost while we were busy; read the addresses again anyway.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      break;
    }
    if (n == 0) break;
    size_t len = static_cast<size_t>(n);
    // One datagram may carry several messages; NLMSG_NEXT also lowers len.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
    }
  }
  return changed;
}

}  // namespace trvx::platform
