#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace trvx::platform {

// Attempts `action` up to `attempts` times, pausing `pause` between failed attempts.
// Configuration files are retried 15 times 20 ms apart; the starters' system actions
// 15 times 1000 ms apart. The pause is injectable so tests do not wait.
struct RetryPolicy {
  int attempts = 15;
  std::chrono::milliseconds pause{20};
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
  bool Run(const std::function<bool()>& action) const;
};

inline RetryPolicy FileRetry() { return RetryPolicy{15, std::chrono::milliseconds(20), {}}; }

// Every file our programs read or write is a regular file. A FIFO at a configuration's name
// would hold open() (and the program) until somebody writes into it; a device or a socket
// is no file to parse or append to either. So files are opened with O_NONBLOCK, checked
// with fstat, and O_NONBLOCK is cleared again only for a regular file.

// errno when a name is refused for not being a regular file.
inline constexpr int kNotRegularFile = EMEDIUMTYPE;
// "a FIFO", "a character device", "a folder", ... for a file type of st_mode.
std::string FileTypeText(mode_t mode);
// The text of an errno, ours included ("not a regular file").
std::string FileErrorText(int err);
// Opens `path` (flags and mode as open(2); links followed) and keeps it only when it is a
// regular file. Anything else is closed at once, said on standard error as "<program>:
// refusing <path>: it is a FIFO, not a regular file", and gives -1 with errno
// kNotRegularFile.
int OpenRegular(const std::string& path, int flags, unsigned mode = 0644);
// The same relative to an open folder; `shown` names the file in the message.
int OpenRegularAt(int dir, const std::string& name, int flags, unsigned mode,
                  const std::string& shown);

// Reads a whole regular file. False when it cannot be opened or read (errno tells why).
bool ReadFile(const std::string& path, std::string& out);
// Reads with FileRetry(); `parse` may reject the content, which also counts as a failed
// attempt. A name that is not a regular file is not tried again.
bool ReadFileRetrying(const std::string& path, const std::function<bool(const std::string&)>& parse,
                      const RetryPolicy& policy = FileRetry());
// Files that a root program writes go where only root can write, and never through a link:
// a user who can create names in the folder could point one at /etc/shadow, or swap a file
// for a link between a check and the write. Every write below opens the folder once and
// works relative to it (openat), with O_NOFOLLOW, and a temporary of a random name made
// exclusively (O_EXCL).

// Whether a program of effective uid `euid` may write files into a folder with these
// attributes. Anybody may write into their own folders; root only into folders that no
// other user can write (owned by root, not writable by a group other than root's or by
// everyone). False with the reason in `why` ("belongs to uid 1000", ...).
bool FolderIsSafeFor(uid_t euid, const struct stat& folder, std::string* why = nullptr);
// Opens the folder of `path` (O_DIRECTORY) and checks it with FolderIsSafeFor for this
// process. -1 when it cannot be opened or is refused; a refused folder is said once on
// standard error, as "<program>: not writing <path>: <folder> <why>".
int OpenFolderFor(const std::string& path);
// The last part of a path ("TrvxC.cfg" of "/opt/tarvex/TrvxC.cfg").
std::string BaseName(const std::string& path);

// A file replaced as a whole: its new content goes to a temporary "<base>-<12 random
// letters and digits>" beside it (base: "<name>.tmp" unless given), created exclusively and
// held under an flock() while it is written, then renamed over the name in one step, so a
// crash leaves either the old or the new content, never a truncated file. An existing
// regular file keeps its permission bits, owner and group; a link at the name is replaced,
// its target left alone. Temporaries of the same base that no living writer holds (left by
// a killed one) are removed when the next writer opens.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile() { Abandon(); }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // `mode` applies when no regular file exists yet.
  bool Open(const std::string& path, unsigned mode = 0644, const std::string& tempBase = {});
  int Fd() const { return fd_; }
  bool Write(std::string_view data);
  // Flushes, renames over the name and flushes the folder. False leaves the old file.
  bool Commit();
  // Drops the temporary; the file keeps its old content.
  void Abandon();
  // The temporary's name in the folder (tests).
  const std::string& TempName() const { return temp_; }

 private:
  int dir_ = -1;
  int fd_ = -1;
  std::string name_;
  std::string temp_;
};

// open() of a file that is written in place (a log appended to): the folder is checked as
// by OpenFolderFor when `flags` ask for writing or creating, a link at the name is never
// followed, and only a regular file is kept (see OpenRegular). -1 on failure.
int OpenNoFollow(const std::string& path, int flags, unsigned mode = 0644);

// Writes `data` as a whole through an AtomicFile.
bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644);
bool WriteFileAtomicRetrying(const std::string& path, const std::string& data,
                             const RetryPolicy& policy = FileRetry());
// Opens (creating it 0644 when missing) a lock file beside the files it guards: in a folder
// OpenFolderFor accepts, never through a link, and only a regular file. -1 on failure.
int OpenLockFile(const std::string& path);
bool FileExists(const std::string& path);
bool RemoveFile(const std::string& path);
// Moves a file that holds anything out of the way before it is replaced: to "<path><suffix>",
// or "<path><suffix>.1", ".2", ... when that name is taken, so an earlier kept copy is never
// overwritten. True when the file was moved (its new name in `kept`) or when there was nothing
// to keep (missing or empty; `kept` then empty).
bool KeepAside(const std::string& path, const std::string& suffix, std::string* kept = nullptr);
// The folder of the running executable (from /proc/self/exe), without a trailing "/".
std::string ExecutableDir();

}  // namespace trvx::platform
