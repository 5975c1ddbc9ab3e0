// A datagram peer for the end-to-end tests, run where the test cannot be itself (inside a
// network namespace that plays another computer):
//
//   trvx-e2e-udp-peer HOST PORT FROM_PORT UNTIL_TYPE TIMEOUT_MS FRAME_HEX...
//
// Binds FROM_PORT on every address, sends each frame (hex bytes, e.g. "0402000106 00") to
// HOST:PORT in order, then prints every datagram that comes back as "reply <hex>" until one
// of type UNTIL_TYPE (hex) arrives or TIMEOUT_MS pass. Exit 0 when the awaited reply came,
// 1 when it did not, 2 on a usage or socket error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool ParseHex(const char* text, std::vector<uint8_t>& out) {
  std::string digits;
  for (const char* p = text; *p; ++p) {
    if (std::isxdigit(static_cast<unsigned char>(*p)))
      digits += *p;
    else if (*p != ' ')
      return false;
  }
  if (digits.empty() || digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fputs("usage: trvx-e2e-udp-peer HOST PORT FROM_PORT UNTIL_TYPE TIMEOUT_MS FRAME_HEX...\n",
               stderr);
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", argv[1]);
    return 2;
  }
  const int fromPort = std::atoi(argv[3]);
  const long until = std::strtol(argv[4], nullptr, 16);
  const long timeoutMs = std::atol(argv[5]);
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 6; i < argc; ++i) {
    frames.emplace_back();
    if (!ParseHex(argv[i], frames.back())) {
      std::fprintf(stderr, "bad frame %s\n", argv[i]);
      return 2;
    }
  }

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(static_cast<uint16_t>(fromPort));
  self.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    std::fprintf(stderr, "cannot bind port %d: %s\n", fromPort, std::strerror(errno));
    return 2;
  }
  for (const auto& f : frames) {
    if (sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(f.size())) {
      std::fprintf(stderr, "send failed: %s\n", std::strerror(errno));
      return 2;
    }
  }
  std::printf("sent %zu\n", frames.size());
  std::fflush(stdout);

  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    uint8_t buf[300];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    std::printf("reply");
    for (ssize_t i = 0; i < n; ++i) std::printf(" %02X", buf[i]);
    std::printf("\n");
    std::fflush(stdout);
    if (buf[0] == until) return 0;
  }
  return 1;
}
