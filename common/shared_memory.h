#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace trvx {

// What Create does with an existing object it cannot trust: refuse it (the block is then
// unusable), or remove it and create its own. Only root may do the latter: another user can
// squat the names before the server starts, and only root can take them back.
enum class UntrustedObject { kRefuse, kReplace };

// The block that server and client share on one computer; byte 3 carries the permit byte
// of the switch-off requests.
inline constexpr const char* kSharedMemoryName = "Trvx3sharedmem";
inline constexpr size_t kSharedMemorySize = 1024;
// The name both programs use: kSharedMemoryName, or $TRVX_SHARED_MEMORY when set. Only the
// tests set it, so that programs they start never meet the block of a running installation.
std::string DefaultSharedMemoryName();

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
  // object cannot be opened, or an existing object is not ours to trust and is refused.
  // What was removed under kReplace is added to `replaced` when given.
  bool Open(const std::string& name, UntrustedObject untrusted = UntrustedObject::kRefuse,
            std::vector<std::string>* replaced = nullptr);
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

  bool Create(const std::string& name = DefaultSharedMemoryName(), size_t size = kSharedMemorySize,
              UntrustedObject untrusted = UntrustedObject::kRefuse);
  void Close();
  bool IsOpen() const { return view_ != nullptr; }
  // Whether the last Create found the block already there.
  bool ExistedBefore() const { return existed_; }
  // The untrusted objects the last Create removed, each as "/<name> (owner uid U, mode
  // 0MMM)", for the caller to tell the administrator.
  const std::vector<std::string>& Replaced() const { return replaced_; }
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
  std::vector<std::string> replaced_;
};

}  // namespace trvx
