/*
 * Exercises the file helpers against real files, links, FIFOs and sockets in temporary folders.
 * Most tests put a file or folder into a chosen state, call a helper, then check the return value,
 * the content, mode and owner left on disk, and that nothing else was touched. Several
 * expectations depend on whether the process runs as root, so those tests skip themselves, adapt
 * the expected result, or run the call in a child that drops its rights. The retry tests replace
 * the pause with a callback, which counts the waits or changes the file between attempts, so no
 * real time passes.
 */
#include "platform/file_util.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "tests/platform/temp_dir.h"

namespace trvx::platform {
namespace {

using test::TempDir;
using ::testing::ElementsAre;

// A failed read is recorded but does not end the test, because a helper that returns a value
// cannot use ASSERT.
std::string Content(const std::string& path) {
  std::string s;
  EXPECT_TRUE(ReadFile(path, s)) << path;
  return s;
}

// Runs `fn` where folder permissions apply: as root, in a child that gave up its rights.
bool RunWithoutRootRights(const std::function<bool()>& fn) {
  // An ordinary user is already bound by folder permissions, so no child is needed.
  if (::geteuid() != 0) return fn();
  // Only the exit status comes back from the child: 0 for true, 1 for false, 2 when the rights
  // could not be dropped. Variables that `fn` changes there stay unchanged in the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since a process that has given up root may no longer change its group.
    // `_exit` leaves without running the parent's exit handlers or flushing its copied output
    // buffers a second time.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Without this check, a child that failed to drop its rights would look like an `fn` that
  // returned false, which is the very result a caller may expect.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop rights";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(WriteFileAtomic, ReplacesContentAndKeepsPermissions) {
  TempDir dir;
  const std::string path = dir.File("TrvxC.cfg");
  // A umask of 077 would cut 0640 down to 0600, so finding 0640 below shows that the mode does not
  // depend on it. The umask belongs to the whole process and is put back for the other tests.
  mode_t old = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0640));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "new files get the mode asked for, umask aside";

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // The length is given because a plain C string would end at the NUL: 6 bytes, the NUL and 8 more
  // make 15. No mode is passed, so the 0600 checked below can only come from the file being
  // replaced.
  ASSERT_TRUE(WriteFileAtomic(path, std::string("second\0with nul", 15)));
  EXPECT_EQ(Content(path), std::string("second\0with nul", 15));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "an administrator's permissions survive a save";

  ASSERT_TRUE(WriteFileAtomic(path, ""));
  EXPECT_EQ(Content(path), "");
  // No temporary files are left behind.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) entries += e.exists();
  EXPECT_EQ(entries, 1u);
}

