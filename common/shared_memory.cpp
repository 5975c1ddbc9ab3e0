#include "common/shared_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trvx {

std::string DefaultSharedMemoryName() {
  const char* forTests = std::getenv("TRVX_SHARED_MEMORY");
  return forTests != nullptr && *forTests != '\0' ? forTests : kSharedMemoryName;
}
namespace {

constexpr mode_t kObjectMode = 0660;

// POSIX object names are "/<name>" with no further slash.
bool ObjectName(const std::string& name, std::string& out) {
  if (name.empty() || name.size() > NAME_MAX - 1 || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  out = "/" + name;
  return true;
}

// The lock is named after the block, as "%sMutex" formats it.
std::string LockName(const std::string& name) { return name + "Mutex"; }

// An existing object may have been placed there by somebody else; trust it only when no
// other user can write it and it belongs to us or to root.
bool Trusted(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return st.st_uid == geteuid() || st.st_uid == 0;
}

std::string Describe(const std::string& objectName, const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return objectName + " (owner uid " + std::to_string(st.st_uid) + ", mode " + mode + ")";
}

// Creates the object or opens the existing one; `created` tells which. An untrusted one is
// refused, or removed and created anew (and noted in `replaced`).
int OpenObject(const std::string& objectName, bool& created, UntrustedObject untrusted,
               std::vector<std::string>* replaced) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kObjectMode);
    if (fd >= 0) {
      // The umask must not widen or narrow what the other program needs.
      if (fchmod(fd, kObjectMode) != 0) {
        close(fd);
        shm_unlink(objectName.c_str());
        return -1;
      }
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
      }
      if (Trusted(st)) {
        created = false;
        return fd;
      }
      close(fd);
      if (untrusted == UntrustedObject::kRefuse) return -1;
      // Whoever holds the old object keeps it, cut off from us; the name gets a new one.
      if (shm_unlink(objectName.c_str()) != 0 && errno != ENOENT) return -1;
      if (replaced != nullptr) replaced->push_back(Describe(objectName, st));
      continue;
    }
    if (errno != ENOENT) return -1;
    // Removed between the two calls: try again.
  }
  return -1;
}

}  // namespace

bool NamedLock::Open(const std::string& name, UntrustedObject untrusted,
                     std::vector<std::string>* replaced) {
  Close();
  std::string objectName;
  if (!ObjectName(name, objectName)) return false;
  bool created = false;
  fd_ = OpenObject(objectName, created, untrusted, replaced);
  return fd_ >= 0;
}

void NamedLock::Close() {
  if (fd_ >= 0) {
    close(fd_);  // also drops a lock still held through it
    fd_ = -1;
  }
}

bool NamedLock::Lock() {
  if (fd_ < 0) return false;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool NamedLock::TryLock() {
  if (fd_ < 0) return false;
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void NamedLock::Unlock() {
  if (fd_ >= 0) flock(fd_, LOCK_UN);
}

bool CSharedMemory::Create(const std::string& name, size_t size, UntrustedObject untrusted) {
  Close();
  replaced_.clear();
  std::string objectName;
  if (size == 0 || !ObjectName(name, objectName) ||
      !lock_.Open(LockName(name), untrusted, &replaced_)) {
    Close();
    return false;
  }
  // Creation runs under the lock, so the other program never maps a block that is still
  // being sized or zeroed.
  if (!lock_.Lock()) {
    Close();
    return false;
  }
  bool created = false;
  bool ok = false;
  fd_ = OpenObject(objectName, created, untrusted, &replaced_);
  if (fd_ >= 0) {
    struct stat st;
    ok = fstat(fd_, &st) == 0;
    // A block that is shorter than asked (created by a different build, or never sized) is
    // extended, so no access can fault past its end.
    if (ok && static_cast<size_t>(st.st_size) < size) {
      ok = ftruncate(fd_, static_cast<off_t>(size)) == 0;
    }
    if (ok) {
      void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (view != MAP_FAILED) {
        view_ = static_cast<uint8_t*>(view);
        size_ = size;
        existed_ = !created;
        if (created) std::memset(view_, 0, size_);
      } else {
        ok = false;
      }
    }
  }
  lock_.Unlock();
  if (!ok) {
    if (created) shm_unlink(objectName.c_str());
    Close();
    return false;
  }
  return true;
}

void CSharedMemory::Close() {
  lock_.Close();
  if (view_ != nullptr) {
    munmap(view_, size_);
    view_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  size_ = 0;
}

bool CSharedMemory::InRange(size_t count, size_t offset) const {
  return view_ != nullptr && offset <= size_ && count <= size_ - offset;
}

template <typename F>
bool CSharedMemory::Locked(F&& copy) {
  std::lock_guard<std::mutex> guard(threadLock_);
  if (!lock_.Lock()) return false;
  copy();
  lock_.Unlock();
  return true;
}

bool CSharedMemory::Fill(uint8_t value, size_t count, size_t offset) {
  if (!InRange(count, offset)) return false;
  return Locked([&] { std::memset(view_ + offset, value, count); });
}

bool CSharedMemory::Write(const void* source, size_t count, size_t offset) {
  if (!InRange(count, offset) || (source == nullptr && count != 0)) return false;
  return Locked([&] {
    if (count != 0) std::memcpy(view_ + offset, source, count);
  });
}

bool CSharedMemory::Read(void* destination, size_t count, size_t offset) {
  if (!InRange(count, offset) || (destination == nullptr && count != 0)) return false;
  return Locked([&] {
    if (count != 0) std::memcpy(destination, view_ + offset, count);
  });
}

bool CSharedMemory::Remove(const std::string& name) {
  std::string objectName, lockObject;
  if (!ObjectName(name, objectName) || !ObjectName(LockName(name), lockObject)) return false;
  bool a = shm_unlink(objectName.c_str()) == 0 || errno == ENOENT;
  bool b = shm_unlink(lockObject.c_str()) == 0 || errno == ENOENT;
  return a && b;
}

}  // namespace trvx
