#include "platform/file_util.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/platform/temp_dir.h"

namespace trvx::platform {
namespace {

using test::TempDir;
using ::testing::ElementsAre;

std::string Content(const std::string& path) {
  std::string s;
  EXPECT_TRUE(ReadFile(path, s)) << path;
  return s;
}

// Runs `fn` where folder permissions apply: as root, in a child that gave up its rights.
bool RunWithoutRootRights(const std::function<bool()>& fn) {
  if (::geteuid() != 0) return fn();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop rights";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(WriteFileAtomic, ReplacesContentAndKeepsPermissions) {
  TempDir dir;
  const std::string path = dir.File("TrvxC.cfg");
  mode_t old = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0640));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "new files get the mode asked for, umask aside";

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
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

TEST(WriteFileAtomic, ReplacesTheTargetOfASymbolicLinkAndKeepsItsOwner) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("real"), "old", 0640));
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir.File("real").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::symlink("real", dir.File("link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir.File("link"), "new"));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.File("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(Content(dir.File("real")), "new");
  ASSERT_EQ(::stat(dir.File("real").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

TEST(WriteFileAtomic, FailedWriteKeepsTheOldContent) {
  TempDir dir;
  const std::string folder = dir.File("ro");
  const std::string path = folder + "/TrvxS.cfg";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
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

struct RetryCase {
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
  EXPECT_EQ(policy.Run([&] { return ++calls > c.failuresBeforeSuccess; }), c.expected);
  EXPECT_EQ(calls, c.expectedCalls);
  EXPECT_EQ(static_cast<int>(sleeps.size()), c.expectedSleeps);
  for (auto ms : sleeps) EXPECT_EQ(ms.count(), 20);
}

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
  EXPECT_THAT(seen, ElementsAre("bad", "bad", "good"));

  int count = 0;
  RetryPolicy quick{15, std::chrono::milliseconds(20), [&](auto) { ++count; }};
  EXPECT_FALSE(ReadFileRetrying(dir.File("never"), nullptr, quick));
  EXPECT_EQ(count, 14);
}

TEST(WriteFileAtomicRetrying, GivesUpAfterTheAttempts) {
  TempDir dir;
  int pauses = 0;
  RetryPolicy policy{3, std::chrono::milliseconds(1000), [&](auto) { ++pauses; }};
  EXPECT_FALSE(WriteFileAtomicRetrying(dir.File("no/such/folder/f"), "x", policy));
  EXPECT_EQ(pauses, 2);
  EXPECT_TRUE(WriteFileAtomicRetrying(dir.File("f"), "x", policy));
  EXPECT_EQ(Content(dir.File("f")), "x");
}

TEST(ExecutableDir, IsTheFolderOfThisTestProgram) {
  const std::string folder = ExecutableDir();
  ASSERT_FALSE(folder.empty());
  EXPECT_NE(folder.back(), '/');
  EXPECT_TRUE(FileExists(folder + "/platform_file_util_test"));
}

}  // namespace
}  // namespace trvx::platform
