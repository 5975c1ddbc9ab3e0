#include "platform/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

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

bool ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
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
  return policy.Run([&] {
    std::string data;
    if (!ReadFile(path, data)) return false;
    return !parse || parse(data);
  });
}

bool WriteFileAtomic(const std::string& requested, const std::string& data, unsigned mode) {
  if (requested.empty()) return false;
  // A symbolic link stays in place: the file it points to is the one replaced.
  std::string path = requested;
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real) {
      path = real;
      std::free(real);
    }
  }
  // Keep the permissions and owner the administrator gave an existing file.
  struct stat old {};
  bool existed = ::stat(path.c_str(), &old) == 0;
  if (existed) {
    if (S_ISDIR(old.st_mode)) return false;
    mode = old.st_mode & 07777;
  }
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Only possible with the rights to do so; otherwise the writer's ownership is fine.
    [[maybe_unused]] int ignored = ::fchown(fd, old.st_uid, old.st_gid);
  }
  // fchmod is not subject to the umask, so the file gets exactly `mode`.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return false;
  }
  // Make the rename itself durable; a failure here does not undo the write.
  int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool WriteFileAtomicRetrying(const std::string& path, const std::string& data,
                             const RetryPolicy& policy) {
  return policy.Run([&] { return WriteFileAtomic(path, data); });
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool KeepAside(const std::string& path, const std::string& suffix, std::string* kept) {
  if (kept) kept->clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode) && st.st_size == 0) return true;
  constexpr int kMaxCopies = 1000;
  for (int n = 0; n < kMaxCopies; ++n) {
    const std::string target = path + suffix + (n == 0 ? "" : "." + std::to_string(n));
    // A hard link never replaces an existing name, unlike rename().
    if (::link(path.c_str(), target.c_str()) == 0) {
      ::unlink(path.c_str());
      if (kept) *kept = target;
      return true;
    }
    if (errno == EEXIST) continue;
    // No hard links here (some file systems): a rename to a name that is still free.
    struct stat taken {};
    if (::lstat(target.c_str(), &taken) == 0) continue;
    if (::rename(path.c_str(), target.c_str()) != 0) return false;
    if (kept) *kept = target;
    return true;
  }
  return false;
}

std::string ExecutableDir() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  return FolderOf(exe);
}

}  // namespace trvx::platform
