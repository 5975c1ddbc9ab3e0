#include "platform/serial_device.h"
#include "platform/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <vector>
#include "platform/wake_event.h"

namespace trvx::platform {

void SerialDevice::WaitReadable(int timeoutMs, const WakeEvent*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs < 10 ? timeoutMs : 10));
}

namespace {

bool ParseUnsigned(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 9) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  out = v;
  return true;
}

speed_t SpeedFor(uint32_t baud) {
  switch (baud) {
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return B0;
  }
}

// Keeps the lock of a line this process has just closed (below).
void ParkLock(std::unique_ptr<UucpLock> lock);

class TermiosDevice final : public SerialDevice {
 public:
  TermiosDevice(int fd, std::unique_ptr<UucpLock> lock) : fd_(fd), lock_(std::move(lock)) {}
  ~TermiosDevice() override {
    // Hand the line back shareable before it closes; closing drops the flock(), and the
    // lock file goes after it.
    ioctl(fd_, TIOCNXCL);
    close(fd_);
    ParkLock(std::move(lock_));
  }

  bool Configure(const SerialSettings& s) override {
    speed_t speed = SpeedFor(s.baud);
    if (speed == B0) return false;
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    switch (s.dataBits) {
      case 5:
        t.c_cflag |= CS5;
        break;
      case 6:
        t.c_cflag |= CS6;
        break;
      case 7:
        t.c_cflag |= CS7;
        break;
      default:
        t.c_cflag |= CS8;
        break;
    }
    if (s.parity == 'E') t.c_cflag |= PARENB;
    if (s.parity == 'O') t.c_cflag |= PARENB | PARODD;
    if (s.stopBits == 2) t.c_cflag |= CSTOPB;
    // The modem lines carry UPS signals, not flow control or carrier.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return false;
    return tcsetattr(fd_, TCSANOW, &t) == 0;
  }

  bool Purge() override { return Check(tcflush(fd_, TCIOFLUSH) == 0); }
  bool PurgeInput() override { return Check(tcflush(fd_, TCIFLUSH) == 0); }

  long Read(uint8_t* buffer, size_t size) override {
    for (;;) {
      ssize_t n = read(fd_, buffer, size);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      Check(false);
      return -1;
    }
  }

  long Write(const uint8_t* data, size_t size) override {
    for (;;) {
      ssize_t n = write(fd_, data, size);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      Check(false);
      return -1;
    }
  }

  bool WaitWritable(int timeoutMs) override {
    pollfd p{fd_, POLLOUT, 0};
    int r;
    do {
      r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLOUT) != 0;
  }

  void WaitReadable(int timeoutMs, const WakeEvent* wake) override {
    WaitReadableOrWoken(fd_, wake, timeoutMs);
  }

  bool SetModemLines(bool rts, bool dtr) override {
    int on = (rts ? TIOCM_RTS : 0) | (dtr ? TIOCM_DTR : 0);
    int off = (rts ? 0 : TIOCM_RTS) | (dtr ? 0 : TIOCM_DTR);
    if (on != 0 && !Check(ioctl(fd_, TIOCMBIS, &on) == 0)) return false;
    if (off != 0 && !Check(ioctl(fd_, TIOCMBIC, &off) == 0)) return false;
    return true;
  }

  bool GetModemLines(bool& cts, bool& dcd) override {
    int bits = 0;
    if (!Check(ioctl(fd_, TIOCMGET, &bits) == 0)) return false;
    cts = (bits & TIOCM_CTS) != 0;
    dcd = (bits & TIOCM_CAR) != 0;
    return true;
  }

  bool HungUp() override {
    if (gone_) return true;
    // A hung-up line reads as "no byte" (read returns 0, as with VMIN = VTIME = 0), so only
    // poll tells the two apart.
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) gone_ = true;
    return gone_;
  }

 private:
  // Notes the failures that mean the device itself has gone; passes `ok` through.
  bool Check(bool ok) {
    if (!ok && (errno == EIO || errno == ENXIO || errno == ENODEV || errno == EBADF)) gone_ = true;
    return ok;
  }

  int fd_;
  std::unique_ptr<UucpLock> lock_;
  bool gone_ = false;
};

