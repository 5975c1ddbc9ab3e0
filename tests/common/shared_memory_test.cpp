/*
 * Checks the shared block that several programs map under one name, and the named lock that goes
 * with it. The tests cover sharing and bounds, the access rights of the files behind the block,
 * and a lock whose holder is killed. Several need root, because they fork a child that gives up
 * its rights and acts as another user; they are skipped otherwise. Children report through their
 * exit code, since a failed expectation inside them would not reach the parent.
 */
#include "common/shared_memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace trvx {
namespace {

// Every test works on its own block name, removed again afterwards.
class SharedMemoryTest : public ::testing::Test {
 protected:
  // Process id and counter keep names apart between test programs and between tests. Removing
  // first clears what an earlier process with the same id may have left after a crash.
  void SetUp() override {
    static std::atomic<int> counter{0};
    name_ = "Trvx3test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    CSharedMemory::Remove(name_);
  }
  void TearDown() override { CSharedMemory::Remove(name_); }

  std::string name_;
};

TEST_F(SharedMemoryTest, CreatorZeroesAndSecondOpenerSeesTheSameBytes) {
  CSharedMemory server;
  ASSERT_TRUE(server.Create(name_, 1024));
  EXPECT_FALSE(server.ExistedBefore());
  uint8_t all[1024];
  ASSERT_TRUE(server.Read(all, sizeof all, 0));
  for (uint8_t b : all) ASSERT_EQ(b, 0);

  uint8_t permit = 0xA5;
  // The arguments are source, count and offset, so this sets the single byte at offset 3. Fill
  // takes the value first, then count and offset.
  ASSERT_TRUE(server.Write(&permit, 1, 3));

  // The other program finds the block and must not clear it.
  CSharedMemory client;
  ASSERT_TRUE(client.Create(name_, 1024));
  EXPECT_TRUE(client.ExistedBefore());
  uint8_t b = 0;
  ASSERT_TRUE(client.Read(&b, 1, 3));
  EXPECT_EQ(b, 0xA5);
  ASSERT_TRUE(client.Fill(0, 1, 3));
  ASSERT_TRUE(server.Read(&b, 1, 3));
  EXPECT_EQ(b, 0);
}

TEST_F(SharedMemoryTest, AccessPastTheEndFailsAndTouchesNothing) {
  CSharedMemory mem;
  ASSERT_TRUE(mem.Create(name_, 1024));
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // 1020 + 8 = 1028 passes the end at 1024, and the call must fail as a whole instead of doing the
  // four bytes that fit.
  EXPECT_FALSE(mem.Fill(0x55, 8, 1020));
  EXPECT_FALSE(mem.Write(buf, 8, 1020));
  EXPECT_FALSE(mem.Read(buf, 8, 1020));
  // SIZE_MAX + 1 is 0 in size_t, so a plain check of the sum would let this through.
  EXPECT_FALSE(mem.Read(buf, 1, SIZE_MAX));  // no wrap-around of offset + count
  EXPECT_TRUE(mem.Write(buf, 4, 1020));      // exactly up to the end is fine
  uint8_t back[4] = {};
  EXPECT_TRUE(mem.Read(back, 4, 1020));
  // Byte 1023 holds the fourth value of buf, which also shows that the refused reads left buf
  // alone.
  EXPECT_EQ(back[3], 4);
  uint8_t before = 0xEE;
  ASSERT_TRUE(mem.Read(&before, 1, 1019));
  EXPECT_EQ(before, 0);
}

TEST_F(SharedMemoryTest, ClosedOrUnusableBlockFails) {
  CSharedMemory mem;
  uint8_t b = 0;
  EXPECT_FALSE(mem.Read(&b, 1, 0));
  // A name with a slash that is not an absolute path is refused, and so is an empty one.
  EXPECT_FALSE(mem.Create("bad/name", 1024));
  EXPECT_FALSE(mem.Create("", 1024));
  ASSERT_TRUE(mem.Create(name_, 1024));
  mem.Close();
  EXPECT_FALSE(mem.Write(&b, 1, 0));
}

TEST_F(SharedMemoryTest, BlockAndLockArePrivateFilesInAPrivateFolder) {
  mode_t old = umask(0);  // a careless umask must not widen the access
  CSharedMemory mem;
  bool ok = mem.Create(name_, 1024);
  // Put back before the assertion, which would leave the function and keep the open umask for
  // later tests.
  umask(old);
  ASSERT_TRUE(ok) << mem.Error();
  struct stat st;
  // Unlike stat, lstat does not follow a link, so a link in place of the folder would fail the
  // type check.
  ASSERT_EQ(lstat(SharedMemoryFolder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The lock is a file of its own beside the block, with "Mutex" added to the name.
  for (const std::string& object : {name_, name_ + "Mutex"}) {
    ASSERT_EQ(lstat((SharedMemoryFolder() + "/" + object).c_str(), &st), 0) << object;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << object;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << object;
    EXPECT_EQ(st.st_uid, geteuid()) << object;
  }
}

// The folder depends on the user id. An absolute path is used as it stands, which lets other tests
// put blocks in temporary folders.
TEST(SharedMemoryFolder, RootsIsUnderRunAndEveryOtherUserHasItsOwn) {
  EXPECT_EQ(SharedMemoryFolder(0), "/run/tarvex/shm");
  EXPECT_EQ(SharedMemoryFolder(1000), "/tmp/tarvex-1000/shm");
  EXPECT_EQ(SharedMemoryPath("/x/y/Block"), "/x/y/Block");
  EXPECT_EQ(SharedMemoryPath("relative/Block"), "") << "a path must be absolute";
}

// Runs `fn` as the unprivileged user 65534 in a child; its exit code comes back.
int AsNobody(const std::function<int()>& fn) {
  pid_t pid = fork();
  // The child leaves with _exit, so it does not run the parent's exit handlers or flush its copied
  // buffers. 99 means the rights could not be given up; 98, from the parent, that the child did
  // not exit normally.
  if (pid == 0) {
    // The group goes first, because after giving up root the process may no longer change it.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// A local user who starts before the server, or keeps recreating the names while it
// starts, gets nowhere: the names live in a folder only the programs' user can write.
TEST_F(SharedMemoryTest, AnotherUserCanNeitherPlaceNorReplaceTheBlock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  CSharedMemory first;
  ASSERT_TRUE(first.Create(name_, 1024)) << first.Error();
  const std::string folder = SharedMemoryFolder();
  const std::string block = folder + "/" + name_;
  const std::string extra = folder + "/" + name_ + "x";
  // Each step returns its own number, so the failure message tells which one got through; 0 means
  // that all were refused.
  EXPECT_EQ(AsNobody([&] {
              int fd = open(extra.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
              if (fd >= 0) return 1;
              if (unlink(block.c_str()) == 0) return 2;
              if (open(block.c_str(), O_RDWR) >= 0) return 3;
              CSharedMemory squat;
              if (squat.Create(name_, 1024)) return 4;
              return 0;
            }),
            0);
  // A user spinning on the names while the server starts again and again.
  pid_t spinner = fork();
  // The child ends by itself only if it gets a file open (1) or cannot change user (99). Otherwise
  // it spins until it is killed.
  if (spinner == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
    for (;;) {
      unlink(block.c_str());
      unlink((block + "Mutex").c_str());
      int fd = open(block.c_str(), O_RDWR | O_CREAT, 0666);
      if (fd >= 0) _exit(1);
    }
  }
  for (int start = 0; start < 13; ++start) {
    CSharedMemory server;
    ASSERT_TRUE(server.Create(name_, 1024)) << server.Error();
    // Clears the byte first, so the 0x5A read below must come from this round's write through
    // first. Had a name been replaced, the two objects would map different files.
    ASSERT_TRUE(server.Fill(0, 1, 3));
    uint8_t permit = 0x5A;
    ASSERT_TRUE(first.Write(&permit, 1, 3));
    uint8_t seen = 0;
    ASSERT_TRUE(server.Read(&seen, 1, 3));
    EXPECT_EQ(seen, 0x5A) << "both programs still share one block";
  }
  kill(spinner, SIGKILL);
  int status = 0;
  waitpid(spinner, &status, 0);
  // Death by signal means that the child was still trying when it was killed; an exit code would
  // mean that it got through or never started.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the spinner never created a name";
}

// What the programs refuse to use: anything another user could have placed or can change.
TEST_F(SharedMemoryTest, FoldersAndFilesNotOursAloneAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  char tmpl[] = "/tmp/trvx-shm-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  // Each plant spoils one thing in a folder that has just worked. The parent is refused even with
  // the sticky bit of 01777, which only limits who may delete or rename.
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> plant;
  } cases[] = {
      {"folder of another user",
       [](const std::string& f) { EXPECT_EQ(chown(f.c_str(), 65534, 65534), 0); }},
      {"folder others may write",
       [](const std::string& f) { EXPECT_EQ(chmod(f.c_str(), 0777), 0); }},
      {"parent others may write",
       [](const std::string& f) { EXPECT_EQ(chmod(f.substr(0, f.rfind('/')).c_str(), 01777), 0); }},
      {"link at the block's name",
       [](const std::string& f) { EXPECT_EQ(symlink("/etc/passwd", (f + "/Block").c_str()), 0); }},
      {"block of another user",
       [](const std::string& f) {
         int fd = open((f + "/Block").c_str(), O_RDWR | O_CREAT, 0600);
         EXPECT_EQ(fchown(fd, 65534, 65534), 0);
         close(fd);
       }},
      {"block others may read",
       [](const std::string& f) {
         int fd = open((f + "/Block").c_str(), O_RDWR | O_CREAT, 0600);
         // Set with fchmod because the umask may take bits away from the mode given to open.
         EXPECT_EQ(fchmod(fd, 0644), 0);
         close(fd);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A parent of its own for each case keeps a changed owner or mode from affecting the next one.
    const std::string parent = base + "/" + std::to_string(n++);
    const std::string folder = parent + "/shm";
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Shows that the folder is accepted before the change, so the refusal afterwards is due to the
    // plant.
    CSharedMemory good;
    ASSERT_TRUE(good.Create(folder + "/Good", 1024)) << good.Error();
    good.Close();
    c.plant(folder);
    CSharedMemory mem;
    EXPECT_FALSE(mem.Create(folder + "/Block", 1024));
    EXPECT_FALSE(mem.Error().empty());
    struct stat st;
    ASSERT_EQ(stat("/etc/passwd", &st), 0);
    EXPECT_GT(st.st_size, 0) << "nothing was truncated through the link";
  }
  std::filesystem::remove_all(base);
}

TEST_F(SharedMemoryTest, AUserWithoutRootWorksInItsOwnFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  char tmpl[] = "/tmp/trvx-shm-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  // The child has to create the shm folder in here itself, so the base must belong to its user.
  ASSERT_EQ(chown(base.c_str(), 65534, 65534), 0);
  EXPECT_EQ(AsNobody([&] {
              CSharedMemory server, client;
              if (!server.Create(base + "/shm/Block", 1024)) return 1;
              if (!client.Create(base + "/shm/Block", 1024) || !client.ExistedBefore()) return 2;
              uint8_t permit = 0x5A, seen = 0;
              if (!client.Write(&permit, 1, 3) || !server.Read(&seen, 1, 3)) return 3;
              return seen == 0x5A ? 0 : 4;
            }),
            0);
  std::filesystem::remove_all(base);
}

TEST_F(SharedMemoryTest, LockOfAKilledHolderIsReleased) {
  // The pipe tells the parent when the lock is held: the child writes its byte only after Lock has
  // succeeded.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedLock lock;
    if (!lock.Open(name_ + "Mutex") || !lock.Lock()) _exit(1);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();  // dies holding the lock
  }
  // With the parent's write end closed, a child that exits early makes the read return 0 instead
  // of blocking forever.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  NamedLock probe;
  ASSERT_TRUE(probe.Open(name_ + "Mutex"));
  EXPECT_FALSE(probe.TryLock()) << "the child should hold the lock";

  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting for the child makes sure that it is gone, and its lock with it, before the block is
  // used.
  ASSERT_EQ(waitpid(child, &status, 0), child);

  CSharedMemory mem;
  ASSERT_TRUE(mem.Create(name_, 1024));
  uint8_t b = 7;
  EXPECT_TRUE(mem.Write(&b, 1, 3));
  // Also shows that mem does not keep the lock once Create and Write have returned.
  EXPECT_TRUE(probe.TryLock());
  probe.Unlock();
}

}  // namespace
}  // namespace trvx
