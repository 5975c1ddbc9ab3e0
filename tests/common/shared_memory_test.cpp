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
#include <string>
#include <vector>

namespace trvx {
namespace {

// Every test works on its own block name, removed again afterwards.
class SharedMemoryTest : public ::testing::Test {
 protected:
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
  EXPECT_FALSE(mem.Fill(0x55, 8, 1020));
  EXPECT_FALSE(mem.Write(buf, 8, 1020));
  EXPECT_FALSE(mem.Read(buf, 8, 1020));
  EXPECT_FALSE(mem.Read(buf, 1, SIZE_MAX));  // no wrap-around of offset + count
  EXPECT_TRUE(mem.Write(buf, 4, 1020));      // exactly up to the end is fine
  uint8_t back[4] = {};
  EXPECT_TRUE(mem.Read(back, 4, 1020));
  EXPECT_EQ(back[3], 4);
  uint8_t before = 0xEE;
  ASSERT_TRUE(mem.Read(&before, 1, 1019));
  EXPECT_EQ(before, 0);
}

TEST_F(SharedMemoryTest, ClosedOrUnusableBlockFails) {
  CSharedMemory mem;
  uint8_t b = 0;
  EXPECT_FALSE(mem.Read(&b, 1, 0));
  EXPECT_FALSE(mem.Create("bad/name", 1024));
  EXPECT_FALSE(mem.Create("", 1024));
  ASSERT_TRUE(mem.Create(name_, 1024));
  mem.Close();
  EXPECT_FALSE(mem.Write(&b, 1, 0));
}

TEST_F(SharedMemoryTest, ObjectsAreOwnerAndGroupOnly) {
  mode_t old = umask(0);  // a careless umask must not widen the access
  CSharedMemory mem;
  bool ok = mem.Create(name_, 1024);
  umask(old);
  ASSERT_TRUE(ok);
  for (const std::string& object : {name_, name_ + "Mutex"}) {
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm/" + object).c_str(), &st), 0) << object;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << object;
  }
}

TEST_F(SharedMemoryTest, BlockWritableByEveryoneIsRefused) {
  // Somebody else placed the block first and left it open to all users: its permit byte
  // would prove nothing.
  int fd = shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  ASSERT_EQ(ftruncate(fd, 1024), 0);
  close(fd);
  CSharedMemory mem;
  EXPECT_FALSE(mem.Create(name_, 1024));
}

// Any local user can create the names before the server starts. Root takes them back: the
// squatter keeps its own object, cut off from the one both programs now share.
TEST_F(SharedMemoryTest, SquattedObjectsAreReplacedOnlyWhenAsked) {
  struct Case {
    const char* what;
    bool block, lock;
  } cases[] = {{"block", true, false}, {"lock", false, true}, {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSharedMemory::Remove(name_);
    std::vector<int> squatted;
    for (const std::string& object : {c.block ? name_ : "", c.lock ? name_ + "Mutex" : ""}) {
      if (object.empty()) continue;
      int fd = shm_open(("/" + object).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fchmod(fd, 0666), 0);
      ASSERT_EQ(ftruncate(fd, 1024), 0);
      squatted.push_back(fd);
    }
    CSharedMemory refused;
    EXPECT_FALSE(refused.Create(name_, 1024, UntrustedObject::kRefuse));
    EXPECT_TRUE(refused.Replaced().empty());

    CSharedMemory mem;
    ASSERT_TRUE(mem.Create(name_, 1024, UntrustedObject::kReplace));
    ASSERT_EQ(mem.Replaced().size(), squatted.size());
    EXPECT_NE(mem.Replaced()[0].find("mode 0666"), std::string::npos) << mem.Replaced()[0];
    for (const std::string& object : {name_, name_ + "Mutex"}) {
      struct stat st;
      ASSERT_EQ(stat(("/dev/shm/" + object).c_str(), &st), 0) << object;
      EXPECT_EQ(st.st_mode & 0777, 0660u) << object;
    }
    // What the squatter writes into its old block never reaches ours.
    if (c.block) {
      void* old = mmap(nullptr, 1024, PROT_READ | PROT_WRITE, MAP_SHARED, squatted[0], 0);
      ASSERT_NE(old, MAP_FAILED);
      static_cast<uint8_t*>(old)[3] = 0xA5;
      munmap(old, 1024);
    }
    uint8_t b = 0xEE;
    ASSERT_TRUE(mem.Read(&b, 1, 3));
    EXPECT_EQ(b, 0);
    // And the other program, finding our objects, trusts them and replaces nothing.
    CSharedMemory client;
    ASSERT_TRUE(client.Create(name_, 1024, UntrustedObject::kReplace));
    EXPECT_TRUE(client.ExistedBefore());
    EXPECT_TRUE(client.Replaced().empty());
    for (int fd : squatted) close(fd);
  }
}

TEST_F(SharedMemoryTest, LockOfAKilledHolderIsReleased) {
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
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  NamedLock probe;
  ASSERT_TRUE(probe.Open(name_ + "Mutex"));
  EXPECT_FALSE(probe.TryLock()) << "the child should hold the lock";

  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  CSharedMemory mem;
  ASSERT_TRUE(mem.Create(name_, 1024));
  uint8_t b = 7;
  EXPECT_TRUE(mem.Write(&b, 1, 3));
  EXPECT_TRUE(probe.TryLock());
  probe.Unlock();
}

}  // namespace
}  // namespace trvx