// A lock file whose pid names nobody yet may be one being written right now; only after
// this long is it taken for the leftover of a writer that died half-way.
constexpr int kUnwrittenLockSeconds = 5;

// The pid of the lock file `name` in folder `dir`; 0 when none can be read. `age` receives
// the file's age in seconds when it exists. With `seen` (the file as examined just before),
// -1 when the name no longer leads to that file: removed or replaced meanwhile, it says
// nothing about the line, and an empty file read then is no lock being written.
long ReadLockPid(int dir, const std::string& name, long* age = nullptr,
                 const struct stat* seen = nullptr) {
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return seen != nullptr ? -1 : 0;
  struct stat st {};
  char text[32] = {};
  ssize_t n = -1;
  const bool examined = fstat(fd, &st) == 0;
  if (examined && S_ISREG(st.st_mode)) n = read(fd, text, sizeof text - 1);
  close(fd);
  if (seen != nullptr && (!examined || st.st_dev != seen->st_dev || st.st_ino != seen->st_ino))
    return -1;
  if (age != nullptr && examined) *age = static_cast<long>(time(nullptr) - st.st_mtime);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* p = text;
  while (*p == ' ') ++p;
  long pid = 0;
  for (; *p >= '0' && *p <= '9' && pid < 100000000; ++p) pid = pid * 10 + (*p - '0');
  return (*p == '\n' || *p == '\0') ? pid : 0;
}