TEST(WriteFileAtomic, ReplacesALinkAtTheNameAndLeavesItsTargetAlone) {
  // A link planted at the name must not make root rewrite (or re-own) what it points to.
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("victim"), "secret", 0600));
  // Only root may give a file away, so for other users the call is expected to fail and the test
  // goes on with the owner unchanged.
  ASSERT_EQ(::chown(dir.File("victim").c_str(), 65534, 65534), ::geteuid() == 0 ? 0 : -1);
  ASSERT_EQ(::symlink(dir.File("victim").c_str(), dir.File("TrvxC.cfg").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir.File("TrvxC.cfg"), "new", 0640));
  struct stat st {};
  // `lstat` examines the name itself; `stat` would follow a link that was still there and report
  // its target.
  ASSERT_EQ(::lstat(dir.File("TrvxC.cfg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced by our own file";
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "with the mode asked for, not the target's";
  EXPECT_EQ(Content(dir.File("TrvxC.cfg")), "new");
  EXPECT_EQ(Content(dir.File("victim")), "secret");
  ASSERT_EQ(::stat(dir.File("victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(WriteFileAtomic, KeepsTheOwnerAndGroupOfAnExistingFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("TrvxC.log"), "old", 0640));
  ASSERT_EQ(::chown(dir.File("TrvxC.log").c_str(), 0, 65534), 0);
  // The mode is set after the owner because changing the owner of an executable file clears its
  // set-id bits. From 04750 the rewrite must keep 0750 and drop 04000.
  ASSERT_EQ(::chmod(dir.File("TrvxC.log").c_str(), 04750), 0);
  ASSERT_TRUE(WriteFileAtomic(dir.File("TrvxC.log"), "new"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("TrvxC.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "no set-id bit survives a rewrite";
}

// Which folders a program running as root writes into: none that another user could
// fill with links or swap files in.
struct FolderCase {
  const char* what;
  uid_t euid;
  uid_t owner;
  gid_t group;
  mode_t mode;
  // The expected answer, which also decides whether a reason must be given: a refusal has one, an
  // acceptance leaves it empty.
  bool safe;
};

class FolderIsSafeForTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderIsSafeForTest, RootWritesOnlyWhereNoOtherUserCan) {
  const FolderCase& c = GetParam();
  // The record is filled in by hand, so any mix of owner, group and mode can be tried without root
  // and without making a folder.
  struct stat st {};
  st.st_mode = S_IFDIR | c.mode;
  st.st_uid = c.owner;
  st.st_gid = c.group;
  std::string why;
  EXPECT_EQ(FolderIsSafeFor(c.euid, st, &why), c.safe) << c.what;
  EXPECT_EQ(why.empty(), c.safe) << why;
}

// The rows differ in one respect where it matters: 0775 passes with group 0 but fails with group
// 100, and group 100 passes again with 0750, which lacks the group write bit. The last row has
// 0777 and still passes, because the caller is not root.
INSTANTIATE_TEST_SUITE_P(
    Folders, FolderIsSafeForTest,
    ::testing::Values(FolderCase{"root's own folder", 0, 0, 0, 0755, true},
                      FolderCase{"root's group may write", 0, 0, 0, 0775, true},
                      FolderCase{"a user's folder", 0, 1000, 0, 0755, false},
                      FolderCase{"another group may write", 0, 0, 100, 0775, false},
                      FolderCase{"another group may only read", 0, 0, 100, 0750, true},
                      FolderCase{"everyone may write", 0, 0, 0, 0777, false},
                      FolderCase{"sticky /tmp", 0, 0, 0, 01777, false},
                      FolderCase{"a user writes where it likes", 1000, 1000, 1000, 0777, true}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "sticky /tmp" becomes
      // "sticky__tmp". Two descriptions that differ only in punctuation would collide.
      std::string name;
      for (char ch : std::string(info.param.what)) name += std::isalnum(ch) ? ch : '_';
      return name;
    });

TEST(WriteFileAtomic, RootRefusesAFolderAnotherUserCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is for programs running as root";
  TempDir dir;
  const std::string folder = dir.File("user");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // With mode 0755 nobody but the owner can write here, so the refusals below are due to the owner
  // alone.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(WriteFileAtomic(folder + "/TurnOff.flg", "11"));
  EXPECT_FALSE(FileExists(folder + "/TurnOff.flg"));
  EXPECT_LT(OpenLockFile(folder + "/registry.lock"), 0);
  EXPECT_LT(OpenNoFollow(folder + "/TrvxC.log", O_WRONLY | O_CREAT | O_APPEND), 0);

  // Now root owns the folder and only the mode stands in the way. Once that is 0755 again the same
  // write succeeds, which ties the earlier refusals to the folder and not to the name or data.
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  EXPECT_FALSE(WriteFileAtomic(folder + "/TurnOff.flg", "11")) << "a sticky folder too";
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_TRUE(WriteFileAtomic(folder + "/TurnOff.flg", "11"));
}

TEST(WriteFileAtomic, TemporariesHaveRandomNamesAndStaleOnesAreRemoved) {
  TempDir dir;
  const std::string path = dir.File("TrvxS.cfg");
  // A writer that was killed left its temporary; one still writing holds its own.
  const std::string stale = dir.File("TrvxS.cfg.tmp-Ab12Cd34Ef56");
  // This write has finished, so no process holds the file any more, although its 12-character
  // suffix makes it look like a writer's temporary. The "notours" suffix is too short to match.
  ASSERT_TRUE(WriteFileAtomic(stale, "half"));
  const std::string foreign = dir.File("TrvxS.cfg.tmp-notours");
  ASSERT_TRUE(WriteFileAtomic(foreign, "keep"));
  // Opening is what clears stale temporaries: the check below finds the old one gone before
  // anything is written or committed.
  AtomicFile living;
  ASSERT_TRUE(living.Open(path));
  EXPECT_THAT(living.TempName(), ::testing::MatchesRegex("TrvxS\\.cfg\\.tmp-[A-Za-z0-9]{12}"));
  EXPECT_FALSE(FileExists(stale)) << "the killed writer's temporary is gone";

  AtomicFile second;
  ASSERT_TRUE(second.Open(path));
  EXPECT_NE(second.TempName(), living.TempName());
  EXPECT_TRUE(FileExists(dir.File(living.TempName()))) << "a living writer's temporary stays";
  EXPECT_TRUE(FileExists(foreign)) << "only names of our own pattern are touched";
  ASSERT_TRUE(second.Write("second") && second.Commit());
  // The last commit decides the content, not the last open: `living` was opened first but commits
  // second, so "first" replaces "second".
  ASSERT_TRUE(living.Write("first") && living.Commit());
  EXPECT_EQ(Content(path), "first");
  EXPECT_FALSE(FileExists(dir.File(second.TempName())));
}

TEST(OpenNoFollow, NeverOpensThroughALink) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("victim"), "secret"));
  ASSERT_EQ(::symlink(dir.File("victim").c_str(), dir.File("TrvxC.log").c_str()), 0);
  EXPECT_LT(OpenNoFollow(dir.File("TrvxC.log"), O_WRONLY | O_CREAT | O_APPEND), 0);
  EXPECT_LT(OpenLockFile(dir.File("TrvxC.log")), 0);
  EXPECT_EQ(Content(dir.File("victim")), "secret");
}

TEST(KeepAside, NeverReplacesAKeptCopyOrFollowsALink) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("victim"), "secret"));
  // The link occupies the first name KeepAside would use, so the copy has to move on to ".bad.1"
  // instead of writing through the link or replacing it.
  ASSERT_EQ(::symlink(dir.File("victim").c_str(), dir.File("TrvxC.cfg.bad").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir.File("TrvxC.cfg"), "broken"));
  std::string kept;
  ASSERT_TRUE(KeepAside(dir.File("TrvxC.cfg"), ".bad", &kept));
  EXPECT_EQ(kept, dir.File("TrvxC.cfg.bad.1"));
  EXPECT_EQ(Content(kept), "broken");
  EXPECT_EQ(Content(dir.File("victim")), "secret");
  EXPECT_FALSE(FileExists(dir.File("TrvxC.cfg")));
}

TEST(WriteFileAtomic, FailedWriteKeepsTheOldContent) {
  TempDir dir;
  const std::string folder = dir.File("ro");
  const std::string path = folder + "/TrvxS.cfg";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // Mode 0666 rules out the file's own permissions as the cause of the failure; what blocks the
  // save is the folder, which 0555 closes to new entries.
  ASSERT_TRUE(WriteFileAtomic(path, "old content", 0666));
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);  // let an unprivileged child reach it
  // The file itself is writable, but the temporary file cannot be created beside it.
  EXPECT_FALSE(RunWithoutRootRights([&] { return WriteFileAtomic(path, "new content"); }));
  EXPECT_EQ(Content(path), "old content");
  EXPECT_FALSE(WriteFileAtomic(dir.File("missing/folder/x"), "data"));
  EXPECT_FALSE(WriteFileAtomic(folder, "data")) << "a folder is not replaced by a file";
}

