/*
 * Runs the real server, client and tools as child processes inside a throwaway directory under
 * /tmp, and lets tests wait for and read what they did. Installation::Create must come first: it
 * makes the folders, starts the simulated UPS and writes the registry store and configuration,
 * which the programs then find through the variables built by Environment(). Each process is held
 * by a Child, whose output goes to files that are read back on demand. Waiting is mostly polling
 * through WaitFor, usually with a limit scaled by Deadline. Direct questions to the server need
 * the client port, so they are asked while no client holds it.
 */
#include "tests/e2e/e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/registry_store.h"

extern char** environ;

namespace trvx::e2e {

namespace fs = std::filesystem;

std::string TrvxSPath() { return TRVX_E2E_TRVXS; }
std::string TrvxCPath() { return TRVX_E2E_TRVXC; }
std::string MkClientCfgPath() { return TRVX_E2E_MKCLIENTCFG; }
std::string ConfigToolPath() { return TRVX_E2E_CONFIG; }
std::string StatusToolPath() { return TRVX_E2E_STATUS; }
std::string UdpPeerPath() { return TRVX_E2E_UDP_PEER; }
std::string BinDir() { return fs::path(TRVX_E2E_TRVXS).parent_path().string(); }

// Limits are written for a plain build. With TRVX_E2E_SANITIZED defined, 15 seconds become 60.
milliseconds Deadline(seconds base) {
#ifdef TRVX_E2E_SANITIZED
  return base * 4;
#else
  return base;
#endif
}

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the sleep that crosses the limit. The call can therefore overrun by about 100 ms
// plus the time the condition itself takes.
bool WaitFor(const std::function<bool()>& condition, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// Binds each port on the wildcard address without address reuse, so a holder on one local address
// is noticed too. An empty result means both were free at that moment; nothing keeps them reserved
// afterwards. A failing socket() also returns text, so a caller that tests for empty stops there
// as well.
std::string PortsInUse() {
  std::string busy;
  for (uint16_t port : {kServerPort, kClientPort}) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      busy += "UDP port " + std::to_string(port) + " is in use (" + std::strerror(errno) + "); ";
    }
    ::close(fd);
  }
  if (!busy.empty()) {
    busy += "a Tarvex server or client, the demo or another end-to-end test holds it; stop it";
  }
  return busy;
}

// Layout: type, payload length, payload, then the 16-bit sum of all bytes before it, low byte
// first. Type 3 with an empty payload gives 03 00 03 00. The length is one byte, so a payload may
// have at most 255 bytes; even then the sum, at most 257 * 255 = 65535, fits its two bytes.
Bytes Frame(uint8_t type, const Bytes& payload) {
  Bytes f{type, static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  for (uint8_t b : f) sum += b;
  f.push_back(static_cast<uint8_t>(sum & 0xFF));
  f.push_back(static_cast<uint8_t>((sum >> 8) & 0xFF));
  return f;
}

std::string Hex(const Bytes& bytes) {
  std::string s;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    if (!s.empty()) s += ' ';
    s += buf;
  }
  return s;
}

namespace {

// A file that doesn't exist reads as an empty string, the same as an empty file. ShutdownCalls
// relies on this when no shutdown was ever asked for.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closed before the stream is tested, so a failure to flush the last buffered bytes is reported
  // too. The chmod then sets the mode exactly, whatever the umask took away at creation.
  out.close();
  return out && ::chmod(path.c_str(), mode) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// --- Child -------------------------------------------------------------------------------

bool Child::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& directory, const std::string& outputPath,
                  const std::string& errorPath) {
  // A Child holds one process at a time: an earlier one is ended and reaped before its pid is
  // overwritten.
  Stop();
  outputPath_ = outputPath;
  errorPath_ = errorPath;
  // execve wants writable char pointers, so the strings are copied. The pointer arrays are built
  // before the fork because the child must not allocate memory.
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> cargs, cenv;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (auto& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);
  // Taken before the fork, so the child can compare it with its parent after prctl.
  const pid_t parent = ::getpid();
  // Tells a failed start from a good one. The write end closes by itself when execve succeeds, so
  // the parent reads end of file; if a step before or at execve fails, the child writes its errno
  // and the parent reads bytes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls here. A test process that dies, even killed by a time
    // limit, takes its programs with it, so no server is left holding the ports.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, its death signal will never come; a changed
    // parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    // Append mode keeps the earlier output when a program is started again with the same paths, so
    // after a server restart the file holds both runs.
    int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || (!directory.empty() && ::chdir(directory.c_str()) != 0)) {
      int e = errno;
      [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(cargs[0], cargs.data(), cenv.data());
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  // Blocks until execve has succeeded or the child has reported a failure. The parent's own write
  // end has to be closed by now, or end of file would never arrive.
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // Recorded even when the start failed, so that WaitExit below can reap the child that ended with
  // 127.
  pid_ = pid;
  ended_ = false;
  if (n > 0) {
    WaitExit(seconds(5));
    return false;
  }
  return true;
}

// A normal exit keeps its code, 0 to 255; death by a signal becomes the negative signal number, so
// SIGKILL gives -9.
void Child::Reap(int status) {
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  ended_ = true;
}

// More than a query: the call that finds the process ended also reaps it and stores its exit code.
// After that ended_ keeps waitpid from being called again on a pid the system may have given to
// another process.
bool Child::Running() {
  if (ended_ || pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) Reap(status);
  return !ended_;
}

// Also true at once for a Child that was never started, since Running() is false then.
bool Child::WaitExit(milliseconds limit) {
  return WaitFor([this] { return !Running(); }, limit);
}

// Asks with SIGTERM, then forces with SIGKILL once the grace time is over. The last waitpid may
// block because SIGKILL cannot be caught or ignored. Calling it on an ended or unstarted child
// does nothing, so a stored exit code survives.
void Child::Stop(milliseconds grace) {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (WaitExit(grace)) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) Reap(status);
}