bool Alive(long pid) {
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::string UserName(uid_t uid) {
  passwd entry{}, *found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  group entry{}, *found = nullptr;
  char buffer[4096];
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

// Whether `uid` may use the line anyway: root, or a member of the device's group (its
// primary group or a listed member).
bool MayUseLine(uid_t uid, gid_t deviceGroup) {
  if (uid == 0) return true;
  passwd user{}, *foundUser = nullptr;
  char userBuffer[1024];
  if (getpwuid_r(uid, &user, userBuffer, sizeof userBuffer, &foundUser) != 0 || !foundUser)
    return false;
  if (foundUser->pw_gid == deviceGroup) return true;
  group entry{}, *found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrgid_r(deviceGroup, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  for (char** member = found->gr_mem; member && *member; ++member) {
    if (std::strcmp(*member, foundUser->pw_name) == 0) return true;
  }
  return false;
}

// Whether process `pid` has the character device `device` open. A process whose open files
// this one may not see (a run without root) is given the benefit of the doubt.
bool HasDeviceOpen(long pid, dev_t device) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  if (fds == nullptr) return errno == EACCES || errno == EPERM;
  bool open = false;
  while (dirent* e = readdir(fds)) {
    struct stat st {};
    if (e->d_name[0] != '.' && fstatat(dirfd(fds), e->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) &&
        st.st_rdev == device) {
      open = true;
      break;
    }
  }
  closedir(fds);
  return open;
}

// What a lock file found in the lock folder stands for. The folder is everybody's: a file
// there counts only when it can be a lock of a program that may use the line and really
// has it open; anything else is a leftover or was planted to keep the line from its owner.
struct LockFileVerdict {
  enum Kind { kNone, kHeld, kBeingWritten, kIgnored } kind = kNone;
  long pid = 0;
  uid_t owner = 0;
  std::string why;  // kIgnored: why it does not count
};

// `lineIsOurs`: this process holds the device's flock() (it is taking the line).
LockFileVerdict JudgeLockFile(int dir, const std::string& name, const std::string& device,
                              bool lineIsOurs) {
  LockFileVerdict v;
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return v;
  v.owner = st.st_uid;
  v.kind = LockFileVerdict::kIgnored;
  if (S_ISLNK(st.st_mode)) {
    v.why = "it is a symbolic link";
    return v;
  }
  if (!S_ISREG(st.st_mode)) {
    v.why = "it is not a regular file";
    return v;
  }
  struct stat line {};
  if (stat(device.c_str(), &line) != 0) {
    v.why = "the device cannot be examined";
    return v;
  }
  if (!MayUseLine(st.st_uid, line.st_gid)) {
    v.why = "its owner is neither root nor a member of group " + GroupName(line.st_gid);
    return v;
  }
  long age = 0;
  v.pid = ReadLockPid(dir, name, &age, &st);
  if (v.pid < 0) return LockFileVerdict{};  // gone meanwhile: the caller looks again
  if (v.pid == 0) {
    if (age >= 0 && age < kUnwrittenLockSeconds) {
      v.kind = LockFileVerdict::kBeingWritten;
    } else {
      v.why = "it names no process";
    }
  } else if (v.pid == getpid() && lineIsOurs) {
    // With the device's flock ours, no line of this process holds it, and a lock of ours
    // would have been kept (ParkedLocks): a leftover of an earlier process with our pid.
    v.why = "it names this process, which holds no lock there";
  } else if (!Alive(v.pid)) {
    v.why = "its process " + std::to_string(v.pid) + " no longer runs";
  } else if (!HasDeviceOpen(v.pid, line.st_rdev)) {
    v.why = "its process " + std::to_string(v.pid) + " does not have " + device + " open";
  } else {
    v.kind = LockFileVerdict::kHeld;
  }
  return v;
}

// Said once per file, owner and reason: a user who plants the same lock again and again
// must not fill the journal.
void SayIgnoredLock(const std::string& path, const LockFileVerdict& v, bool removed) {
  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> lock(mutex);
  if (said.size() > 64) said.clear();
  if (!said.insert(path + '\n' + std::to_string(v.owner) + '\n' + v.why).second) return;
  JournalF("%s: the lock file %s of %s does not count (%s); %s\n", program_invocation_short_name,
           path.c_str(), UserName(v.owner).c_str(), v.why.c_str(),
           removed ? "removed it and took the line"
                   : "it cannot be removed, the line is taken without a lock file");
}

// The lock files this process holds for lines it has closed for the moment: its own
// closing and reopening of a line (a replugged adapter, the next driver tried) leaves no
// gap in which another program's lock could slip in. Released when the process ends.
class ParkedLocks {
 public:
  ~ParkedLocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    locks_.clear();
  }
  void Park(std::unique_ptr<UucpLock> held) {
    if (!held || !held->Held()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<UucpLock>& slot = locks_[held->Path()];
    slot = std::move(held);
  }
  // The lock kept for `path`, when its file still names this process.
  std::unique_ptr<UucpLock> Take(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = locks_.find(path);
    if (it == locks_.end()) return nullptr;
    std::unique_ptr<UucpLock> held = std::move(it->second);
    locks_.erase(it);
    if (!held->StillOurs()) return nullptr;
    return held;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<UucpLock>> locks_;
};

ParkedLocks& Parked() {
  static ParkedLocks parked;
  return parked;
}

void ParkLock(std::unique_ptr<UucpLock> lock) { Parked().Park(std::move(lock)); }

}  // namespace

std::string SerialLockFolder() {
  const char* env = std::getenv("TRVX_SERIAL_LOCK_DIR");
  return env != nullptr && *env != '\0' ? env : "/run/lock";
}

std::string UucpLockName(const std::string& device) {
  std::string name = device;
  if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return "LCK.." + name;
}

long UucpLockHolder(const std::string& folder, const std::string& device) {
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  const LockFileVerdict v = JudgeLockFile(dir, UucpLockName(device), device, false);
  close(dir);
  return v.kind == LockFileVerdict::kHeld ? v.pid : 0;
}

bool UucpLock::Take(const std::string& folder, const std::string& device, long* holder) {
  Release();
  if (holder != nullptr) *holder = 0;
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return true;
  const std::string name = UucpLockName(device);
  char content[32];
  std::snprintf(content, sizeof content, "%10ld\n", static_cast<long>(getpid()));
  const std::string temp = "LTMP." + std::to_string(getpid());
  bool taken = false, busy = false;
  for (int attempt = 0; attempt < 3 && !taken && !busy; ++attempt) {
    // Written whole under a name of our own, then linked to the lock's name in one step: no
    // other program ever reads a half-written lock of ours. The folder is everybody's
    // (sticky, world-writable), so nothing is created through a link planted there.
    unlinkat(dir, temp.c_str(), 0);
    const int fd =
        openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) break;  // not ours to write: the flock() alone guards the line
    const size_t length = std::strlen(content);
    const bool written =
        write(fd, content, length) == static_cast<ssize_t>(length) && fchmod(fd, 0644) == 0;
    close(fd);
    const int linked = written ? linkat(dir, temp.c_str(), dir, name.c_str(), 0) : -1;
    const int err = errno;
    unlinkat(dir, temp.c_str(), 0);
    if (linked == 0) {
      taken = true;
      break;
    }
    if (!written || err != EEXIST) break;
    const LockFileVerdict v = JudgeLockFile(dir, name, device, true);
    if (v.kind == LockFileVerdict::kHeld || v.kind == LockFileVerdict::kBeingWritten) {
      if (holder != nullptr) *holder = v.pid;
      busy = true;
      break;
    }
    if (v.kind == LockFileVerdict::kNone) continue;  // gone meanwhile
    // Stale (its owner has gone without removing it) or planted: the link itself goes,
    // never what it points to.
    const bool removed = unlinkat(dir, name.c_str(), 0) == 0 ||
                         (errno == EISDIR && unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) ||
                         errno == ENOENT;
    SayIgnoredLock(folder + "/" + name, v, removed);
    if (!removed) break;
  }
  close(dir);
  if (taken) {
    folder_ = folder;
    name_ = name;
  }
  return !busy;
}

bool UucpLock::StillOurs() const {
  if (name_.empty()) return false;
  const int dir = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st {};
  const bool ours = fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                    ReadLockPid(dir, name_) == getpid();
  close(dir);
  return ours;
}

void UucpLock::Release() {
  if (name_.empty()) return;
  const int dir = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only our own lock goes: one taken over as stale by somebody else stays theirs.
  if (dir >= 0) {
    if (ReadLockPid(dir, name_) == getpid()) unlinkat(dir, name_.c_str(), 0);
    close(dir);
  }
  name_.clear();
  folder_.clear();
}

void ReleaseKeptSerialLock(const std::string& device) {
  Parked().Take(SerialLockFolder() + "/" + UucpLockName(device));
}

bool ParseSerialSettings(const std::string& text, SerialSettings& out) {
  SerialSettings s;
  bool haveBaud = false;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    std::string key = word.substr(0, eq);
    std::string value = word.substr(eq + 1);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    uint32_t n = 0;
    if (key == "baud") {
      if (!ParseUnsigned(value, n) || SpeedFor(n) == B0) return false;
      s.baud = n;
      haveBaud = true;
    } else if (key == "parity") {
      if (value.size() != 1) return false;
      char p = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
      if (p != 'N' && p != 'E' && p != 'O') return false;
      s.parity = p;
    } else if (key == "data") {
      if (!ParseUnsigned(value, n) || n < 5 || n > 8) return false;
      s.dataBits = static_cast<int>(n);
    } else if (key == "stop") {
      if (!ParseUnsigned(value, n) || (n != 1 && n != 2)) return false;
      s.stopBits = static_cast<int>(n);
    } else {
      return false;
    }
  }
  if (!haveBaud) return false;
  out = s;
  return true;
}

