#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace trvx {

// The block that server and client share on one computer; byte 3 carries the permit byte
// of the switch-off requests.
inline constexpr const char* kSharedMemoryName = "Trvx3sharedmem";
inline constexpr size_t kSharedMemorySize = 1024;

// A machine-wide lock with a name, standing in for a named mutex. It is an flock() on a
// POSIX shared-memory object "/<name>", so the kernel releases it when its holder dies,
// however it dies; a crashed process can never leave the other program blocked.
class NamedLock {
 public:
  NamedLock() = default;
  ~NamedLock() { Close(); }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Creates or opens the lock object (mode 0660). False when the name is unusable, the
  // object cannot be opened, or an existing object is not ours to trust.
  bool Open(const std::string& name);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // Waits without a time limit; false only when the wait itself fails.
  bool Lock();
  // Takes the lock only if nobody holds it.
  bool TryLock();
  void Unlock();

 private:
  int fd_ = -1;
};

// The named shared block of both programs, POSIX shared memory "/<name>" guarded by the
// NamedLock "<name>Mutex". Whoever creates the block fills it with zeros. Both objects are
// owner/group-only (0660): the permit byte is an access right, so an object that another
// local user could write, or that belongs to a user other than us or root, is refused.
// The block is never unlinked on Close: the other program may still have it open, and a
// new block under the same name would cut the two programs apart.
class CSharedMemory {
 public:
  CSharedMemory() = default;
  ~CSharedMemory() { Close(); }
  CSharedMemory(const CSharedMemory&) = delete;
  CSharedMemory& operator=(const CSharedMemory&) = delete;

  bool Create(const std::string& name = kSharedMemoryName, size_t size = kSharedMemorySize);
  void Close();
  bool IsOpen() const { return view_ != nullptr; }
  // Whether the last Create found the block already there.
  bool ExistedBefore() const { return existed_; }
  size_t Size() const { return size_; }

  // Each fails at once when offset + count exceeds the size or no block is open; otherwise
  // it holds the lock only for the copy.
  bool Fill(uint8_t value, size_t count, size_t offset);
  bool Write(const void* source, size_t count, size_t offset);
  bool Read(void* destination, size_t count, size_t offset);

  // Removes the block and its lock object from the system (tests, uninstall).
  static bool Remove(const std::string& name);

 private:
  bool InRange(size_t count, size_t offset) const;
  template <typename F>
  bool Locked(F&& copy);

  int fd_ = -1;
  uint8_t* view_ = nullptr;
  NamedLock lock_;
  // flock() excludes other open files, not other threads of the same one.
  std::mutex threadLock_;
  size_t size_ = 0;
  bool existed_ = false;
};

}  // namespace trvx