std::string Child::Output() const { return outputPath_.empty() ? "" : ReadFile(outputPath_); }
std::string Child::Errors() const { return errorPath_.empty() ? "" : ReadFile(errorPath_); }

// --- Events log ---------------------------------------------------------------------------

std::vector<LogLine> ReadEventsLog(const std::string& path, bool* wellFormed, std::string* raw) {
  const std::string text = ReadFile(path);
  if (raw) *raw = text;
  // A line break is expected before the first entry, while the last entry may stand without one
  // after it. An empty log counts as well formed.
  bool ok = text.empty() || text.rfind("\r\n", 0) == 0;
  for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
    if (i == 0 || text[i - 1] != '\r') ok = false;
  }
  static const std::regex kLine(
      R"(^([0-9A-F]{8})([0-9])([0-9]{2})(.+) ([0-2][0-9]:[0-5][0-9]) - (.*?):  (.*)$)");
  std::vector<LogLine> lines;
  size_t pos = text.rfind("\r\n", 0) == 0 ? 2 : 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      // A line that doesn't match is left out of the result and only shows in wellFormed, so a
      // test that cares about every line has to check both.
      ok = false;
      continue;
    }
    LogLine l;
    l.id = m[1];
    l.state = std::stoi(m[2]);
    l.code = std::stoi(m[3]);
    l.date = m[4];
    l.time = m[5];
    l.name = m[6];
    l.param = m[7];
    lines.push_back(l);
  }
  if (wellFormed) *wellFormed = ok;
  return lines;
}

std::vector<int> Codes(const std::vector<LogLine>& lines) {
  std::vector<int> codes;
  for (const LogLine& l : lines) codes.push_back(l.code);
  return codes;
}

// Gives 90 for a line containing "shut down in: 90", and -1 when the key is missing or no number
// follows it.
int WarningSeconds(const std::string& line) {
  const std::string key = "shut down in: ";
  size_t at = line.find(key);
  if (at == std::string::npos) return -1;
  const char* start = line.c_str() + at + key.size();
  char* end = nullptr;
  long v = std::strtol(start, &end, 10);
  return end == start ? -1 : static_cast<int>(v);
}

StatusView ParseStatus(const Bytes& p) {
  StatusView v;
  // Too short a payload gives the default view, with no field filled in.
  if (p.size() < 27) return v;
  v.nBatteryLow = static_cast<int8_t>(p[0]);
  v.nStatus = static_cast<int8_t>(p[13]);
  // Four bytes, highest first, read as a signed number: 00 00 02 58 is 600 and FF FF FF FF is -1.
  // The bytes are widened to unsigned before shifting so that the top one cannot overflow an int.
  v.lSwitchOffCountdown = static_cast<int32_t>((uint32_t(p[17]) << 24) | (uint32_t(p[18]) << 16) |
                                               (uint32_t(p[19]) << 8) | uint32_t(p[20]));
  return v;
}

// --- Installation -------------------------------------------------------------------------

