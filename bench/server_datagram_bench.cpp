// MSG_GET_STATUS round trips on loopback: the server core in simulation mode, running its own
// event loop in a thread, against a minimal UDP echo server. The ratios say what the
// protocol handling costs on top of the bare socket round trip: in round trips per second,
// and in CPU time of the answering thread per reply (its own thread CPU clock, so the
// client's share and other load on the machine stay out of it).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/server_thread.h"
#include "common/datagram_envelope.h"
#include "common/datagram_frame.h"
#include "common/datagram_messages.h"
#include "common/shared_memory.h"
#include "common/string_table.h"
#include "resources/catalogues.h"
#include "server/app/server_config.h"
#include "server/app/server_dlg.h"

namespace {

using trvx::bench::CpuSeconds;
using trvx::bench::ServerThread;
using Clock = std::chrono::steady_clock;

int BoundUdp(uint16_t port = 0) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// One request and its answer; false when none came within a second.
bool RoundTrip(int fd, uint16_t to) {
  static const uint8_t request[4] = {3, 0, 3, 0};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(to);
  if (sendto(fd, request, 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 4) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) return false;
  uint8_t buf[300];
  return recv(fd, buf, sizeof buf, 0) > 0;
}

// The bare comparison: a thread that sends every datagram straight back.
class EchoServer {
 public:
  EchoServer() : fd_(BoundUdp()) {
    thread_ = std::thread([this] {
      pthread_getcpuclockid(pthread_self(), &cpuClock_);
      pthread_setname_np(pthread_self(), "echo");
      ready_ = true;
      uint8_t buf[300];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0)
          sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
    while (!ready_) std::this_thread::yield();
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return PortOf(fd_); }
  clockid_t CpuClock() const { return cpuClock_; }

 private:
  int fd_;
  clockid_t cpuClock_{};
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The same echo inside a Qt event loop (a socket notifier on its own thread), as the server
// core runs: what the event loop alone adds to every reply.
class LoopEchoServer {
 public:
  LoopEchoServer() : fd_(BoundUdp()) {
    thread_.start();
    context_.moveToThread(&thread_);
    QMetaObject::invokeMethod(
        &context_,
        [this] {
          pthread_getcpuclockid(pthread_self(), &cpuClock_);
          notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, &context_);
          QObject::connect(notifier_, &QSocketNotifier::activated, &context_, [this] {
            uint8_t buf[300];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) {
              sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
          });
        },
        Qt::BlockingQueuedConnection);
  }
  ~LoopEchoServer() {
    QMetaObject::invokeMethod(
        &context_, [this] { delete notifier_; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    close(fd_);
  }
  uint16_t Port() const { return PortOf(fd_); }
  clockid_t CpuClock() const { return cpuClock_; }

 private:
  int fd_;
  QThread thread_;
  QObject context_;
  QSocketNotifier* notifier_ = nullptr;
  clockid_t cpuClock_{};
};

void BM_GetStatusServer(benchmark::State& state) {
  int client = BoundUdp();
  ServerThread server(PortOf(client));
  if (!server.Ok()) {
    state.SkipWithError("server did not start");
    close(client);
    return;
  }
  for (auto _ : state) {
    if (!RoundTrip(client, server.Port())) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(client);
}
BENCHMARK(BM_GetStatusServer)->UseRealTime();

void BM_GetStatusEcho(benchmark::State& state) {
  int client = BoundUdp();
  EchoServer echo;
  for (auto _ : state) {
    if (!RoundTrip(client, echo.Port())) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(client);
}
BENCHMARK(BM_GetStatusEcho)->UseRealTime();

// The middle value (mean of the two middle ones for an even count).
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Both in one run, alternating small batches so load on the machine hits both alike.
// The echo inside a Qt event loop runs alongside, so the event loop's own share shows.
// Reports round trips per second of each and their ratio (server / echo), and the CPU time
// each answering thread spent per reply: the totals, and the median over the batch pairs
// of the server / echo ratio, which a busy machine disturbs far less (the goal: at most 1.2).
void BM_GetStatusRatio(benchmark::State& state) {
  int serverClient = BoundUdp();
  int echoClient = BoundUdp();
  int loopClient = BoundUdp();
  ServerThread server(PortOf(serverClient));
  EchoServer echo;
  LoopEchoServer loopEcho;
  if (!server.Ok()) {
    state.SkipWithError("server did not start");
    return;
  }
  constexpr int kBatch = 200;
  Clock::duration serverTime{}, echoTime{};
  double serverCpu = 0, echoCpu = 0, loopCpu = 0;
  std::vector<double> pairRatios;
  int64_t rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    double c0 = CpuSeconds(server.CpuClock());
    for (int i = 0; i < kBatch; ++i) RoundTrip(serverClient, server.Port());
    double c1 = CpuSeconds(server.CpuClock());
    auto t1 = Clock::now();
    double e0 = CpuSeconds(echo.CpuClock());
    for (int i = 0; i < kBatch; ++i) RoundTrip(echoClient, echo.Port());
    double e1 = CpuSeconds(echo.CpuClock());
    auto t2 = Clock::now();
    serverTime += t1 - t0;
    echoTime += t2 - t1;
    serverCpu += c1 - c0;
    echoCpu += e1 - e0;
    if (e1 > e0) pairRatios.push_back((c1 - c0) / (e1 - e0));
    double l0 = CpuSeconds(loopEcho.CpuClock());
    for (int i = 0; i < kBatch; ++i) RoundTrip(loopClient, loopEcho.Port());
    loopCpu += CpuSeconds(loopEcho.CpuClock()) - l0;
    rounds += kBatch;
  }
  double s = std::chrono::duration<double>(serverTime).count();
  double e = std::chrono::duration<double>(echoTime).count();
  state.counters["server_per_s"] = s > 0 ? rounds / s : 0;
  state.counters["echo_per_s"] = e > 0 ? rounds / e : 0;
  state.counters["ratio"] = s > 0 && e > 0 ? (rounds / s) / (rounds / e) : 0;
  state.counters["server_cpu_us"] = rounds > 0 ? serverCpu * 1e6 / rounds : 0;
  state.counters["echo_cpu_us"] = rounds > 0 ? echoCpu * 1e6 / rounds : 0;
  state.counters["cpu_ratio"] = echoCpu > 0 ? serverCpu / echoCpu : 0;
  state.counters["cpu_ratio_median"] = Median(pairRatios);
  // The event loop's share: the same echo run from a Qt event loop, against the bare one.
  state.counters["loop_echo_cpu_us"] = rounds > 0 ? loopCpu * 1e6 / rounds : 0;
  state.counters["loop_echo_ratio"] = echoCpu > 0 ? loopCpu / echoCpu : 0;
  close(serverClient);
  close(echoClient);
  close(loopClient);
}
BENCHMARK(BM_GetStatusRatio)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// A signed MSG_GET_STATUS and its sealed answer; false when none came within a second or it
// does not open under the key.
bool SignedRoundTrip(int fd, uint16_t to, const trvx::DatagramKey& key) {
  static const uint8_t inner[4] = {3, 0, 3, 0};
  uint8_t payload[trvx::kMaxPayload];
  const size_t n = trvx::SealRequest(key, trvx::NewNonce(), inner, sizeof inner, payload);
  uint8_t request[trvx::kMaxFrame];
  const size_t length = trvx::BuildFrameInto(trvx::MSG_SIGNED, payload, n, request);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(to);
  if (sendto(fd, request, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) !=
      static_cast<ssize_t>(length)) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) return false;
  uint8_t buf[300];
  const ssize_t got = recv(fd, buf, sizeof buf, 0);
  return got > 0 && trvx::OpenSealedReply(buf, static_cast<size_t>(got), key.key).has_value();
}

// Signed against plain MSG_GET_STATUS on the same server core, in alternating batches: the
// CPU time of the answering thread per reply, and the median over the batch pairs of
// signed / plain (the goal: at most 1.5).
void BM_SignedGetStatusRatio(benchmark::State& state) {
  const trvx::DatagramKey key = trvx::NewDatagramKey("bench");
  int client = BoundUdp();
  ServerThread server(PortOf(client), 0, {key});
  if (!server.Ok()) {
    state.SkipWithError("server did not start");
    close(client);
    return;
  }
  constexpr int kBatch = 200;
  double plainCpu = 0, signedCpu = 0;
  std::vector<double> pairRatios;
  int64_t rounds = 0;
  for (auto _ : state) {
    const double c0 = CpuSeconds(server.CpuClock());
    for (int i = 0; i < kBatch; ++i) RoundTrip(client, server.Port());
    const double c1 = CpuSeconds(server.CpuClock());
    for (int i = 0; i < kBatch; ++i) {
      if (!SignedRoundTrip(client, server.Port(), key)) {
        state.SkipWithError("no signed reply");
        close(client);
        return;
      }
    }
    const double c2 = CpuSeconds(server.CpuClock());
    plainCpu += c1 - c0;
    signedCpu += c2 - c1;
    if (c1 > c0) pairRatios.push_back((c2 - c1) / (c1 - c0));
    rounds += kBatch;
  }
  state.counters["plain_cpu_us"] = rounds > 0 ? plainCpu * 1e6 / rounds : 0;
  state.counters["signed_cpu_us"] = rounds > 0 ? signedCpu * 1e6 / rounds : 0;
  state.counters["cpu_ratio"] = plainCpu > 0 ? signedCpu / plainCpu : 0;
  state.counters["cpu_ratio_median"] = Median(pairRatios);
  close(client);
}
BENCHMARK(BM_SignedGetStatusRatio)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
