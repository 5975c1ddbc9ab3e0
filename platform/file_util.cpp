#include "platform/file_util.h"
#include "platform/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace trvx::platform {

namespace {

// Writes all of `data`, resuming after short writes and interrupted calls.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool RetryPolicy::Run(const std::function<bool()>& action) const {
  const int tries = attempts < 1 ? 1 : attempts;
  for (int i = 0; i < tries; ++i) {
    if (action()) return true;
    if (i + 1 < tries && pause.count() > 0) {
      if (sleep) {
        sleep(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
  }
  return false;
}

std::string FileTypeText(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown type";
}

std::string FileErrorText(int err) {
  return err == kNotRegularFile ? std::string("not a regular file") : std::strerror(err);
}

namespace {

int RefuseNotRegular(const std::string& shown, mode_t mode) {
  JournalF("%s: refusing %s: it is %s, not a regular file\n", program_invocation_short_name,
           shown.c_str(), FileTypeText(mode).c_str());
  errno = kNotRegularFile;
  return -1;
}

// Keeps `fd` when it is a regular file and clears the O_NONBLOCK it was opened with. A failed
// open is explained when the name is no regular file (a FIFO without a reader refuses a
// writer with ENXIO); `stat` looks at the name.
int KeepRegular(int fd, int flags, const std::string& shown,
                const std::function<int(struct stat&)>& stat) {
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ENXIO && stat(st) == 0 && !S_ISREG(st.st_mode)) {
      return RefuseNotRegular(shown, st.st_mode);
    }
    errno = err;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return RefuseNotRegular(shown, st.st_mode);
  }
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int OpenRegular(const std::string& path, int flags, unsigned mode) {
  // O_NOCTTY: a terminal at the name must not become this program's controlling terminal
  // even for the moment before it is refused.
  const int fd =
      ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
  return KeepRegular(fd, flags, path, [&](struct stat& st) { return ::stat(path.c_str(), &st); });
}

int OpenRegularAt(int dir, const std::string& name, int flags, unsigned mode,
                  const std::string& shown) {
  const int fd = ::openat(dir, name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          static_cast<mode_t>(mode));
  return KeepRegular(fd, flags, shown, [&](struct stat& st) {
    return ::fstatat(dir, name.c_str(), &st, (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0);
  });
}

bool ReadFile(const std::string& path, std::string& out) {
  int fd = OpenRegular(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(data);
  return true;
}

bool ReadFileRetrying(const std::string& path, const std::function<bool(const std::string&)>& parse,
                      const RetryPolicy& policy) {
  bool refused = false;
  const bool read = policy.Run([&] {
    std::string data;
    if (!ReadFile(path, data)) {
      // Said once; a FIFO or a device does not turn into a file by waiting.
      refused = errno == kNotRegularFile;
      return refused;
    }
    return !parse || parse(data);
  });
  if (refused) errno = kNotRegularFile;
  return read && !refused;
}

bool FolderIsSafeFor(uid_t euid, const struct stat& folder, std::string* why) {
  std::string reason;
  if (!S_ISDIR(folder.st_mode)) {
    reason = "is not a folder";
  } else if (euid != 0) {
    // A user's own run writes where that user may; nobody gains anything from tricking it.
  } else if (folder.st_uid != 0) {
    reason = "belongs to uid " + std::to_string(folder.st_uid);
  } else if ((folder.st_mode & S_IWOTH) != 0) {
    reason = "may be written by every user";
  } else if ((folder.st_mode & S_IWGRP) != 0 && folder.st_gid != 0) {
    reason = "may be written by group " + std::to_string(folder.st_gid);
  }
  if (why) *why = reason;
  return reason.empty();
}

int OpenFolderFor(const std::string& path) {
  const std::string folder = FolderOf(path);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat st {};
  std::string why;
  if (::fstat(dir, &st) != 0) {
    ::close(dir);
    return -1;
  }
  if (!FolderIsSafeFor(::geteuid(), st, &why)) {
    JournalF(
        "%s: not writing %s: the folder %s %s; a program running as root writes "
        "only into folders no other user can write\n",
        program_invocation_short_name, path.c_str(), folder.c_str(), why.c_str());
    ::close(dir);
    errno = EACCES;
    return -1;
  }
  return dir;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

constexpr size_t kRandomLength = 12;

std::string RandomSuffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kRandomLength];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // Without the kernel's generator the name is still made exclusively; only guessing it
    // becomes easier, which O_EXCL makes harmless.
    static std::mt19937_64 fallback(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
    for (auto& b : bytes) b = static_cast<unsigned char>(fallback());
  }
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
  return out;
}

bool IsOurTemporary(const std::string& entry, const std::string& prefix) {
  if (entry.size() != prefix.size() + kRandomLength || entry.compare(0, prefix.size(), prefix) != 0)
    return false;
  return std::all_of(entry.begin() + static_cast<long>(prefix.size()), entry.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporaries of `prefix` that no writer holds: a living writer keeps its
// temporary under an flock() from the moment it exists until it is renamed.
void RemoveStaleTemporaries(int dir, const std::string& prefix) {
  int scan = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return;
  DIR* d = ::fdopendir(scan);
  if (!d) {
    ::close(scan);
    return;
  }
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    if (IsOurTemporary(e->d_name, prefix)) stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dir, name.c_str(), 0);
    }
    ::close(fd);  // drops the lock after the name is gone
  }
}

}  // namespace

bool AtomicFile::Open(const std::string& path, unsigned mode, const std::string& tempBase) {
  Abandon();
  name_ = BaseName(path);
  if (name_.empty() || name_ == "." || name_ == "..") return false;
  dir_ = OpenFolderFor(path);
  if (dir_ < 0) return false;
  struct stat old {};
  const bool existed = ::fstatat(dir_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISDIR(old.st_mode)) {
    Abandon();
    errno = EISDIR;
    return false;
  }
  // A FIFO, a device or a socket at the name is somebody's, not a file of ours to replace.
  if (existed && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
    Abandon();
    RefuseNotRegular(path, old.st_mode);
    return false;
  }
  const bool keep = existed && S_ISREG(old.st_mode);
  // No set-id bits survive a rewrite.
  if (keep) mode = old.st_mode & 0777;
  const std::string prefix = (tempBase.empty() ? name_ + ".tmp" : tempBase) + "-";
  RemoveStaleTemporaries(dir_, prefix);
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    std::string temp = prefix + RandomSuffix();
    int fd =
        ::openat(dir_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    // Another writer's sweep may have taken the name between the creation and the lock;
    // then the file we hold has no name left and we start over.
    struct stat st {};
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    fd_ = fd;
    temp_ = temp;
  }
  if (fd_ < 0) {
    Abandon();
    return false;
  }
  if (keep && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Only possible with the rights to do so; otherwise the writer's ownership is fine.
    [[maybe_unused]] int ignored = ::fchown(fd_, old.st_uid, old.st_gid);
  }
  // fchmod is not subject to the umask, so the file gets exactly `mode`.
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) {
    Abandon();
    return false;
  }
  return true;
}

bool AtomicFile::Write(std::string_view data) {
  return fd_ >= 0 && WriteAll(fd_, std::string(data));
}

bool AtomicFile::Commit() {
  if (fd_ < 0) return false;
  bool ok = ::fsync(fd_) == 0;
  // The name moves while we still hold the lock, so no sweep can take it first.
  ok = ok && ::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) == 0;
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  if (!ok) {
    Abandon();
    return false;
  }
  temp_.clear();
  // Make the rename itself durable; a failure here does not undo the write.
  ::fsync(dir_);
  ::close(dir_);
  dir_ = -1;
  return true;
}

