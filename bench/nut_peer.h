#pragma once

// NUT's own programs as the anchors of the server benchmarks: dummy-ups and upsd (and, for
// the client's figures, upsmon) from a temporary folder on a free loopback port, as this
// user, never from /etc/nut. Ended by their own process ids when the object goes.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace trvx::bench {

inline constexpr const char kNutBin[] = "/lib/nut";

// The processes whose parent is `pid` (upsmon runs as a privileged parent and a child that
// talks to upsd).
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
      if (p <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(p) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 4 >= stat.size()) continue;
      if (std::atol(stat.c_str() + close + 4) == pid) children.push_back(p);
    }
    closedir(d);
  }
  return children;
}

inline uint16_t FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A NUT client on a blocking socket: one request, then lines until the answer is complete.
class NutClient {
 public:
  bool Connect(uint16_t port, int attempts = 50) {
    for (int i = 0; i < attempts; ++i) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
      }
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  ~NutClient() {
    if (fd_ >= 0) close(fd_);
  }
  // Sends `request` and reads until a line equal to `last` (or, when empty, one line).
  // The number of lines of the answer; 0 when the server went away or took over 2 s.
  int Ask(const std::string& request, const std::string& last) {
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return 0;
    int lines = 0;
    for (;;) {
      size_t nl;
      while ((nl = inbox_.find('\n')) != std::string::npos) {
        ++lines;
        first_ = lines == 1 ? inbox_.substr(0, nl) : first_;
        const bool done = last.empty() || inbox_.compare(0, nl, last) == 0;
        inbox_.erase(0, nl + 1);
        if (done) return lines;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) return 0;
      char buf[8192];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      inbox_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& FirstLine() const { return first_; }

 private:
  int fd_ = -1;
  std::string inbox_, first_;
};

class NutPeer {
 public:
  // `cpus`, when not empty, pins every program started (taskset's list form, "13" or "12-14").
  explicit NutPeer(const std::string& cpus = {}) : port_(FreeTcpPort()), cpus_(cpus) {
    if (access((std::string(kNutBin) + "/upsd").c_str(), X_OK) != 0) return;
    const std::string d = dir_.path().toStdString();
    chmod(d.c_str(), 0700);
    const passwd* me = getpwuid(getuid());
    user_ = me != nullptr ? me->pw_name : "root";
    Write(d + "/dummy.dev",
          "ups.status: OL\ninput.voltage: 229.5\noutput.voltage: 230.1\nbattery.charge: 100\n"
          "battery.voltage: 27.3\nups.load: 20\nups.mfr: Dummy\nups.model: Bench 1500\n"
          "ups.firmware: 1.2\nups.realpower: 300\n");
    Write(d + "/ups.conf", "[bench]\n  driver = dummy-ups\n  port = " + d +
                               "/dummy.dev\n  pollinterval = 1\n  desc = \"Bench UPS\"\n");
    Write(d + "/upsd.conf", "LISTEN 127.0.0.1 " + std::to_string(port_) + "\nMAXAGE 60\n");
    Write(d + "/upsd.users", "[bench]\n  password = bench\n  upsmon secondary\n");
    driver_ = Spawn("dummy-ups", {"-a", "bench", "-F", "-u", user_});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    upsd_ = Spawn("upsd", {"-F", "-u", user_});
    if (upsd_ > 0) clock_getcpuclockid(upsd_, &cpuClock_);
  }
  ~NutPeer() {
    // upsmon's own child first, so that none outlives the benchmark.
    if (upsmon_ > 0) {
      for (pid_t child : ChildrenOf(upsmon_)) kill(child, SIGTERM);
    }
    for (pid_t p : {upsmon_, upsd_, driver_}) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }
  NutPeer(const NutPeer&) = delete;
  NutPeer& operator=(const NutPeer&) = delete;

  // upsmon watching the UPS as a secondary, every `pollSeconds`; its shutdown does nothing.
  bool StartMonitor(int pollSeconds) {
    if (upsd_ <= 0) return false;
    const std::string d = dir_.path().toStdString();
    const std::string every = std::to_string(pollSeconds);
    Write(d + "/upsmon.conf", "MONITOR bench@127.0.0.1:" + std::to_string(port_) +
                                  " 1 bench bench secondary\nMINSUPPLIES 1\n"
                                  "SHUTDOWNCMD \"/bin/true\"\nPOLLFREQ " +
                                  every + "\nPOLLFREQALERT " + every + "\nPOWERDOWNFLAG " + d +
                                  "/killpower\n");
    // upsmon keeps its pid file in the machine's /run/nut, where a running upsmon (of a test,
    // or the machine's) would make this one give up: a folder of its own is mounted over it,
    // seen by this upsmon alone.
    upsmon_ = Spawn("upsmon", {"-F", "-u", user_}, /*ownRunFolder=*/true);
    return upsmon_ > 0;
  }

  bool Running() const { return upsd_ > 0 && kill(upsd_, 0) == 0; }
  uint16_t Port() const { return port_; }
  clockid_t CpuClock() const { return cpuClock_; }
  pid_t Driver() const { return driver_; }
  pid_t Upsd() const { return upsd_; }
  pid_t Upsmon() const { return upsmon_; }

 private:
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
  }
  pid_t Spawn(const std::string& program, std::vector<std::string> args,
              bool ownRunFolder = false) {
    const std::string path = std::string(kNutBin) + "/" + program;
    const std::string conf = dir_.path().toStdString();
    pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("NUT_CONFPATH", conf.c_str(), 1);
    setenv("NUT_STATEPATH", conf.c_str(), 1);
    const std::string name = program.substr(program.rfind('/') + 1);
    const std::string log = conf + "/" + name + ".log";
    if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
    std::vector<std::string> all;
    if (!cpus_.empty()) all = {"/usr/bin/taskset", "-c", cpus_};
    all.push_back(path);
    all.insert(all.end(), args.begin(), args.end());
    if (ownRunFolder && access("/run/nut", F_OK) == 0) {
      std::string line = "mount -t tmpfs -o mode=0755 tmpfs /run/nut && exec";
      for (const std::string& a : all) line += " '" + a + "'";
      all = {
          "/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", line};
    }
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }

  QTemporaryDir dir_;
  uint16_t port_;
  std::string cpus_;
  std::string user_;
  pid_t driver_ = -1, upsd_ = -1, upsmon_ = -1;
  clockid_t cpuClock_{};
};

}  // namespace trvx::bench
