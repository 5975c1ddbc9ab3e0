#include "platform/service_manager.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_util.h"
#include "platform/journal.h"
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
enum class Role { kOther, kUpsServer, kUpsClient, kWebService };

Role RoleOf(const std::string& program) {
  const size_t slash = program.find_last_of('/');
  const std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
  if (base.rfind("TrvxS", 0) == 0) return Role::kUpsServer;
  if (base.rfind("TrvxC", 0) == 0) return Role::kUpsClient;
  if (base == "trvx-web") return Role::kWebService;
  return Role::kOther;
}

// The UDP port a program answers on, held by its socket unit; 0: the unit gets none.
uint16_t DatagramPortOf(Role role) {
  switch (role) {
    case Role::kUpsServer:
      return 8881;
    case Role::kUpsClient:
      return 8882;
    case Role::kOther:
      break;
  }
  return 0;
}

// "x.service" -> "x.socket": the name systemd pairs with the service by itself.
std::string SocketUnitOf(const std::string& serviceUnit) {
  return serviceUnit.substr(0, serviceUnit.size() - 8) + ".socket";
}

// The socket unit that holds the program's port from early boot (sockets.target) and
// across every restart, so that no user's program can bind it while ours is not running
// and answer its peers in its place. IPv4 on every address, as the programs bind it
// themselves. No FreeBind=: the any-address always exists. No ReusePort=: nobody is to
// share the port; the programs also clear the SO_REUSEADDR systemd sets on it.
std::string SocketUnitText(const ServiceInfo& info, uint16_t port) {
  std::string t;
  t += kNameTag + info.name + "\n";
  t += "[Unit]\n";
  t += "Description=" + DescriptionText(info.displayName) + " (UDP port " + std::to_string(port) +
       ")\n";
  t += "\n[Socket]\n";
  t += "ListenDatagram=0.0.0.0:" + std::to_string(port) + "\n";
  t += "\n[Install]\n";
  t += "WantedBy=sockets.target\n";
  return t;
}

// The services the server starter installs, whichever build it chose.
constexpr const char* kServerServices[] = {"Tarvex Server 3.0 NT", "Tarvex Server 3.0 XP"};

// What the sandboxes of the server and the client differ in.
struct Confinement {
  std::vector<const char*> devices;  // DeviceAllow= entries besides systemd's own few
  const char* families;              // RestrictAddressFamilies=
  const char* deniedCalls;           // SystemCallFilter=~ on top of @system-service
  bool homesVisible;                 // home folders read-only rather than hidden
};

// The kernel, namespace, personality and system-call walls every unit of the suite stands
// behind, with its own socket `families` and `deniedCalls` on top of @system-service. For a
// program under a user of its own (`ownUser`), /proc also shows its own processes alone and
// its IPC objects go when it stops.
std::string KernelHardening(const char* families, const char* deniedCalls, bool ownUser) {
  std::string t;
  t += "ProtectKernelTunables=yes\n";
  t += "ProtectKernelModules=yes\n";
  t += "ProtectKernelLogs=yes\n";
  t += "ProtectControlGroups=yes\n";
  t += "ProtectClock=yes\n";
  t += "ProtectHostname=yes\n";
  t += "ProtectProc=invisible\n";
  if (ownUser) t += "ProcSubset=pid\n";
  t += std::string("RestrictAddressFamilies=") + families + "\n";
  t += "RestrictNamespaces=yes\n";
  t += "RestrictRealtime=yes\n";
  t += "RestrictSUIDSGID=yes\n";
  if (ownUser) t += "RemoveIPC=yes\n";
  t += "LockPersonality=yes\n";
  t += "MemoryDenyWriteExecute=yes\n";
  t += "SystemCallArchitectures=native\n";
  t += "SystemCallFilter=@system-service\n";
  t += std::string("SystemCallFilter=~") + deniedCalls + "\n";
  t += "SystemCallErrorNumber=EPERM\n";
  return t;
}