std::unique_ptr<SerialDevice> OpenTermiosDevice(const std::string& path, int* error, long* holder) {
  if (holder) *holder = 0;
  auto fail = [error](int fd, int err) -> std::unique_ptr<SerialDevice> {
    if (fd >= 0) close(fd);
    if (error) *error = err;
    return nullptr;
  };
  // Without waiting for a carrier, and nothing sent before both locks are ours.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(-1, errno);
  if (!isatty(fd)) return fail(fd, ENOTTY);
  // One owner at a time, as the line cannot be shared between two programs.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EBUSY : errno;
    // The holder's pid, when it keeps a lock file that counts.
    if (holder) *holder = UucpLockHolder(SerialLockFolder(), path);
    return fail(fd, err);
  }
  std::unique_ptr<UucpLock> lock = Parked().Take(SerialLockFolder() + "/" + UucpLockName(path));
  long pid = 0;
  if (!lock) lock = std::make_unique<UucpLock>();
  if (!lock->Held() && !lock->Take(SerialLockFolder(), path, &pid)) {
    if (holder) *holder = pid;
    return fail(fd, EBUSY);
  }
  if (ioctl(fd, TIOCEXCL) != 0) return fail(fd, errno);
  if (error) *error = 0;
  return std::make_unique<TermiosDevice>(fd, std::move(lock));
}

}  // namespace trvx::platform