TEST(ReadFile, MissingFileAndFolderFail) {
  TempDir dir;
  // The marker text shows that a failed read leaves the caller's string alone instead of clearing
  // it.
  std::string out = "untouched";
  EXPECT_FALSE(ReadFile(dir.File("none"), out));
  EXPECT_FALSE(ReadFile(dir.Path(), out));
  EXPECT_EQ(out, "untouched");
  EXPECT_FALSE(FileExists(dir.File("none")));
  EXPECT_FALSE(FileExists(dir.Path()));
  ASSERT_TRUE(WriteFileAtomic(dir.File("f"), "x"));
  EXPECT_TRUE(FileExists(dir.File("f")));
  EXPECT_TRUE(RemoveFile(dir.File("f")));
  EXPECT_FALSE(RemoveFile(dir.File("f")));
}

// A FIFO, a socket, a device or a folder where a file of ours belongs is refused at once,
// said on standard error, and left as it is; a FIFO never holds the caller in open().
TEST(OpenRegular, EveryOpenRefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket = dir.File("socket");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  // Binding is enough to create the socket's entry in the folder; nothing needs to listen or
  // connect.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string device = dir.File("device");  // a link: only ReadFile follows it
  ASSERT_EQ(::symlink("/dev/null", device.c_str()), 0);
  ASSERT_EQ(::mkdir(dir.File("folder").c_str(), 0700), 0);

  const struct Case {
    std::string path;
    const char* type;
  } cases[] = {{fifo, "a FIFO"}, {socket, "a socket"}, {dir.File("folder"), "a folder"}};
  // A blocking open of the FIFO would never return: the alarm ends the test instead.
  ::alarm(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string said = "refusing " + c.path + ": it is " + c.type + ", not a regular file";
    std::string out = "untouched";
    ::testing::internal::CaptureStderr();
    // Cleared first, so that the value checked next must have been set by this call.
    errno = 0;
    EXPECT_FALSE(ReadFile(c.path, out));
    EXPECT_EQ(errno, kNotRegularFile);
    EXPECT_EQ(FileErrorText(errno), "not a regular file");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(said), std::string::npos);
    EXPECT_EQ(out, "untouched");

    int pauses = 0;
    RetryPolicy policy{15, std::chrono::milliseconds(20), [&](auto) { ++pauses; }};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadFileRetrying(c.path, nullptr, policy));
    // The policy allows 15 attempts, so no pause at all means that the first refusal ended the
    // retrying.
    EXPECT_EQ(pauses, 0) << "waiting does not turn it into a file";
    const std::string retried = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(retried.find(said), retried.rfind(said)) << "said once: " << retried;

    if (c.path != dir.File("folder")) {
      // A FIFO with no other end holds a plain read-only or write-only open, so both directions
      // are tried. The system's own error for opening a socket is a different one, yet callers
      // must see `kNotRegularFile` here too.
      for (int flags : {O_RDONLY, O_RDONLY | O_CREAT, O_WRONLY | O_CREAT | O_APPEND, O_RDWR}) {
        SCOPED_TRACE(flags);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(OpenNoFollow(c.path, flags, 0600), -1);
        EXPECT_EQ(errno, kNotRegularFile) << std::strerror(errno);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(said), std::string::npos);
      }
      EXPECT_EQ(OpenLockFile(c.path), -1);
      EXPECT_EQ(errno, kNotRegularFile);
      FileLock lock;
      EXPECT_FALSE(lock.Acquire(c.path, std::chrono::milliseconds(0)));
    }
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteFileAtomic(c.path, "data"));
    ::testing::internal::GetCapturedStderr();
    struct stat st {};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << "left as it was";
  }
  ::testing::internal::CaptureStderr();
  std::string out;
  // The link is followed to /dev/null, so the type reported is the target's.
  EXPECT_FALSE(ReadFile(device, out));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("it is a character device"),
            std::string::npos);
  ::alarm(0);
  ::close(listener);

  // A regular file opens as before, and blocking again.
  ASSERT_TRUE(WriteFileAtomic(dir.File("file"), "data"));
  const int fd = OpenRegular(dir.File("file"), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
  EXPECT_EQ(Content(dir.File("file")), "data");
}