// A read-only system but for the program's folder, the registry store's folder and
// /run/tarvex; no home folders, a /tmp of its own, no kernel or control-group changes, only
// the listed devices, sockets and system calls, and of root's capabilities those that root's
// own files in other modes need.
std::string Sandbox(const std::string& folder, const Confinement& c) {
  std::string t;
  t += "NoNewPrivileges=yes\n";
  t += "ProtectSystem=strict\n";
  t += "ReadWritePaths=" + ExecWord(folder) + " -/etc/tarvex\n";
  t += "RuntimeDirectory=tarvex\n";
  t += "RuntimeDirectoryMode=0750\n";
  // The server's and the client's sockets share the folder: it stays when either stops.
  t += "RuntimeDirectoryPreserve=yes\n";
  // An installation under a home folder stays reachable, read-only but for its own folder.
  const bool underHome = folder.rfind("/home/", 0) == 0 || folder.rfind("/root/", 0) == 0 ||
                         folder.rfind("/run/user/", 0) == 0 || folder == "/home" ||
                         folder == "/root";
  t += underHome || c.homesVisible ? "ProtectHome=read-only\n" : "ProtectHome=yes\n";
  t += "PrivateTmp=yes\n";
  t += "PrivateMounts=yes\n";
  t += "DevicePolicy=closed\n";
  for (const char* device : c.devices) t += std::string("DeviceAllow=") + device + "\n";
  t += KernelHardening(c.families, c.deniedCalls, false);
  // Root's own files and devices need no capability; keeping a file's owner on a rewrite
  // does (chown), and so do root files an administrator gave other modes.
  t += "CapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_CHOWN CAP_FOWNER\n";
  t += "UMask=0022\n";
  return t;
}

// The server runs as root and parses what the network and the serial line send; it needs
// its folder (configuration, TurnOff.flg), the registry store, /run/tarvex (the shared block,
// its "/exit" endpoint), the serial devices, and IPv4, Unix and netlink sockets. Nothing
// else.
std::string ServerSandbox(const std::string& folder) {
  return Sandbox(
      folder, {{"char-ttyS rw", "char-ttyUSB rw", "char-ttyACM rw", "char-pts rw", "/dev/ptmx rw"},
               "AF_UNIX AF_INET AF_NETLINK",
               "@privileged @resources @mount @obsolete @debug @cpu-emulation",
               false});
}

// The client runs as root and takes what UPS servers, mail servers and sessions send; it
// needs its folder (configuration, events log, lock file), the registry store with the mail
// accounts, /run/tarvex (its sockets, the shared block), the users' terminals for its
// messages, and IPv4/IPv6 (UPS servers, mail), Unix (sessions, the service manager) and
// netlink (this computer's addresses) sockets. Changing a file's group (the events log and
// the sockets go to group tarvex) keeps @chown of @privileged allowed. Home folders stay
// readable: a "Run" program kept there is checked before it is handed over. What must run with
// all of root's rights, the "Run" programs and the shutdown command, the service manager
// starts outside this sandbox (StartProgramOutsideService).
std::string ClientSandbox(const std::string& folder) {
  return Sandbox(folder, {{"char-pts w", "char-tty w"},
                          "AF_UNIX AF_INET AF_INET6 AF_NETLINK",
                          "@clock @cpu-emulation @debug @module @mount @obsolete @raw-io "
                          "@reboot @swap",
                          true});
}

