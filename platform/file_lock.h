#pragma once

#include <chrono>
#include <string>

namespace trvx::platform {

// An exclusive advisory lock (flock) on a lock file that programs editing the same file
// agree on. The lock file is created owner-only and opened without following a link;
// closing the descriptor (or the process ending) releases the lock.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Tries to take the lock until `wait` has passed (0: one attempt). False when the file
  // cannot be opened or another holder keeps it; `busy` then tells which.
  bool Acquire(const std::string& path, std::chrono::milliseconds wait, bool* busy = nullptr);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace trvx::platform