struct RetryCase {
  // The first `failuresBeforeSuccess` calls fail and the next succeeds, if `attempts` allows that
  // many. Pauses number one fewer than calls, as none follows the last.
  int attempts;
  int failuresBeforeSuccess;
  bool expected;
  int expectedCalls;
  int expectedSleeps;
};

class RetryPolicyTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryPolicyTest, CountsAttemptsAndPausesOnlyBetweenThem) {
  const RetryCase& c = GetParam();
  std::vector<std::chrono::milliseconds> sleeps;
  RetryPolicy policy{c.attempts, std::chrono::milliseconds(20),
                     [&](std::chrono::milliseconds ms) { sleeps.push_back(ms); }};
  int calls = 0;
  // With 3 failures, calls 1 to 3 return false and call 4 returns true, giving 4 calls and 3
  // pauses.
  EXPECT_EQ(policy.Run([&] { return ++calls > c.failuresBeforeSuccess; }), c.expected);
  EXPECT_EQ(calls, c.expectedCalls);
  EXPECT_EQ(static_cast<int>(sleeps.size()), c.expectedSleeps);
  for (auto ms : sleeps) EXPECT_EQ(ms.count(), 20);
}

// The edges are success on the very last attempt (14 failures out of 15) and a limit of 0, which
// still makes one call.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryPolicyTest,
    ::testing::Values(RetryCase{15, 0, true, 1, 0}, RetryCase{15, 3, true, 4, 3},
                      RetryCase{15, 14, true, 15, 14}, RetryCase{15, 100, false, 15, 14},
                      RetryCase{1, 100, false, 1, 0}, RetryCase{0, 100, false, 1, 0}));

