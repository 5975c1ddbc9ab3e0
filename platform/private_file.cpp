/*
 * Reads and writes files meant for their owner alone. Reading opens the file first and checks the
 * open descriptor afterwards, so the checks and the reads concern the same file even if the path
 * is replaced meanwhile.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_util.h"
#include "platform/registry_store.h"

namespace trvx::platform {

std::string PathBesideRegistry(const std::string& registryPath, const std::string& name) {
  // Built only to turn an empty path into the default one; the constructor touches no file.
  RegistryStore store(registryPath);
  const std::string& p = store.Path();
  const size_t slash = p.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  return dir + (dir == "/" ? "" : "/") + name;
}

std::optional<std::string> ReadOwnerOnlyFile(const std::string& path, size_t maxSize,
                                             std::string* why) {
  auto refuse = [&](const std::string& reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (why) why->clear();
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; fstat then refuses it.
  // O_NOFOLLOW concerns the last path component only, so linked folders still work.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return refuse("it is a symbolic link");
    return refuse(errno == ENOENT ? "" : std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  if (st.st_uid != geteuid()) return refuse("it belongs to another user");
  if ((st.st_mode & 077) != 0) return refuse("others may read or change it (chmod 600)");
  if (st.st_size > static_cast<off_t>(maxSize)) return refuse("it is too large");
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::strerror(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may grow after fstat, so the limit is checked again on what was really read.
    if (data.size() > maxSize) return refuse("it is too large");
  }
  return data;
}

bool WriteOwnerOnlyFile(const std::string& path, const std::string& data) {
  // A new file is made 0600 from the start; an old one with looser bits is tightened after
  // the rename (the rename replaces a link, it never writes through one).
  if (!WriteFileAtomic(path, data, 0600)) return false;
  return chmod(path.c_str(), 0600) == 0;
}

}  // namespace trvx::platform