Installation::~Installation() {
  // The client ends before the server it asks, and the server before the UPS it watches. The
  // directory goes last, since the programs write into it until they end.
  client_.Stop();
  server_.Stop();
  ups_.Stop();
  const char* keep = std::getenv("TRVX_E2E_KEEP");
  if (!dir_.empty() && !(keep && *keep)) {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  } else if (!dir_.empty()) {
    std::fprintf(stderr, "(kept %s)\n", dir_.c_str());
  }
}

bool Installation::Create(const ClientSettings& client, std::string& error) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/trvx-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  // Set as soon as the directory exists, so the destructor removes it even if a later step fails.
  dir_ = tmpl;
  std::error_code ec;
  // "run" serves as XDG_RUNTIME_DIR, which has to be accessible to its owner alone, hence the mode
  // 0700 set on it next.
  for (const char* sub : {"server", "client", "run"}) fs::create_directory(dir_ + "/" + sub, ec);
  ::chmod((dir_ + "/run").c_str(), 0700);
  fs::copy_file(BinDir() + "/TrvxS__.en", dir_ + "/server/TrvxS__.en", ec);
  if (!ec) fs::copy_file(BinDir() + "/TrvxC__.en", dir_ + "/client/TrvxC__.en", ec);
  if (ec) {
    error = "copying the English modules from " + BinDir() + ": " + ec.message();
    return false;
  }

  // The shutdown the client asks for is written down, never carried out.
  const std::string record = dir_ + "/shutdown.log";
  // Each call appends one line with its arguments, which ShutdownCalls reads back. A forced
  // shutdown is recorded by the same script and shows by its --forced argument.
  if (!WriteFile(dir_ + "/record-shutdown", "#!/bin/sh\necho \"shutdown $*\" >>'" + record + "'\n",
                 0755)) {
    error = "cannot write the recording shutdown command";
    return false;
  }

  // A UPS whose one-minute switch-off delay takes two seconds.
  std::vector<std::string> upsArgs{"--protocol", client.protocol, "--time-factor", "30"};
  if (client.stableUpsPath) {
    upsArgs.push_back("--link");
    upsArgs.push_back(dir_ + "/ttyUPS");
  }
  // Has to run before the registry and the configuration are written, because they name the
  // terminal it opens.
  if (!ups_.Start(upsArgs, &error)) {
    error = "upsim: " + error;
    return false;
  }

  platform::RegistryStore registry(dir_ + "/registry");
  const std::string key = platform::kProductKey;
  // The chain stops at the first write that fails. COM5 is the name behind port 5 in TrvxS.cfg
  // below, so the two must change together; with viaConfigTool the mapping is left to trvx-config.
  bool ok = registry.SetString(key, "sUpsServerPath", dir_ + "/server") &&
            registry.SetString(key, "sUpsClientPath", dir_ + "/client") &&
            registry.SetNumber(key, "dwServerLanguage", 1) &&
            registry.SetNumber(key, "dwClientLanguage", client.language == 0 ? 0 : 1) &&
            registry.SetNumber(key, "dwWaitOnStartService", 0) &&
            registry.SetString(key, "sShutdownCommand", dir_ + "/record-shutdown") &&
            registry.SetString(key, "sForcedShutdownCommand", dir_ + "/record-shutdown --forced") &&
            (client.viaConfigTool ||
             registry.SetString(platform::kSerialCommKey, ups_.PtyPath(), "COM5"));
  if (!ok) {
    error = "cannot write the registry store " + registry.Path();
    return false;
  }

  if (client.viaConfigTool) return ConfigureWithTool(client, error);

  // TrvxS.cfg: language 1 (English), port 5, the location (a counted text).
  const std::string& location = client.location;
  // The length 8 is needed: without it the string would end at the first zero byte, after \x01.
  std::string cfg("\x01\x00\x00\x00\x05\x00\x00\x00", 8);
  // One length byte, then the text: "Server room" is stored as 0x0B and 11 bytes. This holds for
  // locations of up to 255 bytes.
  cfg += static_cast<char>(location.size());
  cfg += location;
  if (!WriteFile(dir_ + "/server/TrvxS.cfg", cfg)) {
    error = "cannot write TrvxS.cfg";
    return false;
  }

  // The shutdown delay is passed on here as it stands, while ConfigureWithTool divides it by 60
  // first.
  std::vector<std::string> argv{MkClientCfgPath(),
                                "--folder",
                                dir_ + "/client",
                                "--language",
                                client.language == 0 ? "0" : "1",
                                "--ups",
                                client.ups,
                                "--first-warn",
                                std::to_string(client.firstWarn),
                                "--warn-period",
                                std::to_string(client.warnPeriod),
                                "--shutdown-delay",
                                std::to_string(client.shutdownDelay)};
  if (client.switchOff) argv.push_back("--switch-off");
  if (client.autoStart) argv.push_back("--auto-start");
  Child tool;
  if (!tool.Start(argv, Environment(), dir_, dir_ + "/mkclientcfg.out",
                  dir_ + "/mkclientcfg.err") ||
      !tool.WaitExit(Deadline(seconds(30))) || tool.ExitCode() != 0) {
    error = "trvx-mkclientcfg failed: " + tool.Errors();
    return false;
  }
  return true;
}

