/*
 * Uses an eventfd counter as a flag: nonzero means raised, and poll() sees it as readable. Waiting
 * leaves the flag up until Lower is called.
 */
#include "platform/wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace trvx::platform {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeEvent::Raise() {
  const uint64_t one = 1;
  // A full counter is raised already; nothing else can fail on an eventfd.
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;
}

void WakeEvent::Lower() {
  uint64_t count = 0;
  // One read resets the whole counter, so three raises need one Lower; at zero the non-blocking
  // read returns at once.
  ssize_t n = ::read(fd_, &count, sizeof count);
  (void)n;
}

bool WakeEvent::Wait(int timeoutMs) const {
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool WaitReadableOrWoken(int fd, const WakeEvent* wake, int timeoutMs) {
  // poll() skips a negative descriptor, so -1 stands in for a null wake.
  pollfd p[2] = {{fd, POLLIN, 0}, {wake != nullptr ? wake->Fd() : -1, POLLIN, 0}};
  int r;
  do {
    r = ::poll(p, 2, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace trvx::platform
