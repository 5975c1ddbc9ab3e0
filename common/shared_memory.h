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

// The block and its lock are files in a folder that only the programs' own user can create
// names in: a name that anybody may create (a POSIX shared-memory name, a file in /tmp) can
// be squatted by another local user before the server starts, or recreated under its feet,
// and the permit byte is what stands between a local user and the UPS's switch-off.
//   root:         /run/tarvex/shm (mode 0700), created at need
//   another user: /tmp/tarvex-<uid>/shm, that user's own (0700), so a run without root
//                 keeps working on its own
// $TRVX_SHARED_MEMORY, when it holds a path ("<folder>/<name>"), names the block of a test
// and puts every other name in that folder, so that tests never meet a running installation.
std::string SharedMemoryFolder(uid_t euid);
std::string SharedMemoryFolder();
// The name both programs use: kSharedMemoryName, or the last part of $TRVX_SHARED_MEMORY.
std::string DefaultSharedMemoryName();
// Where the block of a name lies; a name that holds a "/" is a path already and must be
// absolute (empty result otherwise).
std::string SharedMemoryPath(const std::string& name);

// A machine-wide lock with a name, standing in for a named mutex. It is an flock() on a
// file, so the kernel releases it when its holder dies, however it dies; a crashed process
// can never leave the other program blocked.
class NamedLock {
 public:
  NamedLock() = default;
  ~NamedLock() { Close(); }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Creates or opens the lock file "<name>" in its folder (see SharedMemoryPath). False
  // when the folder or the file is not ours alone, or it cannot be opened; `why` says why.
  bool Open(const std::string& name, std::string* why = nullptr);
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

// The named shared block of both programs: the file "<name>" guarded by the NamedLock
// "<name>Mutex", both mode 0600 in the folder above. Whoever creates the block fills it with
// zeros. The block is never removed on Close: the other program may still have it mapped.
class CSharedMemory {
 public:
  CSharedMemory() = default;
  ~CSharedMemory() { Close(); }
  CSharedMemory(const CSharedMemory&) = delete;
  CSharedMemory& operator=(const CSharedMemory&) = delete;

  bool Create(const std::string& name = DefaultSharedMemoryName(), size_t size = kSharedMemorySize);
  void Close();
  bool IsOpen() const { return view_ != nullptr; }
  // Whether the last Create found the block already there.
  bool ExistedBefore() const { return existed_; }
  // Why the last Create failed, for the caller to tell the administrator ("/run/tarvex/shm
  // belongs to uid 1000", ...); empty after a success.
  const std::string& Error() const { return error_; }
  size_t Size() const { return size_; }

  // Each fails at once when offset + count exceeds the size or no block is open; otherwise
  // it holds the lock only for the copy.
  bool Fill(uint8_t value, size_t count, size_t offset);
  bool Write(const void* source, size_t count, size_t offset);
  bool Read(void* destination, size_t count, size_t offset);

  // Removes the block and its lock from the system (tests, uninstall).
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
  std::string error_;
};

}  // namespace trvx
