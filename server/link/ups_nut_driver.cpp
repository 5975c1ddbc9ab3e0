#include "server/link/ups_nut_driver.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/off_thread.h"
#include "platform/registry_store.h"
#include "platform/serial_port_map.h"
#include "server/link/nut_accounts.h"
#include "platform/journal.h"

namespace trvx {

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t MsLeft(SteadyClock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? left : 0;
}

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0, type = 0, protocol = 0;
};
using Endpoints = std::vector<Endpoint>;

Endpoints EndpointsOf(const addrinfo* list) {
  Endpoints out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
    e.length = a->ai_addrlen;
    e.family = a->ai_family;
    e.type = a->ai_socktype;
    e.protocol = a->ai_protocol;
    out.push_back(e);
  }
  return out;
}

std::optional<Endpoints> LookUpNow(const std::string& host, const std::string& service, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
  Endpoints out = EndpointsOf(found);
  freeaddrinfo(found);
  return out;
}

// Host-name lookups that did not come back in time go on on their own threads; while this
// many do, a poll starts no other, so a dead name server cannot pile them up.
constexpr int kMaxLookupsInFlight = 2;
std::atomic<int> lookupsInFlight{0};

// The addresses of host:port. A numeric address is read at once; a name is looked up on a
// thread of its own, so a silent name server holds the poll no longer than its deadline
// and a posted command (a switch-off, a stop) not at all.
template <typename GiveUp>
std::optional<Endpoints> LookUp(const std::string& host, uint16_t port,
                                SteadyClock::time_point deadline, GiveUp giveUp) {
  const std::string service = std::to_string(port);
  if (auto numeric = LookUpNow(host, service, AI_NUMERICHOST)) return numeric;
  if (lookupsInFlight.fetch_add(1) >= kMaxLookupsInFlight) {
    --lookupsInFlight;
    return std::nullopt;
  }
  platform::OffThread<std::optional<Endpoints>> job([host, service] {
    auto found = LookUpNow(host, service, 0);
    --lookupsInFlight;
    return found;
  });
  if (!job.Started()) {
    --lookupsInFlight;
    return std::nullopt;
  }
  while (!giveUp() && MsLeft(deadline) > 0) {
    if (auto done = job.Take()) return *done;
    pollfd p{job.NotifyFd(), POLLIN, 0};
    poll(&p, job.NotifyFd() < 0 ? 0 : 1, static_cast<int>(std::min<int64_t>(MsLeft(deadline), 50)));
  }
  return job.Take().value_or(std::nullopt);
}

bool IsOk(const std::string& reply) { return reply == "OK" || reply.rfind("OK ", 0) == 0; }
bool IsRefusal(const std::string& reply) { return reply.rfind("ERR ", 0) == 0; }

}  // namespace

std::optional<nut::Target> NutTargetForPort(int32_t port, const std::string& registryPath) {
  if (port <= 0) return std::nullopt;
  platform::RegistryStore store(registryPath);
  std::string device = platform::SerialDeviceForPort(store, static_cast<uint32_t>(port));
  if (device.rfind(nut::kTargetPrefix, 0) != 0) return std::nullopt;
  return nut::ParseTarget(device);
}

CUPSNutDriver::CUPSNutDriver(CUPSShared& shared, const LinkOptions& options, nut::Target target)
    : CUPSDriver(shared, options), target_(std::move(target)) {}

CUPSNutDriver::~CUPSNutDriver() { Disconnect(); }

bool CUPSNutDriver::Open() {
  StartExchange();
  return Connect();
}

void CUPSNutDriver::StartExchange() {
  deadline_ = SteadyClock::now() + std::chrono::milliseconds(Timeout(kExchangeTimeoutMs));
}

void CUPSNutDriver::PauseBeforeRetry() {
  SteadyClock::time_point until =
      SteadyClock::now() + std::chrono::milliseconds(Timeout(kRetryPauseMs));
  // Asleep for the whole pause unless a command is posted.
  for (SteadyClock::time_point now;
       (now = SteadyClock::now()) < until && CommandWaiting() == kCmdNone;)
    shared_.wake.Wait(static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1));
}

void CUPSNutDriver::Close() { Disconnect(); }

bool CUPSNutDriver::Connect() {
  Disconnect();
  const auto found = LookUp(target_.host, target_.port, deadline_,
                            [this] { return CommandWaiting() != kCmdNone; });
  if (!found) return false;
  for (const Endpoint& a : *found) {
    if (fd_ >= 0) break;
    int fd = socket(a.family, a.type | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
    if (fd < 0) continue;
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length);
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        if (CommandWaiting() != kCmdNone) break;
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(MsLeft(deadline_), 50)));
        if (n > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
          break;
        }
        if (n < 0 && errno != EINTR) break;
        if (MsLeft(deadline_) == 0) break;
      }
    }
    if (rc == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
    } else {
      close(fd);
    }
  }
  return fd_ >= 0;
}

