#include "common/shared_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trvx {

namespace {

constexpr const char* kTestVariable = "TRVX_SHARED_MEMORY";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kObjectMode = 0600;

// $TRVX_SHARED_MEMORY when it holds a path, else empty.
std::string TestPath() {
  const char* forTests = std::getenv(kTestVariable);
  if (forTests == nullptr || std::strchr(forTests, '/') == nullptr) return {};
  return forTests;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LeafOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The lock is named after the block, as "%sMutex" formats it.
std::string LockName(const std::string& name) { return name + "Mutex"; }

std::string Describe(const std::string& what, const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return what + " (owner uid " + std::to_string(st.st_uid) + ", mode " + mode + ")";
}

// Creates the missing folders above `folder` (0755, as /run's own folders are).
void MakeAncestors(const std::string& folder) {
  for (size_t i = 1; i < folder.size(); ++i) {
    if (folder[i] == '/') ::mkdir(folder.substr(0, i).c_str(), 0755);
  }
}

// Opens the folder of the block: it must be ours alone, and so must be its parent, or
// another user could create names in it or swap it for a folder of their own. Created
// (0700) when missing. -1 with the reason in `why`.
int OpenPrivateFolder(const std::string& folder, std::string& why) {
  const std::string parentPath = FolderOf(folder);
  const std::string leaf = LeafOf(folder);
  if (leaf.empty() || leaf == "." || leaf == "..") {
    why = folder + " is no folder name";
    return -1;
  }
  MakeAncestors(parentPath + "/");
  int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    why = "cannot open " + parentPath + ": " + std::strerror(errno);
    return -1;
  }
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::fstat(parent, &st) != 0 || (st.st_uid != me && st.st_uid != 0) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = Describe(parentPath, st) + " may be written by another user";
    ::close(parent);
    return -1;
  }
  if (::mkdirat(parent, leaf.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    why = "cannot create " + folder + ": " + std::strerror(errno);
    ::close(parent);
    return -1;
  }
  int dir = ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(parent);
  if (dir < 0) {
    why = "cannot open " + folder + " as a folder of its own: " + std::strerror(errno);
    return -1;
  }
  if (::fstat(dir, &st) != 0 || st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = Describe(folder, st) + " is not this user's alone";
    ::close(dir);
    return -1;
  }
  // Nobody else has any business looking in.
  if ((st.st_mode & 077) != 0) ::fchmod(dir, kFolderMode);
  return dir;
}

// Creates the file "<name>" in its folder or opens the existing one; `created` tells which.
// Only a regular file of ours that no other user can reach is accepted.
int OpenObject(const std::string& path, bool& created, std::string& why) {
  const std::string leaf = LeafOf(path);
  if (leaf.empty() || leaf == "." || leaf == ".." || path.find('\0') != std::string::npos) {
    why = "\"" + path + "\" is no name for the shared block";
    return -1;
  }
  int dir = OpenPrivateFolder(FolderOf(path), why);
  if (dir < 0) return -1;
  created = false;
  int fd =
      ::openat(dir, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kObjectMode);
  if (fd >= 0) {
    created = true;
    ::fchmod(fd, kObjectMode);  // whatever the umask says
  } else if (errno == EEXIST) {
    fd = ::openat(dir, leaf.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  const int err = errno;
  ::close(dir);
  if (fd < 0) {
    why = "cannot open " + path + ": " + std::strerror(err);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    why = Describe(path, st) + " is not a private file of this user";
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string SharedMemoryFolder(uid_t euid) {
  if (euid == 0) return "/run/tarvex/shm";
  return "/tmp/tarvex-" + std::to_string(euid) + "/shm";
}

std::string SharedMemoryFolder() {
  const std::string test = TestPath();
  return test.empty() ? SharedMemoryFolder(::geteuid()) : FolderOf(test);
}

std::string DefaultSharedMemoryName() {
  const char* forTests = std::getenv(kTestVariable);
  if (forTests == nullptr || *forTests == '\0') return kSharedMemoryName;
  return LeafOf(forTests);
}

std::string SharedMemoryPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name.front() == '/' ? name : std::string();
  return SharedMemoryFolder() + "/" + name;
}

bool NamedLock::Open(const std::string& name, std::string* why) {
  Close();
  std::string reason;
  bool created = false;
  const std::string path = SharedMemoryPath(name);
  fd_ = path.empty() ? -1 : OpenObject(path, created, reason);
  if (why) *why = reason;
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

bool CSharedMemory::Create(const std::string& name, size_t size) {
  Close();
  error_.clear();
  if (size == 0 || name.empty()) {
    error_ = "no name or size for the shared block";
    return false;
  }
  const std::string path = SharedMemoryPath(name);
  if (path.empty()) {
    error_ = "\"" + name + "\" is no name for the shared block";
    return false;
  }
  if (!lock_.Open(LockName(path), &error_)) {
    Close();
    return false;
  }
  // Creation runs under the lock, so the other program never maps a block that is still
  // being sized or zeroed.
  if (!lock_.Lock()) {
    error_ = "cannot lock " + LockName(path);
    Close();
    return false;
  }
  bool created = false;
  bool ok = false;
  fd_ = OpenObject(path, created, error_);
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
    if (!ok) error_ = "cannot map " + path + ": " + std::strerror(errno);
  }
  lock_.Unlock();
  if (!ok) {
    if (created) ::unlink(path.c_str());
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
  const std::string path = SharedMemoryPath(name);
  if (path.empty()) return false;
  bool a = ::unlink(path.c_str()) == 0 || errno == ENOENT;
  bool b = ::unlink(LockName(path).c_str()) == 0 || errno == ENOENT;
  return a && b;
}

}  // namespace trvx