void AtomicFile::Abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (dir_ >= 0) {
    if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
    ::close(dir_);
    dir_ = -1;
  }
  temp_.clear();
}

bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  if (path.empty()) return false;
  AtomicFile file;
  return file.Open(path, mode) && file.Write(data) && file.Commit();
}

bool WriteFileAtomicRetrying(const std::string& path, const std::string& data,
                             const RetryPolicy& policy) {
  return policy.Run([&] { return WriteFileAtomic(path, data); });
}

int OpenLockFile(const std::string& path) {
  const std::string name = BaseName(path);
  int dir = OpenFolderFor(path);
  if (dir < 0) return -1;
  const int fd = OpenRegularAt(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW, 0644, path);
  const int err = errno;
  ::close(dir);
  errno = err;
  return fd;
}

int OpenNoFollow(const std::string& path, int flags, unsigned mode) {
  const bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
  int dir = writes ? OpenFolderFor(path)
                   : ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const int fd = OpenRegularAt(dir, BaseName(path), flags | O_NOFOLLOW, mode, path);
  const int err = errno;
  ::close(dir);
  errno = err;
  return fd;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool KeepAside(const std::string& path, const std::string& suffix, std::string* kept) {
  if (kept) kept->clear();
  const std::string name = BaseName(path);
  int dir = OpenFolderFor(path);
  if (dir < 0) return false;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const bool missing = errno == ENOENT;
    ::close(dir);
    return missing;
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    ::close(dir);
    return true;
  }
  constexpr int kMaxCopies = 1000;
  bool moved = false;
  for (int n = 0; n < kMaxCopies && !moved; ++n) {
    const std::string target = name + suffix + (n == 0 ? "" : "." + std::to_string(n));
    // A hard link never replaces an existing name, unlike rename(), and never follows a
    // link at the old name.
    if (::linkat(dir, name.c_str(), dir, target.c_str(), 0) == 0) {
      ::unlinkat(dir, name.c_str(), 0);
    } else if (errno == EEXIST) {
      continue;
    } else {
      // No hard links here (some file systems): a rename that never replaces a name.
      if (::renameat2(dir, name.c_str(), dir, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) continue;
        break;
      }
    }
    moved = true;
    if (kept) *kept = path.substr(0, path.size() - name.size()) + target;
  }
  ::close(dir);
  return moved;
}

std::string ExecutableDir() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  return FolderOf(exe);
}

}  // namespace trvx::platform
