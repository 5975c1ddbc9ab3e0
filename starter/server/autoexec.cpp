#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_util.h"
#include "starter/server/server_starter.h"

namespace trvx::starter {

namespace {

// The attributes of one file that the edit takes away and puts back: read-only as the write
// permission bits, hidden/system/archive as the extended attribute (absent: none set).
struct FileAttributes {
  mode_t mode = 0;
  std::optional<std::string> dos;
};

// Remembers the attributes of `path`; false with errno set when the file cannot be examined.
bool Remember(const std::string& path, FileAttributes& attrs) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  attrs.mode = st.st_mode & 07777;
  attrs.dos.reset();
  char buf[64];
  const ssize_t n = getxattr(path.c_str(), kDosAttributesName, buf, sizeof buf);
  if (n >= 0) attrs.dos = std::string(buf, static_cast<size_t>(n));
  return true;
}

// Clears read-only (gives the owner write permission) and hidden, system and archive.
bool Clear(const std::string& path, const FileAttributes& attrs) {
  if (chmod(path.c_str(), attrs.mode | S_IWUSR) != 0) return false;
  if (attrs.dos && removexattr(path.c_str(), kDosAttributesName) != 0 && errno != ENODATA) {
    return false;
  }
  return true;
}

// Puts the remembered attributes back; a file system without user attributes keeps the
// permission bits only.
void Restore(const std::string& path, const FileAttributes& attrs) {
  chmod(path.c_str(), attrs.mode);
  if (attrs.dos) {
    setxattr(path.c_str(), kDosAttributesName, attrs.dos->data(), attrs.dos->size(), 0);
  }
}

bool ReadAll(int fd, std::string& out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;  // the length cannot be found
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[4096];
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The lines of `text` that neither name `command` (in any letter case) nor carry the marker.
std::string KeptLines(const std::string& text, const std::string& command) {
  const std::string upperCommand = Upper(command);
  std::string kept;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(pos, end - pos);
    pos = end;
    if (Upper(line).find(upperCommand) != std::string::npos) continue;
    if (line.find(kAutoexecMarker) != std::string::npos) continue;
    kept += line;
  }
  return kept;
}

}  // namespace

std::optional<std::string> SwitchOffCommand(const std::string& folder) {
  // The short form of a folder is the folder itself here; like the short-name query, it
  // fails for a folder that does not exist.
  struct stat st;
  if (folder.empty() || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  std::string command = folder;
  if (command.back() != '/') command.push_back('/');
  return command + "TurnOff.exe";
}

bool EditAutoexec(Launcher& launcher, bool add) {
  const auto folder = launcher.ReadInstallPath();
  if (!folder) return false;
  const auto command = SwitchOffCommand(*folder);
  if (!command) return false;
  const auto boot = launcher.ReadRegString(kSetupKey, kBootDir);
  if (!boot || boot->empty()) return false;
  const std::string sep = boot->back() == '/' ? "" : "/";
  const std::string bat = *boot + sep + "autoexec.bat";
  const std::string bak = *boot + sep + "autoexec.bak";

  FileAttributes bakAttrs, batAttrs;
  bool bakExisted = false;
  bool batExisted = false;
  if (Remember(bak, bakAttrs)) {
    bakExisted = true;
    if (!Clear(bak, bakAttrs)) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  auto restoreBoth = [&] {
    if (bakExisted) Restore(bak, bakAttrs);
    if (batExisted) Restore(bat, batAttrs);
  };

  if (Remember(bat, batAttrs)) {
    batExisted = true;
    if (!Clear(bat, batAttrs)) {
      restoreBoth();
      return false;
    }
  } else {
    const bool missing = errno == ENOENT;
    if (!missing || !add) {
      restoreBoth();
      return missing;  // when removing, a missing file leaves nothing to remove
    }
    // When adding, go on: the file is created below.
  }

  // Copy autoexec.bat into the backup. The copy must be safe before the file is rewritten,
  // so a backup that cannot be written ends the edit with both files untouched.
  std::string copy;
  {
    const int batFd = platform::OpenNoFollow(bat, O_RDWR | O_CREAT | O_APPEND, 0644);
    if (batFd < 0) {
      restoreBoth();
      return false;
    }
    const bool read = ReadAll(batFd, copy);
    close(batFd);
    if (!read) {
      restoreBoth();
      return false;
    }
    const int bakFd = platform::OpenNoFollow(bak, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool saved = bakFd >= 0 && WriteAll(bakFd, copy) && fsync(bakFd) == 0;
    if (bakFd >= 0) close(bakFd);
    if (!saved) {
      restoreBoth();
      return false;
    }
  }

  const std::string kept = KeptLines(copy, *command);
  const int fd = platform::OpenNoFollow(bat, O_WRONLY | O_TRUNC);
  if (fd < 0) {
    restoreBoth();
    return false;
  }
  if (add) {
    const std::string block =
        std::string(kAutoexecMarker) + "\n" + *command + "\n" + kAutoexecMarker + "\n";
    if (!WriteAll(fd, block)) {
      close(fd);
      restoreBoth();
      return false;
    }
  }
  const bool complete = WriteAll(fd, kept);
  close(fd);

  bool bakDeleted = false;
  if (!add && complete) bakDeleted = unlink(bak.c_str()) == 0;
  if (bakExisted && !bakDeleted) Restore(bak, bakAttrs);
  if (batExisted) Restore(bat, batAttrs);
  return complete;
}

}  // namespace trvx::starter