TEST(ReadFileRetrying, RetriesUntilTheFileAppearsAndParses) {
  TempDir dir;
  const std::string path = dir.File("TrvxC.cfg");
  int pauses = 0;
  // The file shows up during the second pause with content the parser rejects, and is
  // fixed during the fourth.
  RetryPolicy policy{15, std::chrono::milliseconds(20), [&](std::chrono::milliseconds) {
                       ++pauses;
                       if (pauses == 2) WriteFileAtomic(path, "bad");
                       if (pauses == 4) WriteFileAtomic(path, "good");
                     }};
  std::vector<std::string> seen;
  EXPECT_TRUE(ReadFileRetrying(
      path,
      [&](const std::string& data) {
        seen.push_back(data);
        return data == "good";
      },
      policy));
  EXPECT_EQ(pauses, 4);
  // Attempts 1 and 2 find no file, so the parser is not called. Attempts 3 and 4 read "bad", and
  // attempt 5, after the fourth pause, reads "good".
  EXPECT_THAT(seen, ElementsAre("bad", "bad", "good"));

  int count = 0;
  RetryPolicy quick{15, std::chrono::milliseconds(20), [&](auto) { ++count; }};
  EXPECT_FALSE(ReadFileRetrying(dir.File("never"), nullptr, quick));
  // With no parser given, the missing file alone causes each failure: 15 attempts with 14 pauses
  // between them.
  EXPECT_EQ(count, 14);
}

TEST(WriteFileAtomicRetrying, GivesUpAfterTheAttempts) {
  TempDir dir;
  int pauses = 0;
  RetryPolicy policy{3, std::chrono::milliseconds(1000), [&](auto) { ++pauses; }};
  EXPECT_FALSE(WriteFileAtomicRetrying(dir.File("no/such/folder/f"), "x", policy));
  // Three attempts have two pauses between them; the missing folders are not created along the
  // way.
  EXPECT_EQ(pauses, 2);
  EXPECT_TRUE(WriteFileAtomicRetrying(dir.File("f"), "x", policy));
  EXPECT_EQ(Content(dir.File("f")), "x");
}

TEST(ExecutableDir, IsTheFolderOfThisTestProgram) {
  const std::string folder = ExecutableDir();
  ASSERT_FALSE(folder.empty());
  // Callers add the slash themselves, as the next check does. That check also relies on the test
  // program being built under exactly this name.
  EXPECT_NE(folder.back(), '/');
  EXPECT_TRUE(FileExists(folder + "/platform_file_util_test"));
}

}  // namespace
}  // namespace trvx::platform
