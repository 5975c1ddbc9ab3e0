// A user's program trying to take a UDP port, for the tests of sockets that must be held.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace trvx::test {

// A UDP socket bound to `address`:`port`, with or without SO_REUSEADDR; -1 when the bind
// fails. The caller closes it.
inline int BindUdp(const char* address, uint16_t port, bool reuseAddress) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (reuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether this process can bind UDP `address`:`port`; the socket is closed again at once.
inline bool CanBind(const char* address, uint16_t port, bool reuseAddress) {
  const int fd = BindUdp(address, port, reuseAddress);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether any of the ways a user's program may try takes `port`: the loopback or every
// address, with SO_REUSEADDR or without.
inline bool AnyBindTakes(uint16_t port) {
  for (const char* address : {"127.0.0.1", "0.0.0.0"})
    for (bool reuse : {false, true})
      if (CanBind(address, port, reuse)) return true;
  return false;
}

// Whether a UDP socket of this network namespace is bound to `port`, from the kernel's
// table: unlike a bind, looking never takes the port, so a program starting meanwhile is
// not turned away by the probe itself.
inline bool UdpPortBound(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned address = 0, bound = 0;
    if (std::sscanf(line.c_str(), " %*u: %8x:%4x", &address, &bound) == 2 && bound == port)
      return true;
  }
  return false;
}

}  // namespace trvx::test