bool Installation::ConfigureWithTool(const ClientSettings& client, std::string& error) {
  const std::string ups = client.ups;
  // The order matters: the last step sets an event of the UPS that the step before it added. No
  // server or client runs yet, so the tool works on the files alone.
  const std::vector<std::vector<std::string>> steps = {
      {"server", "set", "port=" + ups_.PtyPath(), "location=" + client.location, "language=en"},
      {"client", "set", "language=en"},
      {"client", "ups", "add", ups},
      {"client", "event", "set", "mains-failure", "--ups", ups,
       "first-warn=" + std::to_string(client.firstWarn),
       "warn-period=" + std::to_string(client.warnPeriod),
       "shutdown-delay=" + std::to_string(client.shutdownDelay / 60),
       std::string("switch-off=") + (client.switchOff ? "on" : "off"),
       std::string("auto-start=") + (client.autoStart ? "on" : "off")},
  };
  for (const auto& step : steps) {
    std::vector<std::string> argv{ConfigToolPath()};
    argv.insert(argv.end(), step.begin(), step.end());
    std::string out;
    if (RunTool(argv, &out) != 0) {
      error = "trvx-config " + step[0] + " " + step[1] + " failed: " + out;
      return false;
    }
  }
  return true;
}

// Returns -1, with *out untouched, when the tool can't be started or doesn't end in time.
// Otherwise *out gets all of its standard output followed by all of its error output, not
// interleaved as written.
int Installation::RunTool(const std::vector<std::string>& argv, std::string* out) {
  // Each run gets its own file names, since output files are opened for appending and a reused
  // name would bring back older text. Being atomic, the counter also serves calls from several
  // threads.
  static std::atomic<int> n{0};
  const std::string base = dir_ + "/tool" + std::to_string(++n);
  Child tool;
  if (!tool.Start(argv, Environment(), dir_, base + ".out", base + ".err") ||
      !tool.WaitExit(Deadline(seconds(60)))) {
    return -1;
  }
  if (out != nullptr) *out = tool.Output() + tool.Errors();
  return tool.ExitCode();
}

// Starts every tool before waiting for the first, so that they really overlap. codes[i] and
// outs[i] belong to argvs[i]; a tool that didn't start or finish keeps -1 and an empty text.
std::vector<int> Installation::RunTools(const std::vector<std::vector<std::string>>& argvs,
                                        std::vector<std::string>* outs) {
  static int n = 0;
  std::vector<std::unique_ptr<Child>> tools;
  std::vector<int> codes(argvs.size(), -1);
  for (const auto& argv : argvs) {
    const std::string base = dir_ + "/tools" + std::to_string(++n);
    tools.push_back(std::make_unique<Child>());
    if (!tools.back()->Start(argv, Environment(), dir_, base + ".out", base + ".err")) {
      // The empty slot stays in the list, so the indices still match those of argvs.
      tools.back().reset();
    }
  }
  if (outs != nullptr) outs->assign(argvs.size(), std::string());
  for (size_t i = 0; i < tools.size(); ++i) {
    if (tools[i] == nullptr || !tools[i]->WaitExit(Deadline(seconds(120)))) continue;
    codes[i] = tools[i]->ExitCode();
    if (outs != nullptr) (*outs)[i] = tools[i]->Output() + tools[i]->Errors();
  }
  return codes;
}