// The web service parses what browsers send and needs no right of root's: a user of its own
// made for each run, in group tarvex for the client's session socket, with its history in
// its state folder and nothing else writable. It needs the network (its port), the session
// socket and its files; no capability, device, namespace or privileged call.
std::string WebSandbox() {
  std::string t;
  t += "DynamicUser=yes\n";
  t += "SupplementaryGroups=tarvex\n";
  t += "StateDirectory=tarvex-web\n";
  t += "StateDirectoryMode=0700\n";
  t += "UMask=0077\n";
  t += "NoNewPrivileges=yes\n";
  t += "ProtectSystem=strict\n";
  t += "ProtectHome=yes\n";
  t += "PrivateTmp=yes\n";
  t += "PrivateDevices=yes\n";
  t += "PrivateMounts=yes\n";
  t += "PrivateIPC=yes\n";
  t += "DevicePolicy=closed\n";
  t += KernelHardening(
      "AF_UNIX AF_INET AF_INET6",
      "@privileged @resources @mount @obsolete @debug @cpu-emulation @clock @module "
      "@raw-io @reboot @swap",
      true);
  t += "CapabilityBoundingSet=\n";
  t += "AmbientCapabilities=\n";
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
  if (RoleOf(program) == Role::kWebService) {
    // It records the client: started after it, so its first attach finds the socket.
    t += "After=" + UnitNameFor("Tarvex Client 3.0 NT") + " " +
         UnitNameFor("Tarvex Client 3.0 XP") + "\n";
  }
  if (RoleOf(program) == Role::kUpsClient) {
    // With both on one computer the server is up first, so the client's first switch-off
    // request finds it; ordering only, a client without a server starts all the same.
    t += "After=";
    for (const char* server : kServerServices)
      t += (server == kServerServices[0] ? "" : " ") + UnitNameFor(server);
    t += "\n";
  }
  const bool socketed = DatagramPortOf(RoleOf(program)) != 0;
  const std::string socket = SocketUnitOf(UnitNameFor(info.name));
  if (socketed) {
    // The port comes from the socket unit; without it the program would bind its own and
    // the port would be free between starts again.
    t += "Requires=" + socket + "\n";
    t += "After=" + socket + "\n";
  }
  t += "\n[Service]\n";
  t += "Type=notify\n";
  if (socketed) t += "Sockets=" + socket + "\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + ExecWord(program) + "\n";
  // WorkingDirectory= takes no quoting or escapes: a folder systemd cannot read as written
  // is left out, and the client moves to its installation folder itself at start.
  std::string folder = FolderOf(program);
  if (ValidUtf8(folder) && folder.back() != ' ' && folder.back() != '\t')
    t += "WorkingDirectory=" + PercentEscaped(folder) + "\n";
  // Programs the client starts for an event (for instance on "Program shutdown") are on
  // their own and must outlive it; a stop ends the main process only (under systemd they run
  // in units of their own anyway). The server starts none, so the same holds for every unit
  // of the suite.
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
      // A monitor killed under memory pressure protects nothing.
      t += "OOMScoreAdjust=-900\n";
      t += ClientSandbox(folder);
      break;
    case Role::kWebService:
      t += WebSandbox();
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
      JournalF(
          "systemd cannot start a program whose path holds quotes, backslashes "
          "or control characters: %s\n",
          info.programPath.c_str());
      return Result::Failed;
    }
    std::string path = UnitDir() + "/" + unit;
    if (FileExists(path)) return Result::AlreadyExists;
    const std::string program = AbsolutePath(info.programPath);
    const uint16_t port = DatagramPortOf(RoleOf(program));
    const std::string socket = SocketUnitOf(unit);
    const std::string socketPath = UnitDir() + "/" + socket;
    if (port != 0 && FileExists(socketPath) && !OwnSocketUnit(unit, info.name)) {
      JournalF("%s exists and is not a unit of this suite; it is left alone\n", socketPath.c_str());
      return Result::Failed;
    }
    ::mkdir(UnitDir().c_str(), 0755);
    std::vector<std::string> enable = {"enable", unit};
    if (port != 0) {
      // Written first: the service refers to it.
      if (!WriteFileAtomic(socketPath, SocketUnitText(info, port), 0644)) return Result::Failed;
      enable.push_back(socket);
    }
    const bool written = WriteFileAtomic(path, UnitText(info, program), 0644);
    if (!written || !Run({"daemon-reload"}) || !Run(enable)) {
      // Leave nothing half-installed, so that a retry starts from scratch.
      RemoveFile(path);
      if (port != 0) RemoveFile(socketPath);
      if (written) Run({"daemon-reload"});
      return Result::Failed;
    }
    return Result::Ok;
  }

  Result Delete(const std::string& name) override {
    auto unit = FindUnit(name);
    if (!unit) return Result::NotFound;
    std::optional<std::string> socket;
    if (OwnSocketUnit(*unit, name)) socket = SocketUnitOf(*unit);
    std::vector<std::string> disable = {"disable", *unit};
    if (socket) disable.push_back(*socket);
    if (!Run(disable)) return Result::Failed;
    if (socket) {
      // The port is let go with the service; the service itself was stopped before, and a
      // stop of the socket would stop it too (it requires the socket).
      Run({"stop", "--no-block", *socket});
      if (!RemoveFile(UnitDir() + "/" + *socket)) return Result::Failed;
    }
    if (!RemoveFile(UnitDir() + "/" + *unit)) return Result::Failed;
    if (!Run({"daemon-reload"})) {
      JournalF("systemctl daemon-reload failed after removing %s\n", unit->c_str());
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
      JournalF("systemctl%s failed (status %d): %s\n", joined.c_str(), status, out.c_str());
      return false;
    }
    return true;
  }

  // Whether the socket unit paired with `unit` is there and was written for service `name`.
  static bool OwnSocketUnit(const std::string& unit, const std::string& name) {
    std::string text;
    if (!ReadFile(UnitDir() + "/" + SocketUnitOf(unit), text)) return false;
    auto info = ParseUnit(text);
    return info && SameAscii(info->name, name);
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

// How many UDP sockets of this network namespace other than `fd` are bound to `port`, as
// /proc/net/udp lists them; 0 when that cannot be read.
int OtherUdpSockets(int fd, uint16_t port) {
  struct stat own {};
  if (::fstat(fd, &own) != 0) return 0;
  std::string table;
  if (!ReadFile("/proc/net/udp", table)) return 0;
  int others = 0;
  size_t pos = table.find('\n');  // the heading
  while (pos != std::string::npos && pos + 1 < table.size()) {
    const size_t end = table.find('\n', pos + 1);
    const std::string line = table.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
    pos = end;
    unsigned localPort = 0;
    unsigned long inode = 0;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), "%*d: %*x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                    &localPort, &inode) == 2 &&
        localPort == port && inode != static_cast<unsigned long>(own.st_ino)) {
      ++others;
    }
  }
  return others;
}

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
  // The environment stays set: the client reports its state more than once.
  return ::sd_notify(0, state.c_str()) > 0;
}

