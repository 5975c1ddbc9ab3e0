/*
 * Polls for the lock without blocking, so that a wait can end at its deadline. The descriptor goes
 * into fd_ only once the lock is held.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/file_util.h"

namespace trvx::platform {

bool FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait, bool* busy) {
  // A lock held before is given up first, even if the new attempt then fails.
  Release();
  if (busy != nullptr) *busy = false;
  const int fd = OpenRegular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    // Tested after an attempt, so a wait of 0 still tries once.
    if (std::chrono::steady_clock::now() >= until) {
      if (busy != nullptr) *busy = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  return false;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace trvx::platform