void CUPSNutDriver::Disconnect() {
  if (fd_ >= 0) {
    // A polite goodbye; the reply does not matter.
    static const char kLogout[] = "LOGOUT\n";
    (void)!send(fd_, kLogout, sizeof kLogout - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd_);
  }
  fd_ = -1;
  inbox_.clear();
  loggedIn_ = false;
}

void CUPSNutDriver::DropIfOutOfStep() {
  if (fd_ < 0) return;
  pollfd p{fd_, POLLIN, 0};
  // Every answer was read to its end, so anything waiting is a line nobody asked for (or the
  // server has hung up): the next answer read here could not be trusted to be ours.
  if (!inbox_.empty() || poll(&p, 1, 0) != 0) Disconnect();
}

bool CUPSNutDriver::SendLine(const std::string& line) {
  DropIfOutOfStep();
  if (fd_ < 0) return false;
  std::string out = line + "\n";
  size_t sent = 0;
  while (sent < out.size() && CommandWaiting() == kCmdNone) {
    ssize_t n = send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    if (MsLeft(deadline_) == 0) break;
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(std::min<int64_t>(MsLeft(deadline_), 50)));
  }
  if (sent == out.size()) return true;
  Disconnect();
  return false;
}

bool CUPSNutDriver::ReadLine(std::string& line) {
  for (;;) {
    size_t nl = inbox_.find('\n');
    if (nl != std::string::npos) {
      line = inbox_.substr(0, nl);
      inbox_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // A server that talks without end is not a UPS we can follow; one that is too slow
    // for the whole exchange is lost; a posted command (a switch-off, a stop) goes first.
    if (fd_ < 0 || inbox_.size() > nut::kMaxReplyLine || MsLeft(deadline_) == 0 ||
        CommandWaiting() != kCmdNone)
      break;
    pollfd p{fd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(MsLeft(deadline_), 50)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[2048];
    ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    inbox_.append(buf, static_cast<size_t>(got));
  }
  // Out of step with the server (or cut off): start afresh with the next poll.
  Disconnect();
  return false;
}

bool CUPSNutDriver::Request(const std::string& line, std::string& reply) {
  if (!SendLine(line) || !ReadLine(reply)) return false;
  if (IsOk(reply) || IsRefusal(reply)) return true;
  Disconnect();
  return false;
}

bool CUPSNutDriver::RequestList(const std::string& what,
                                std::vector<std::vector<std::string>>& rows) {
  rows.clear();
  std::string reply;
  if (!SendLine("LIST " + what) || !ReadLine(reply)) return false;
  if (IsRefusal(reply)) return false;  // the request was refused; still in step
  if (reply != "BEGIN LIST " + what) {
    Disconnect();
    return false;
  }
  // "VAR rack": every line of the list names its kind and the UPS asked about.
  const std::string end = "END LIST " + what;
  const size_t blank = what.find(' ');
  const std::string kind = what.substr(0, blank);
  for (size_t n = 0;; ++n) {
    if (n > nut::kMaxListLines || !ReadLine(reply)) {
      Disconnect();
      return false;
    }
    if (reply == end) return true;
    auto words = nut::ListRow(reply, kind, target_.ups);
    if (!words) {
      Disconnect();
      return false;
    }
    rows.push_back(std::move(*words));
  }
}

bool CUPSNutDriver::ReadAbilities() {
  // Read into copies: a list cut short (a posted switch-off goes first) leaves what the
  // last complete reading said, so that very switch-off still knows its commands.
  std::set<std::string> commands, writable;
  std::vector<std::vector<std::string>> rows;
  //   < [CMD rack shutdown.return]
  if (RequestList("CMD " + target_.ups, rows)) {
    for (const auto& r : rows) commands.insert(r[2]);
  } else if (fd_ < 0) {
    return false;
  }
  //   < [RW rack ups.delay.shutdown "20"]
  if (RequestList("RW " + target_.ups, rows)) {
    for (const auto& r : rows) writable.insert(r[2]);
  } else if (fd_ < 0) {
    return false;
  }
  commands_ = std::move(commands);
  writable_ = std::move(writable);
  return true;
}

bool CUPSNutDriver::ReadVariables(std::map<std::string, std::string>& vars) {
  std::vector<std::vector<std::string>> rows;
  //   < [VAR rack ups.status "OB LB"]
  if (!RequestList("VAR " + target_.ups, rows)) return false;
  vars.clear();
  for (const auto& r : rows)
    if (r.size() >= 4 && r[0] == "VAR" && r[1] == target_.ups) vars[r[2]] = r[3];
  return true;
}

bool CUPSNutDriver::Identify() {
  StartExchange();
  return IdentifyNow();
}

bool CUPSNutDriver::IdentifyNow() {
  DropIfOutOfStep();
  if (fd_ < 0 && !Connect()) return false;
  std::map<std::string, std::string> vars;
  if (!ReadAbilities() || !ReadVariables(vars)) return false;
  const bool canReturn = commands_.count("shutdown.return") != 0;
  const bool canStayOff = commands_.count("shutdown.stayoff") != 0;
  std::lock_guard<std::mutex> lock(shared_.mutex);
  UPSStatusRecord& r = shared_.record;
  nut::ApplyVariables(vars, r, true);
  r.bCanAutoRestart = canReturn ? 1 : 0;
  r.bCanSwitchOff = canReturn || canStayOff ? 1 : 0;
  return true;
}

bool CUPSNutDriver::Poll() {
  StartExchange();
  DropIfOutOfStep();
  if (fd_ < 0) {
    // The connection was lost: one attempt a second, and a UPS found again is identified
    // again, since it may be another one.
    if (!Connect() || !IdentifyNow()) return false;
  }
  std::map<std::string, std::string> vars;
  if (!ReadVariables(vars)) return false;
  UPSStatusRecord copy;
  {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    nut::ApplyVariables(vars, shared_.record, false);
    copy = shared_.record;
  }
  StoreStatus(copy.nStatus, copy.nBatteryLow);
  // A UPS whose driver has nothing to say (no status) does not count as answering.
  return copy.nStatus != kStatusUnknown;
}

bool CUPSNutDriver::SetAutoRestart(bool on) {
  return !on || commands_.count("shutdown.return") != 0;
}

bool CUPSNutDriver::SwitchOff(bool autoRestart) { return InstantSwitchOff(autoRestart, -1); }

bool CUPSNutDriver::SwitchOffAndRestart() {
  int32_t delay = CommandArgument();
  if (delay < 0) return false;
  return InstantSwitchOff(true, delay);
}

bool CUPSNutDriver::Login() {
  if (loggedIn_) return true;
  std::string why;
  auto accounts = nut::LoadAccounts(nut::AccountsPathFor(options_.registryPath), &why);
  if (!accounts) {
    if (!why.empty())
      platform::JournalF("TrvxS: the NUT accounts file is not used: %s\n", why.c_str());
    return false;
  }
  auto up = nut::FindUpstream(*accounts, target_.Text());
  if (!up) {
    platform::JournalF("TrvxS: no upstream account for the NUT UPS %s\n", target_.Text().c_str());
    return false;
  }
  std::string reply;
  if (!Request("USERNAME " + up->name, reply) || !IsOk(reply)) return false;
  if (!Request("PASSWORD " + up->password, reply) || !IsOk(reply)) return false;
  loggedIn_ = true;
  return true;
}

bool CUPSNutDriver::InstantSwitchOff(bool wantReturn, int32_t restartDelay) {
  const bool canReturn = commands_.count("shutdown.return") != 0;
  const bool canStayOff = commands_.count("shutdown.stayoff") != 0;
  if (!canReturn && !canStayOff) return false;  // the UPS cannot be switched off from here
  // The UPS goes off either way: a switch-off that protects the batteries matters more
  // than whether the UPS comes back by itself.
  const char* command = wantReturn ? (canReturn ? "shutdown.return" : "shutdown.stayoff")
                                   : (canStayOff ? "shutdown.stayoff" : "shutdown.return");
  StartExchange();
  DropIfOutOfStep();
  if (fd_ < 0 && !Connect()) return false;
  if (!Login()) return false;
  std::string reply;
  // Our other drivers give the operating system one minute; so does this one where the UPS
  // lets us set its delay. A refusal leaves the UPS's own delay.
  if (writable_.count("ups.delay.shutdown") != 0 &&
      !Request("SET VAR " + target_.ups + " ups.delay.shutdown \"60\"", reply))
    return false;
  if (restartDelay >= 0 && writable_.count("ups.delay.start") != 0 &&
      !Request(
          "SET VAR " + target_.ups + " ups.delay.start " + nut::Quote(std::to_string(restartDelay)),
          reply))
    return false;
  if (!Request("INSTCMD " + target_.ups + " " + command, reply)) return false;
  if (!IsOk(reply)) {
    platform::JournalF("TrvxS: the NUT server refused %s for %s: %s\n", command,
                 target_.Text().c_str(), reply.substr(0, 80).c_str());
    return false;
  }
  return true;
}

}  // namespace trvx