int TakePassedDatagramSocket(uint16_t port, std::string* error) {
  std::string message;
  auto say = [&message](const std::string& text) {
    message += (message.empty() ? "" : "; ") + text;
  };
  // Read once and removed from the environment, so that no program this one starts (the
  // client's "Run" programs) takes the sockets for its own; sd_listen_fds also marks them
  // close-on-exec.
  const int passed = ::sd_listen_fds(1);
  if (passed < 0) say(std::string("the passed sockets cannot be read: ") + std::strerror(-passed));
  int taken = -1;
  std::string refused;
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + passed; ++fd) {
    if (taken < 0 && ::sd_is_socket_inet(fd, AF_INET, SOCK_DGRAM, -1, port) > 0) {
      taken = fd;
      continue;
    }
    // Not ours to serve (a unit edited to another port, family or type): held open it
    // would only keep that port busy for nothing.
    refused += (refused.empty() ? "" : ", ") + std::to_string(fd);
    ::close(fd);
  }
  if (!refused.empty()) {
    say("closed what the service manager passed in descriptor " + refused +
        ": no UDP IPv4 socket of port " + std::to_string(port));
  }
  if (taken >= 0) {
    // systemd binds with SO_REUSEADDR, and on UDP that lets any user's program bind the
    // same port with the option set too and take the requests sent to it. Cleared, every
    // later bind of the port fails, as with a socket of our own.
    const int off = 0;
    if (::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0 ||
        ::setsockopt(taken, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off) != 0) {
      say("the passed socket of port " + std::to_string(port) +
          " cannot be kept to itself: " + std::strerror(errno) + "; closed");
      ::close(taken);
      taken = -1;
    }
  }
  if (taken >= 0) {
    // A program that bound the port in the same way before this first start (between the
    // socket unit's start at boot and ours) keeps it; nothing here can take it back.
    const int others = OtherUdpSockets(taken, port);
    if (others > 0) {
      say(std::to_string(others) + " other socket" + (others > 1 ? "s" : "") + " bound UDP port " +
          std::to_string(port) +
          " beside the one the service manager holds and may receive the requests sent to "
          "it: stop the socket unit, end the program that holds the port (ss -uanp) and "
          "start the service again");
    }
  }
  if (error) *error = message;
  return taken;
}

}  // namespace trvx::platform
