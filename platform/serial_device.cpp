#include "platform/serial_device.h"
#include "platform/journal.h"

#include <fcntl.h>
#include <poll.h>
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
#include <sstream>
#include <thread>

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

class TermiosDevice final : public SerialDevice {
 public:
  TermiosDevice(int fd, std::unique_ptr<UucpLock> lock) : fd_(fd), lock_(std::move(lock)) {}
  ~TermiosDevice() override {
    // Hand the line back shareable before it closes; closing drops the flock(), and the
    // lock file goes after it.
    ioctl(fd_, TIOCNXCL);
    close(fd_);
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
// the file's age in seconds when it exists.
long ReadLockPid(int dir, const std::string& name, long* age = nullptr) {
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  char text[32] = {};
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = read(fd, text, sizeof text - 1);
  close(fd);
  if (age != nullptr) *age = static_cast<long>(time(nullptr) - st.st_mtime);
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
  const long pid = ReadLockPid(dir, UucpLockName(device));
  close(dir);
  return pid;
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
    long age = 0;
    const long pid = ReadLockPid(dir, name, &age);
    if (Alive(pid) || (pid == 0 && age >= 0 && age < kUnwrittenLockSeconds)) {
      if (holder != nullptr) *holder = pid;
      busy = true;
      break;
    }
    // The owner has gone without removing it (killed, crashed): stale.
    if (unlinkat(dir, name.c_str(), 0) == 0) {
      JournalF("%s: removed the stale lock %s/%s of pid %ld, which no longer runs\n",
                   program_invocation_short_name, folder.c_str(), name.c_str(), pid);
    }
  }
  close(dir);
  if (taken) {
    folder_ = folder;
    name_ = name;
  }
  return !busy;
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
    // The holder's pid, when it keeps the lock file too.
    const long pid = UucpLockHolder(SerialLockFolder(), path);
    if (holder && Alive(pid)) *holder = pid;
    return fail(fd, err);
  }
  auto lock = std::make_unique<UucpLock>();
  long pid = 0;
  if (!lock->Take(SerialLockFolder(), path, &pid)) {
    if (holder) *holder = pid;
    return fail(fd, EBUSY);
  }
  if (ioctl(fd, TIOCEXCL) != 0) return fail(fd, errno);
  if (error) *error = 0;
  return std::make_unique<TermiosDevice>(fd, std::move(lock));
}

}  // namespace trvx::platform
