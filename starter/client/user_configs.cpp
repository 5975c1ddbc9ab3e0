#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/archive.h"
#include "platform/file_util.h"
#include "starter/client/client_starter.h"

namespace trvx::starter {

namespace {

// A directory descriptor that closes itself.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

int OpenSubdir(int parent, const std::string& name) {
  if (parent < 0) return -1;
  return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool LoadLocations(std::vector<std::string>& locations) {
  locations.clear();
  std::string data;
  if (!platform::ReadFile(kUserLocationsFile, data)) return false;
  return ParseUserLocations(data, locations);
}

}  // namespace

bool ParseUserLocations(std::string_view bytes, std::vector<std::string>& locations) {
  locations.clear();
  ArchiveReader in(bytes);
  uint32_t count = 0;
  if (!in.ReadCount(count)) return false;
  // Every text takes at least its length byte, so a hostile count fails when the input
  // runs out, long before it could make us allocate much.
  for (uint32_t i = 0; i < count; ++i) {
    std::string text;
    if (!in.ReadString(text)) {
      locations.clear();
      return false;
    }
    locations.push_back(std::move(text));
  }
  return true;
}

bool SplitUserLocation(const std::string& location, std::string& baseDir, std::string& top) {
  const size_t at = location.find(kUserConfigSubPath);
  if (at == std::string::npos) return false;
  // The text before the sub-path: its folder part, and what it glues onto "Halvorn".
  const std::string base = location.substr(0, at);
  const size_t slash = base.rfind('/');
  baseDir = slash == std::string::npos ? "." : base.substr(0, slash + 1);
  top = (slash == std::string::npos ? base : base.substr(slash + 1)) + "Halvorn";
  return true;
}

void RemoveUserConfig(const std::string& location) {
  std::string baseDir, top;
  if (!SplitUserLocation(location, baseDir, top)) return;

  const DirFd baseFd(open(baseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const DirFd halvorn(OpenSubdir(baseFd.get(), top));
  const DirFd tarvex(OpenSubdir(halvorn.get(), "Tarvex"));
  const DirFd version(OpenSubdir(tarvex.get(), "3.0"));
  // Results are not checked: a folder that still holds other files simply stays.
  if (version.valid()) unlinkat(version.get(), kUserConfigFile, 0);
  if (tarvex.valid()) unlinkat(tarvex.get(), "3.0", AT_REMOVEDIR);
  if (halvorn.valid()) unlinkat(halvorn.get(), "Tarvex", AT_REMOVEDIR);
  if (baseFd.valid()) unlinkat(baseFd.get(), top.c_str(), AT_REMOVEDIR);
}

bool RemoveUserConfigs(Launcher& launcher) {
  const auto folder = launcher.ReadInstallPath();
  if (!folder || chdir(folder->c_str()) != 0) return false;
  std::vector<std::string> locations;
  if (!LoadLocations(locations)) return false;
  for (auto it = locations.rbegin(); it != locations.rend(); ++it) RemoveUserConfig(*it);
  ArchiveWriter out;
  out.WriteCount(0);
  return platform::WriteFileAtomic(kUserLocationsFile, out.Bytes());
}

}  // namespace trvx::starter
