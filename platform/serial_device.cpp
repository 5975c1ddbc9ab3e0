#include "platform/serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace trvx::platform {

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
  explicit TermiosDevice(int fd) : fd_(fd) {}
  ~TermiosDevice() override {
    // Hand the line back shareable before it closes.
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
  bool gone_ = false;
};

}  // namespace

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

std::unique_ptr<SerialDevice> OpenTermiosDevice(const std::string& path, int* error) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  if (!isatty(fd)) {
    if (error) *error = ENOTTY;
    close(fd);
    return nullptr;
  }
  // One owner at a time, as the line cannot be shared between two programs.
  if (ioctl(fd, TIOCEXCL) != 0) {
    if (error) *error = errno;
    close(fd);
    return nullptr;
  }
  if (error) *error = 0;
  return std::make_unique<TermiosDevice>(fd);
}

}  // namespace trvx::platform
