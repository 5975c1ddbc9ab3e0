#include "platform/service_manager.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_util.h"
#include "platform/process.h"

namespace trvx::platform {

namespace {

// Comment lines that carry the service's own data: systemd refuses unknown keys but skips
// comments, and the names must come back byte for byte (service names compare exactly).
constexpr const char* kNameTag = "# Tarvex-Service-Name: ";
constexpr const char* kDisplayTag = "# Tarvex-Display-Name: ";
constexpr const char* kProgramTag = "# Tarvex-Program: ";

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

std::string UnitDir() { return EnvOr("TRVX_UNIT_DIR", "/etc/systemd/system"); }
std::string Systemctl() { return EnvOr("TRVX_SYSTEMCTL", "systemctl"); }

bool HasControlBytes(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool SameAscii(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Code page 1250 to UTF-8 for the unit's Description, which systemd shows as UTF-8.
const char16_t kCp1250High[128] = {
    0x20AC, 0,      0x201A, 0,      0x201E, 0x2026, 0x2020, 0x2021, 0,      0x2030, 0x0160, 0x2039,
    0x015A, 0x0164, 0x017D, 0x0179, 0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0,      0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141,
    0x00A4, 0x0104, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB,
    0x013D, 0x02DD, 0x013E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3,
    0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB,
    0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9};

std::string DescriptionText(const std::string& displayName) {
  std::string out;
  for (unsigned char c : displayName) {
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == '%') {
      out += "%%";  // systemd specifier
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char16_t u = kCp1250High[c - 0x80];
      if (u == 0) {
        out += '?';
      } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
      }
    }
  }
  return out;
}

// systemd refuses program paths holding quotes or backslashes, whatever the quoting.
bool ProgramPathUsable(const std::string& path) {
  return path.find_first_of("\"'\\") == std::string::npos && !HasControlBytes(path);
}

// The program for ExecStart=: quoted, so blanks stay inside the path, "%" doubled against
// specifier expansion, bytes outside ASCII as "\xHH" escapes. "$" needs nothing: systemd
// expands variables only in the arguments, and there are none.
std::string ExecWord(const std::string& path) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : path) {
    if (c == '%') {
      out += "%%";
    } else if (c >= 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t more = 0;
    if (c >= 0x80) {
      if ((c & 0xE0) == 0xC0) {
        more = 1;
      } else if ((c & 0xF0) == 0xE0) {
        more = 2;
      } else if ((c & 0xF8) == 0xF0) {
        more = 3;
      } else {
        return false;
      }
    }
    if (i + more >= s.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

std::string PercentEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// What a unit runs decides the sandbox it gets: the programs' names begin with the
// program they are builds of.
enum class Role { kOther, kUpsServer, kUpsClient };

Role RoleOf(const std::string& program) {
  const size_t slash = program.find_last_of('/');
  const std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
  if (base.rfind("TrvxS", 0) == 0) return Role::kUpsServer;
  if (base.rfind("TrvxC", 0) == 0) return Role::kUpsClient;
  return Role::kOther;
}

// The services the server starter installs, whichever build it chose.
constexpr const char* kServerServices[] = {"Tarvex Server 3.0 NT", "Tarvex Server 3.0 XP"};

// The server runs as root and parses what the network and the serial line send; it needs
// its folder (configuration, TurnOff.flg), the registry store, /run/tarvex (the shared block,
// its "/exit" endpoint), the serial devices, and IPv4, Unix and netlink sockets. Nothing
// else.
std::string ServerSandbox(const std::string& folder) {
  std::string t;
  t += "NoNewPrivileges=yes\n";
  t += "ProtectSystem=strict\n";
  t += "ReadWritePaths=" + ExecWord(folder) + " -/etc/tarvex\n";
  t += "RuntimeDirectory=tarvex\n";
  t += "RuntimeDirectoryMode=0750\n";
  // The client's sockets share the folder: it stays when the server stops.
  t += "RuntimeDirectoryPreserve=yes\n";
  // An installation under a home folder stays reachable, read-only but for its own folder.
  const bool underHome = folder.rfind("/home/", 0) == 0 || folder.rfind("/root/", 0) == 0 ||
                         folder.rfind("/run/user/", 0) == 0 || folder == "/home" ||
                         folder == "/root";
  t += underHome ? "ProtectHome=read-only\n" : "ProtectHome=yes\n";
  t += "PrivateTmp=yes\n";
  t += "DevicePolicy=closed\n";
  for (const char* device : {"char-ttyS", "char-ttyUSB", "char-ttyACM", "char-pts", "/dev/ptmx"})
    t += std::string("DeviceAllow=") + device + " rw\n";
  t += "ProtectKernelTunables=yes\n";
  t += "ProtectKernelModules=yes\n";
  t += "ProtectKernelLogs=yes\n";
  t += "ProtectControlGroups=yes\n";
  t += "ProtectClock=yes\n";
  t += "ProtectHostname=yes\n";
  t += "ProtectProc=invisible\n";
  t += "RestrictAddressFamilies=AF_UNIX AF_INET AF_NETLINK\n";
  t += "RestrictNamespaces=yes\n";
  t += "RestrictRealtime=yes\n";
  t += "RestrictSUIDSGID=yes\n";
  t += "LockPersonality=yes\n";
  t += "MemoryDenyWriteExecute=yes\n";
  t += "SystemCallArchitectures=native\n";
  t += "SystemCallFilter=@system-service\n";
  t += "SystemCallFilter=~@privileged @resources @mount @obsolete @debug @cpu-emulation\n";
  t += "SystemCallErrorNumber=EPERM\n";
  // Root's own files and devices need no capability; keeping a file's owner on a rewrite
  // does (chown), and so do root files an administrator gave other modes.
  t += "CapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_CHOWN CAP_FOWNER\n";
  t += "UMask=0022\n";
  return t;
}

std::string UnitText(const ServiceInfo& info, const std::string& program) {
  std::string t;
  t += kNameTag + info.name + "\n";
  t += kDisplayTag + info.displayName + "\n";
  t += kProgramTag + program + "\n";
  t += "[Unit]\n";
  t += "Description=" + DescriptionText(info.displayName) + "\n";
  // The client learns this computer's addresses once, at start: they must exist by then.
  t += "Wants=network-online.target\n";
  t += "After=network-online.target\n";
  // A program that keeps crashing is given up after five starts in ten minutes.
  t += "StartLimitIntervalSec=600\n";
  t += "StartLimitBurst=5\n";
  if (RoleOf(program) == Role::kUpsClient) {
    // With both on one computer the server is up first, so the client's first switch-off
    // request finds it; ordering only, a client without a server starts all the same.
    t += "After=";
    for (const char* server : kServerServices)
      t += (server == kServerServices[0] ? "" : " ") + UnitNameFor(server);
    t += "\n";
  }
  t += "\n[Service]\n";
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + ExecWord(program) + "\n";
  // WorkingDirectory= takes no quoting or escapes: a folder systemd cannot read as written
  // is left out, and the client moves to its installation folder itself at start.
  std::string folder = FolderOf(program);
  if (ValidUtf8(folder) && folder.back() != ' ' && folder.back() != '\t')
    t += "WorkingDirectory=" + PercentEscaped(folder) + "\n";
  // Programs the client starts for an event (for instance on "Program shutdown") are on
  // their own and must outlive it; a stop ends the main process only. The server starts
  // none, so the same holds for every unit of the suite.
  t += "KillMode=process\n";
  // One fault must not leave the computer unprotected until someone notices; a clean stop
  // (service stop, the client's own shutdown sequence) is not restarted.
  t += "Restart=on-failure\n";
  t += "RestartSec=5\n";
  switch (RoleOf(program)) {
    case Role::kUpsServer:
      t += ServerSandbox(folder);
      break;
    case Role::kUpsClient:
      // The client shuts the computer down and starts the programs of the "Run" action as
      // root, so it keeps the rights those need; but a monitor killed under memory pressure
      // protects nothing.
      t += "OOMScoreAdjust=-900\n";
      break;
    case Role::kOther:
      break;
  }
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

// The suite's data from a unit file's tag comments; nullopt for a unit that is not ours.
std::optional<ServiceInfo> ParseUnit(const std::string& text) {
  ServiceInfo info;
  bool named = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    auto take = [&](const char* tag, std::string& into) {
      size_t n = std::strlen(tag);
      if (line.compare(0, n, tag) != 0) return false;
      into = line.substr(n);
      return true;
    };
    if (take(kNameTag, info.name)) {
      named = true;
    } else if (!take(kDisplayTag, info.displayName)) {
      take(kProgramTag, info.programPath);
    }
  }
  if (!named) return std::nullopt;
  return info;
}

std::optional<ServiceState> MapState(const std::string& active) {
  if (active == "active" || active == "reloading" || active == "refreshing")
    return ServiceState::Running;
  if (active == "activating") return ServiceState::StartPending;
  if (active == "deactivating") return ServiceState::StopPending;
  if (active == "inactive" || active == "failed" || active == "maintenance")
    return ServiceState::Stopped;
  return std::nullopt;
}

class SystemdServiceManager final : public ServiceManager {
 public:
  bool Available() override {
    std::string out;
    if (RunProcess(Systemctl(), {"--version"}, &out) != 0) return false;
    struct stat st {};
    bool systemdRunning = ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
    if (!systemdRunning && !std::getenv("TRVX_SYSTEMCTL")) return false;
    // Installing needs the right to write units, as the original manager needs full access.
    std::string dir = UnitDir();
    if (::access(dir.c_str(), W_OK) == 0) return true;
    return errno == ENOENT && ::access(FolderOf(dir).c_str(), W_OK) == 0;
  }

  Result Create(const ServiceInfo& info) override {
    std::string unit = UnitNameFor(info.name);
    if (unit.empty() || info.programPath.empty() || HasControlBytes(info.name) ||
        HasControlBytes(info.displayName)) {
      return Result::Failed;
    }
    if (!ProgramPathUsable(info.programPath)) {
      std::fprintf(stderr,
                   "systemd cannot start a program whose path holds quotes, backslashes "
                   "or control characters: %s\n",
                   info.programPath.c_str());
      return Result::Failed;
    }
    std::string path = UnitDir() + "/" + unit;
    if (FileExists(path)) return Result::AlreadyExists;
    ::mkdir(UnitDir().c_str(), 0755);
    if (!WriteFileAtomic(path, UnitText(info, AbsolutePath(info.programPath)), 0644))
      return Result::Failed;
    if (!Run({"daemon-reload"}) || !Run({"enable", unit})) {
      // Leave nothing half-installed, so that a retry starts from scratch.
      RemoveFile(path);
      Run({"daemon-reload"});
      return Result::Failed;
    }
    return Result::Ok;
  }

  Result Delete(const std::string& name) override {
    auto unit = FindUnit(name);
    if (!unit) return Result::NotFound;
    if (!Run({"disable", *unit})) return Result::Failed;
    if (!RemoveFile(UnitDir() + "/" + *unit)) return Result::Failed;
    if (!Run({"daemon-reload"})) {
      std::fprintf(stderr, "systemctl daemon-reload failed after removing %s\n", unit->c_str());
    }
    return Result::Ok;
  }

  Result Start(const std::string& name) override {
    auto unit = FindUnit(name);
    if (!unit) return Result::NotFound;
    auto state = StateOf(*unit);
    if (!state) return Result::Failed;
    if (*state == ServiceState::Running || *state == ServiceState::StartPending)
      return Result::AlreadyRunning;
    return Run({"start", "--no-block", *unit}) ? Result::Ok : Result::Failed;
  }

  Result Stop(const std::string& name) override {
    auto unit = FindUnit(name);
    if (!unit) return Result::NotFound;
    auto state = StateOf(*unit);
    if (!state) return Result::Failed;
    if (*state == ServiceState::Stopped) return Result::NotRunning;
    return Run({"stop", "--no-block", *unit}) ? Result::Ok : Result::Failed;
  }

  std::optional<ServiceState> Query(const std::string& name) override {
    auto unit = FindUnit(name);
    if (!unit) return std::nullopt;
    return StateOf(*unit);
  }

  std::optional<std::vector<ServiceInfo>> List() override {
    std::vector<ServiceInfo> found;
    std::vector<std::string> units;
    DIR* dir = ::opendir(UnitDir().c_str());
    if (!dir) {
      if (errno == ENOENT) return found;
      return std::nullopt;
    }
    while (dirent* e = ::readdir(dir)) {
      std::string file = e->d_name;
      if (file.size() <= 8 || file.compare(file.size() - 8, 8, ".service") != 0) continue;
      std::string text;
      if (!ReadFile(UnitDir() + "/" + file, text)) continue;
      if (auto info = ParseUnit(text)) {
        found.push_back(*info);
        units.push_back(file);
      }
    }
    ::closedir(dir);
    if (found.empty()) return found;

    std::vector<std::string> args = {"show", "-p", "Id,ActiveState"};
    args.insert(args.end(), units.begin(), units.end());
    std::string out;
    if (RunProcess(Systemctl(), args, &out) != 0) return std::nullopt;
    // One block of properties per unit, separated by blank lines, in the order asked.
    std::vector<std::pair<std::string, std::string>> states;  // Id, ActiveState
    std::string id, active;
    auto flush = [&] {
      if (!id.empty() || !active.empty()) states.emplace_back(id, active);
      id.clear();
      active.clear();
    };
    size_t pos = 0;
    while (pos <= out.size()) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(pos, end - pos);
      pos = end + 1;
      if (line.empty()) {
        flush();
        continue;
      }
      if (line.rfind("Id=", 0) == 0) id = line.substr(3);
      if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
    }
    flush();
    for (size_t i = 0; i < found.size(); ++i) {
      std::optional<ServiceState> state;
      for (const auto& [sid, sactive] : states) {
        if (sid == units[i]) state = MapState(sactive);
      }
      if (!state && states.size() == found.size()) state = MapState(states[i].second);
      if (!state) return std::nullopt;
      found[i].state = *state;
    }
    return found;
  }

 private:
  static bool Run(const std::vector<std::string>& args) {
    std::string out;
    int status = RunProcess(Systemctl(), args, &out);
    if (status != 0) {
      std::string joined;
      for (const auto& a : args) joined += " " + a;
      std::fprintf(stderr, "systemctl%s failed (status %d): %s\n", joined.c_str(), status,
                   out.c_str());
      return false;
    }
    return true;
  }

  // The unit file of a service of this suite, or nullopt when there is none.
  static std::optional<std::string> FindUnit(const std::string& name) {
    std::string unit = UnitNameFor(name);
    if (unit.empty()) return std::nullopt;
    std::string text;
    if (!ReadFile(UnitDir() + "/" + unit, text)) return std::nullopt;
    auto info = ParseUnit(text);
    if (!info || !SameAscii(info->name, name)) return std::nullopt;
    return unit;
  }

  static std::optional<ServiceState> StateOf(const std::string& unit) {
    std::string out;
    if (RunProcess(Systemctl(), {"show", "-p", "ActiveState,SubState", unit}, &out) != 0)
      return std::nullopt;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(pos, end - pos);
      pos = end + 1;
      if (line.rfind("ActiveState=", 0) == 0) return MapState(line.substr(12));
    }
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<ServiceManager> CreateSystemServiceManager() {
  return std::make_unique<SystemdServiceManager>();
}

bool ServiceUnitExists(const std::string& serviceName) {
  const std::string unit = UnitNameFor(serviceName);
  std::string text;
  if (unit.empty() || !ReadFile(UnitDir() + "/" + unit, text)) return false;
  const std::optional<ServiceInfo> info = ParseUnit(text);
  return info && SameAscii(info->name, serviceName);
}

std::string UnitNameFor(const std::string& serviceName) {
  static const char hex[] = "0123456789abcdef";
  if (serviceName.empty()) return {};
  std::string out;
  for (size_t i = 0; i < serviceName.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(serviceName[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else if (c == ' ') {
      out += '-';
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
               ((c == '.' || c == '-') && i > 0)) {
      // A leading "-" would read as an option to systemctl, a leading "." as a hidden file.
      out += static_cast<char>(c);
    } else {
      // Everything else is escaped the way systemd-escape does, so no two names collide
      // except by case, which service names ignore anyway.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += ".service";
  if (out.size() > 255) return {};
  return out;
}

bool ServiceNotifier::UnderServiceManager() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s && (s[0] == '/' || s[0] == '@');
}

bool ServiceNotifier::Notify(const std::string& state) {
  if (!UnderServiceManager()) return false;
  std::string path = std::getenv("NOTIFY_SOCKET");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace: no terminating NUL counted
  } else {
    len += 1;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 len);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(state.size());
}

}  // namespace trvx::platform