namespace {

// The first candidate that can be executed. Full paths are needed because Child::Start uses
// execve, which doesn't search PATH.
std::string Tool(std::initializer_list<const char*> candidates) {
  for (const char* p : candidates) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// The link's text identifies the namespace, so equal texts mean the same network. readlink adds no
// terminating zero, hence the explicit length. Empty when the process is gone.
std::string NetNamespaceOf(const std::string& pid) {
  char target[256];
  const std::string link = "/proc/" + pid + "/ns/net";
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Returns an empty string on success, otherwise the reason. The namespace is held open by a
// sleeping process, so nsPath_ is good only while holder_ runs, at most an hour.
std::string PrivateNetwork::Create(const std::string& dir) {
  if (::geteuid() != 0) return "needs root to create a network namespace";
  const std::string unshare = Tool({"/usr/bin/unshare", "/bin/unshare"});
  const std::string sleep = Tool({"/usr/bin/sleep", "/bin/sleep"});
  const std::string ip = Tool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
  nsenter_ = Tool({"/usr/bin/nsenter", "/bin/nsenter"});
  if (unshare.empty() || sleep.empty() || ip.empty() || nsenter_.empty()) {
    return "needs unshare, nsenter (util-linux) and ip (iproute2)";
  }
  // unshare replaces itself with sleep without forking, so the pid of holder_ is that of the
  // process inside the new namespace.
  if (!holder_.Start({unshare, "--net", "--", sleep, "3600"}, {}, "/", dir + "/netns.out",
                     dir + "/netns.err")) {
    return "cannot start unshare";
  }
  const std::string pid = std::to_string(holder_.Pid());
  const std::string ours = NetNamespaceOf("self");
  // Start returns once unshare is executing, which is before it has left our namespace. Until the
  // link differs from our own, nsPath_ would lead back to the machine's network.
  if (!WaitFor(
          [&] {
            const std::string ns = NetNamespaceOf(pid);
            return !ns.empty() && ns != ours;
          },
          Deadline(seconds(10)))) {
    return "unshare made no network namespace: " + holder_.Errors();
  }
  nsPath_ = "/proc/" + pid + "/ns/net";
  Child up;
  if (!up.Start({nsenter_, "--net=" + nsPath_, "--", ip, "link", "set", "lo", "up"}, {}, "/",
                dir + "/lo.out", dir + "/lo.err") ||
      !up.WaitExit(Deadline(seconds(20))) || up.ExitCode() != 0) {
    return "cannot bring the namespace's loopback up: " + up.Errors();
  }
  return {};
}

std::vector<std::string> Installation::Environment() const {
  // Dropped from the inherited environment. Some get a value of the installation's own below;
  // others, such as DISPLAY and NOTIFY_SOCKET, stay unset. LC_ALL has to go because it would
  // override LANG.
  static const char* const kOurs[] = {"TRVX_REGISTRY=",
                                      "TRVX_HEADLESS=",
                                      "QT_QPA_PLATFORM=",
                                      "XDG_RUNTIME_DIR=",
                                      "NOTIFY_SOCKET=",
                                      "LANG=",
                                      "LC_ALL=",
                                      "DISPLAY=",
                                      "WAYLAND_DISPLAY=",
                                      "TRVX_RUNTIME_DIR=",
                                      "TRVX_STATUS_SOCKET=",
                                      "TRVX_SESSION_SOCKET="};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    bool replaced = false;
    // The prefixes include the equals sign, so "LANG=" doesn't take LANGUAGE with it.
    for (const char* prefix : kOurs) replaced = replaced || var.rfind(prefix, 0) == 0;
    for (const auto& [name, value] : variables_)
      replaced = replaced || var.rfind(name + "=", 0) == 0;
    if (!replaced) env.push_back(var);
  }
  for (const auto& [name, value] : variables_) env.push_back(name + "=" + value);
  env.push_back("TRVX_REGISTRY=" + dir_ + "/registry");
  env.push_back("TRVX_HEADLESS=1");
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("XDG_RUNTIME_DIR=" + dir_ + "/run");
  env.push_back("TRVX_RUNTIME_DIR=" + dir_ + "/run");
  // The client's snapshot socket stays inside the installation, never the machine's.
  env.push_back("TRVX_STATUS_SOCKET=" + dir_ + "/run/tarvex/trvxc.sock");
  env.push_back("TRVX_SESSION_SOCKET=" + dir_ + "/run/tarvex/trvxc.session");
  env.push_back("LANG=C.UTF-8");
  return env;
}

// Reaches only programs started afterwards, because the environment is built anew at each start.
void Installation::SetVariable(const std::string& name, const std::string& value) {
  variables_[name] = value;
}

// The prefix is a command that wraps the server, and its first word must be a full path. server_
// then holds the pid of that command, so signals reach the server only if the wrapper replaces
// itself with it.
bool Installation::StartServer(const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.push_back(TrvxSPath());
  // Started from "/": the server must find its folder through the registry.
  return server_.Start(argv, Environment(), "/", dir_ + "/server.out", dir_ + "/server.err");
}

bool Installation::StartClient(const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.push_back(TrvxCPath());
  argv.push_back("-foreground");
  return client_.Start(argv, Environment(), "/", dir_ + "/client.out", dir_ + "/client.err");
}

namespace {

// A socket on the client port, for talking to the server as a client on this computer does.
class ClientPortSocket {
 public:
  // The bind fails while a client runs, as it holds this port. Ok() is false then, and the
  // functions using this socket return empty bytes.
  ClientPortSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(kClientPort);
    self.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ClientPortSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  void Send(const Bytes& frame) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kServerPort);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&server),
             sizeof server);
  }
  // The next datagram of `type` within `ms`; empty when none.
  Bytes Receive(uint8_t type, int ms) {
    // The end is fixed once, so datagrams of other types are dropped without prolonging the wait.
    // An interrupted poll also comes back here and waits only for what is left.
    const auto end = std::chrono::steady_clock::now() + milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      // Larger than the longest possible frame: 2 + 255 + 2 = 259 bytes.
      uint8_t buf[300];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0 && buf[0] == type) return Bytes(buf, buf + n);
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

Bytes Installation::WaitForServerStatus(milliseconds limit) {
  ClientPortSocket socket;
  if (!socket.Ok()) return {};
  Bytes payload;
  WaitFor(
      [&] {
        // Asked again on every round, so a request sent before the server was listening costs only
        // one 400 ms wait.
        socket.Send(Frame(3));
        const Bytes reply = socket.Receive(0x83, 400);
        // Type, length, 27 payload bytes and a two-byte sum make 31; the payload is bytes 2 to 28.
        // A reply of another size leads to a new request.
        if (reply.size() != 31 || reply[1] != 27) return false;
        payload.assign(reply.begin() + 2, reply.begin() + 29);
        return true;
      },
      limit);
  return payload;
}

// Sends the request once, unlike WaitForServerStatus. No free client port and no answer in time
// both give an empty result.
Bytes Installation::AskServer(const Bytes& request, uint8_t replyType, milliseconds limit) {
  ClientPortSocket socket;
  if (!socket.Ok()) return {};
  socket.Send(request);
  return socket.Receive(replyType, static_cast<int>(limit.count()));
}

// Counts over the whole log, not from the moment of the call. To wait for a second "Mains failure"
// a test must ask for a count of 2, or the first one satisfies it at once.
bool Installation::WaitForEvent(int code, size_t count, milliseconds limit) const {
  return WaitFor(
      [&] {
        size_t n = 0;
        for (const LogLine& l : Events()) n += l.code == code ? 1 : 0;
        return n >= count;
      },
      limit);
}

std::vector<std::string> Installation::ShutdownCalls() const {
  return Lines(ReadFile(dir_ + "/shutdown.log"));
}

std::vector<std::string> Installation::ClientWarnings(const std::string& text) const {
  std::vector<std::string> found;
  // The error file is appended to, so this covers every start of the client in this installation.
  for (const std::string& line : Lines(client_.Errors())) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::string Installation::Transcript() {
  if (dir_.empty()) return {};
  std::string events;
  ReadEventsLog(ClientLogPath(), nullptr, &events);
  // Carriage returns are shown as bars, so the line ends can be seen and don't disturb the
  // terminal.
  for (char& c : events) c = c == '\r' ? '|' : c;
  // Of the simulator's log only the last 3000 bytes are printed; the other texts are given whole.
  return "\n--- upsim log (tail) ---\n" +
         ups_.Log().substr(ups_.Log().size() > 3000 ? ups_.Log().size() - 3000 : 0) +
         "\n--- TrvxS stderr ---\n" + server_.Errors() + "\n--- TrvxS stdout ---\n" +
         server_.Output() + "\n--- TrvxC stderr ---\n" + client_.Errors() +
         "\n--- TrvxC stdout ---\n" + client_.Output() + "\n--- TrvxC.log ---\n" + events +
         "\n--- shutdown.log ---\n" + ReadFile(dir_ + "/shutdown.log");
}

std::vector<std::string> Installation::DesktopEnvironment(const std::string& stateFile) const {
  std::vector<std::string> env = Environment();
  // Must match the entry Environment() adds character for character, or the client stays headless.
  // The other settings, the private sockets among them, are kept.
  std::erase(env, std::string("TRVX_HEADLESS=1"));
  env.push_back("TRVX_FRONTEND_STATE=" + stateFile);
  return env;
}

}  // namespace trvx::e2e
