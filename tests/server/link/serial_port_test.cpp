// The serial port over a real pseudo-terminal mapped to a port number, and over a line
// double where a pseudo-terminal cannot show the behaviour.
#include "server/link/serial_port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "platform/serial_port_map.h"
#include "platform/wake_event.h"
#include "tests/server/link/link_test_support.h"

namespace trvx {
namespace {

using namespace std::chrono_literals;
using test::FakeLines;
using test::FakeSerialDevice;
using test::TempDir;

// The controlling side of a pseudo-terminal; its terminal side is what the port opens.
class Pty {
 public:
  // If a step fails, path_ stays empty, which a test can check through Path().
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
  }
  ~Pty() { Close(); }
  // The other side goes away, as a device that is unplugged.
  void Close() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  const std::string& Path() const { return path_; }
  // A failed ASSERT leaves this function but not the test that called it; the test goes on with
  // the failure recorded.
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
  // Reads until `n` bytes arrived or 5 s passed.
  std::string Receive(size_t n) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + 5s;
    // Non-blocking, so that the loop gets back to its deadline when nothing arrives. Missing bytes
    // then show up as a short result instead of a test that hangs. The master stays in this mode
    // afterwards.
    fcntl(master_, F_SETFL, O_NONBLOCK);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      char buf[64];
      ssize_t r = read(master_, buf, sizeof buf);
      if (r > 0)
        got.append(buf, r);
      else
        std::this_thread::sleep_for(5ms);
    }
    return got;
  }

 private:
  int master_ = -1;
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kSettings = "baud=2400 parity=N data=8 stop=1";

TEST(SerialSettings, ParsesTheLineSettingTexts) {
  platform::SerialSettings s;
  ASSERT_TRUE(platform::ParseSerialSettings("baud=9600 parity=N data=8 stop=1", s));
  EXPECT_EQ(s.baud, 9600u);
  EXPECT_EQ(s.parity, 'N');
  EXPECT_EQ(s.dataBits, 8);
  EXPECT_EQ(s.stopBits, 1);
  // A lower-case parity letter is accepted and stored in upper case.
  ASSERT_TRUE(platform::ParseSerialSettings("baud=1200 parity=e data=7 stop=2", s));
  EXPECT_EQ(s.parity, 'E');
  EXPECT_EQ(s.stopBits, 2);
  // The speed is required and has to be one the parser knows, so 1234 fails although it is a
  // number. Unknown keys, values outside their range and a key without a value fail the whole
  // text.
  for (const char* bad : {"", "parity=N", "baud=1234", "baud=2400 stop=3", "baud=2400 data=9",
                          "baud=2400 parity=X", "baud=2400 flow=rts", "baud=-2400", "baud"})
    EXPECT_FALSE(platform::ParseSerialSettings(bad, s)) << bad;
}

TEST(SerialPort, PortWithoutDeviceDoesNotOpen) {
  test::ScopedRegistry registry;
  CSerialPort port;
  EXPECT_FALSE(port.Open(250, kSettings));
  EXPECT_FALSE(port.IsOpen());
  // A failed open leaves the port number at 0, and 0 is itself refused as a port to open, so it
  // can stand for no port.
  EXPECT_EQ(port.PortNumber(), 0u);
  EXPECT_FALSE(port.Open(0, kSettings));
}

TEST(SerialPort, TalksThroughAMappedPseudoTerminal) {
  test::ScopedRegistry registry;
  Pty pty;
  ASSERT_FALSE(pty.Path().empty());
  ASSERT_TRUE(registry.MapPort(5, pty.Path()));

  CSerialPort port;
  EXPECT_FALSE(port.Open(5, "baud=2401"));  // a bad setting fails the open
  EXPECT_FALSE(port.IsOpen());
  // This also shows that the failed open above did not keep hold of the line.
  ASSERT_TRUE(port.Open(5, kSettings));
  EXPECT_TRUE(port.IsOpen());
  EXPECT_EQ(port.PortNumber(), 5u);

  // Nothing waiting: -1 at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.ReadByte(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  ASSERT_TRUE(port.Write(std::string("Q1\r")));
  EXPECT_EQ(pty.Receive(3), "Q1\r");

  // The 0xff has to arrive as 255 and not be confused with the -1 that ReadByte returns for
  // nothing, and the carriage return must not be turned into a line feed.
  pty.Send(std::string("(\xff\r", 3));
  std::string got;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        // ReadByte does not wait, so each pass takes what is there, and WaitUntil comes back for
        // the rest.
        for (int b; (b = port.ReadByte()) >= 0;) got += static_cast<char>(b);
        return got.size() >= 3;
      },
      5s));
  EXPECT_EQ(got, std::string("(\xff\r", 3));

  // A second open of the same line is refused while it is held, root's too.
  {
    // Both ports are in one process, so the hold belongs to the open port and not to the process.
    CSerialPort other;
    EXPECT_FALSE(other.Open(5, kSettings));
  }
  // A pseudo-terminal has no modem lines: the calls report failure instead of pretending.
  bool cts = false, dcd = false;
  EXPECT_FALSE(port.GetLines(cts, dcd));
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.ReadByte(), -1);
}

// Before a request the line is cleared of what came in unasked, but a command sent just
// before (a switch-off that awaits no answer) still goes out whole.
// A reader sleeps until the line has bytes (or it is woken), then takes what has arrived in
// one call: a whole answer is one read, not one call per byte.
TEST(SerialPort, WaitsForTheLineAndReadsWhatArrivedInOneCall) {
  test::ScopedRegistry registry;
  Pty pty;
  ASSERT_TRUE(registry.MapPort(5, pty.Path()));
  CSerialPort port;
  ASSERT_TRUE(port.Open(5, kSettings));
  const std::string answer = "(230.4 229.9 231.0 045 50.0 2.27 25.0 00000000\r";
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    pty.Send(answer);
  });
  const auto start = std::chrono::steady_clock::now();
  port.WaitReadable(5000, nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  later.join();
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 4s);  // woken by the answer, not by the time-out
  uint8_t buffer[256];
  std::this_thread::sleep_for(20ms);  // the whole answer has crossed the pseudo-terminal
  EXPECT_EQ(port.Read(buffer, sizeof buffer), static_cast<long>(answer.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), answer.size()), answer);
  EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);

  // A raised wake (a command in the mailbox) ends the wait although the line is silent.
  platform::WakeEvent wake;
  wake.Raise();
  const auto again = std::chrono::steady_clock::now();
  port.WaitReadable(5000, &wake);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 4s);
  // And a hung-up line ends it too, so the caller sees the hang-up at once.
  wake.Lower();
  pty.Close();
  const auto hup = std::chrono::steady_clock::now();
  port.WaitReadable(5000, &wake);
  EXPECT_LT(std::chrono::steady_clock::now() - hup, 4s);
  EXPECT_TRUE(port.HungUp());
}

// Before a request the line is cleared of what came in unasked, but a command sent just
// before (a switch-off that awaits no answer) still goes out whole.
TEST(SerialPort, DiscardDropsWhatArrivedAndKeepsWhatIsSent) {
  test::ScopedRegistry registry;
  Pty pty;
  ASSERT_TRUE(registry.MapPort(5, pty.Path()));
  CSerialPort port;
  ASSERT_TRUE(port.Open(5, kSettings));
  pty.Send("(000.0 late answer\r");
  ASSERT_TRUE(port.Write(std::string("S01\r")));
  // Gives the bytes time to cross the pseudo-terminal in both directions, so that Discard really
  // has an answer to drop and a sent command to spare.
  std::this_thread::sleep_for(50ms);
  port.Discard();
  EXPECT_EQ(port.ReadByte(), -1);
  // The test has not read the command until now, so clearing the output along with the input would
  // have lost it.
  EXPECT_EQ(pty.Receive(4), "S01\r");
  EXPECT_FALSE(port.HungUp());

  pty.Close();
  EXPECT_TRUE(port.HungUp());
  EXPECT_EQ(port.ReadByte(), -1);
  // Asked again after the failed read, because the hang-up has to stay reported until Close resets
  // it.
  EXPECT_TRUE(port.HungUp());
  port.Close();
  EXPECT_FALSE(port.HungUp());
}

TEST(SerialPort, ClosedPortTouchesNoDevice) {
  auto lines = std::make_shared<FakeLines>();
  // The opener is handed over but no Open follows, so the empty records at the end show that none
  // of the calls reached a device.
  CSerialPort port([&](uint32_t) { return std::make_unique<FakeSerialDevice>(lines); });
  EXPECT_FALSE(port.SetLines(true, false));
  bool cts, dcd;
  EXPECT_FALSE(port.GetLines(cts, dcd));
  EXPECT_FALSE(port.Write(std::string("x")));
  EXPECT_FALSE(port.Purge());
  EXPECT_TRUE(lines->sets.empty());
  EXPECT_TRUE(lines->written.empty());
}

TEST(SerialPort, WriteFinishesAPartlyAcceptedCommand) {
  auto lines = std::make_shared<FakeLines>();
  // The nine bytes of the command are taken as "^S004" and then "ATR1", so Write has to go on
  // after a partial result.
  lines->maxWriteChunk = 5;
  CSerialPort port([&](uint32_t) { return std::make_unique<FakeSerialDevice>(lines); });
  ASSERT_TRUE(port.Open(3, kSettings));
  ASSERT_TRUE(port.Write(std::string("^S004ATR1")));
  EXPECT_EQ(lines->written, "^S004ATR1");
  ASSERT_TRUE(port.SetLines(true, false));
  EXPECT_EQ(lines->sets.back(), std::make_pair(true, false));
}

TEST(SerialPort, WriteToABlockedLineGivesUp) {
  auto lines = std::make_shared<FakeLines>();
  // The double accepts nothing, yet its WaitWritable reports ready at once, so the port has to
  // keep the time limit itself.
  lines->stalled = true;
  CSerialPort port([&](uint32_t) { return std::make_unique<FakeSerialDevice>(lines); });
  ASSERT_TRUE(port.Open(3, kSettings));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(port.Write(std::string("S01\r")));
  auto took = std::chrono::steady_clock::now() - start;
  // The 50 ms allow for timer inaccuracy. The lower bound shows that Write keeps trying for its
  // full stall time, the upper one that it does give up.
  EXPECT_GE(took, std::chrono::milliseconds(CSerialPort::kWriteStallMs - 50));
  EXPECT_LT(took, 10s);
}

// The serial lock folder of a test: its own, never the machine's /run/lock.
class SerialLockTest : public ::testing::Test {
 public:
  // A process that runs until the test ends, and one that has already ended.
  pid_t Living() {
    const pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    children_.push_back(child);
    return child;
  }
  // A process that has the line open, as a program talking on it does.
  pid_t HoldingTheLine() {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(pty_.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      const char ok = fd >= 0 ? 1 : 0;
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    children_.push_back(child);
    char ok = 0;
    const bool opened = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    return opened ? child : -1;
  }
  static pid_t Dead() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }
  static std::string Hdb(long pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
  }

 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TRVX_SERIAL_LOCK_DIR")) old_ = old;
    ::setenv("TRVX_SERIAL_LOCK_DIR", locks_.Path().c_str(), 1);
    ASSERT_FALSE(pty_.Path().empty());
    ASSERT_TRUE(registry_.MapPort(5, pty_.Path()));
  }
  void TearDown() override {
    platform::ReleaseKeptSerialLock(pty_.Path());
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    if (old_) {
      ::setenv("TRVX_SERIAL_LOCK_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TRVX_SERIAL_LOCK_DIR");
    }
  }
  std::string LockFile() const { return locks_.File(platform::UucpLockName(pty_.Path())); }
  std::string LockText() const {
    std::ifstream in(LockFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void PlantLock(const std::string& text, bool old, uid_t owner = 0) {
    std::ofstream(LockFile()) << text;
    ASSERT_EQ(::chown(LockFile().c_str(), owner, owner), 0);
    if (old) {
      const timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, LockFile().c_str(), times, 0), 0);
    }
  }

  TempDir locks_;
  test::ScopedRegistry registry_;
  Pty pty_;
  std::optional<std::string> old_;
  std::vector<pid_t> children_;
};

TEST_F(SerialLockTest, ASecondOpenerIsRefusedWithTheHoldersPidUntilTheLineIsClosed) {
  EXPECT_EQ(platform::UucpLockName("/dev/ttyS0"), "LCK..ttyS0");
  EXPECT_EQ(platform::UucpLockName("/dev/pts/3"), "LCK..pts_3");
  CSerialPort first;
  ASSERT_TRUE(first.Open(5, kSettings));
  EXPECT_EQ(LockText(), Hdb(::getpid()));

  // Another process: the device's flock() stops it, the lock file names the holder.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    int error = 0;
    long holder = 0;
    const bool opened = platform::OpenTermiosDevice(pty_.Path(), &error, &holder) != nullptr;
    const long result[3] = {opened ? 1 : 0, error, holder};
    ::_exit(::write(pipeFds[1], result, sizeof result) == sizeof result ? 0 : 1);
  }
  long result[3] = {};
  ASSERT_EQ(::read(pipeFds[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
  ::waitpid(child, nullptr, 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_EQ(result[0], 0);
  EXPECT_EQ(result[1], EBUSY);
  EXPECT_EQ(result[2], ::getpid());

  // In this process as well; said once on standard error, however often it is tried.
  CSerialPort second;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(second.Open(5, kSettings));
  EXPECT_FALSE(second.Open(5, kSettings));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(pty_.Path() + " is in use by another program (pid " +
                      std::to_string(::getpid()) + ")"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("in use", said.find("in use") + 1), std::string::npos) << said;

  // Closed, the line keeps this process's lock until it opens it again or ends.
  first.Close();
  EXPECT_EQ(LockText(), Hdb(::getpid()));
  ASSERT_TRUE(second.Open(5, kSettings));
  EXPECT_EQ(LockText(), Hdb(::getpid()));
  second.Close();
  platform::ReleaseKeptSerialLock(pty_.Path());
  EXPECT_FALSE(std::ifstream(LockFile()).good());
}

// The lock folder is everybody's: only a lock of a program that may use the line and has it
// open keeps the server off it. What a user plants there (a pid that never ends, their own
// process, a link, a file of their own) is said once, removed, and the line taken.
TEST_F(SerialLockTest, OnlyALockOfAProgramThatHasTheLineOpenKeepsItAndAnyOtherIsTakenOver) {
  constexpr uid_t kNobody = 65534;
  test::TempDir elsewhere;
  const struct Case {
    const char* what;
    std::function<std::string(SerialLockTest&)> text;
    bool old;
    uid_t owner;
    bool link;  // planted as a link to a file holding `text`
    bool opens;
    const char* why;  // what the journal says of a lock that does not count
  } cases[] = {
      {"a program that has the line open",
       [](SerialLockTest& t) { return Hdb(t.HoldingTheLine()); }, true, 0, false, false, ""},
      {"a lock being written", [](SerialLockTest&) { return std::string(); }, false, 0, false,
       false, ""},
      {"an ended program's lock", [](SerialLockTest&) { return Hdb(Dead()); }, false, 0, false,
       true, "no longer runs"},
      {"a pid without the padding", [](SerialLockTest&) { return std::to_string(Dead()); }, false,
       0, false, true, "no longer runs"},
      {"a lock left half-written", [](SerialLockTest&) { return std::string(); }, true, 0, false,
       true, "names no process"},
      {"a lock of no pid at all", [](SerialLockTest&) { return std::string("junk\n"); }, true, 0,
       false, true, "names no process"},
      {"pid 1, which never ends", [](SerialLockTest&) { return Hdb(1); }, false, 0, false, true,
       "does not have"},
      {"a running program without the line", [](SerialLockTest& t) { return Hdb(t.Living()); },
       false, 0, false, true, "does not have"},
      {"a leftover of an earlier process with this pid",
       [](SerialLockTest&) { return Hdb(::getpid()); }, false, 0, false, true,
       "names this process"},
      {"a link to a lock of a program that has the line open",
       [](SerialLockTest& t) { return Hdb(t.HoldingTheLine()); }, false, 0, true, true,
       "symbolic link"},
      {"a user's own file naming a program that has the line open",
       [](SerialLockTest& t) { return Hdb(t.HoldingTheLine()); }, false, kNobody, false, true,
       "neither root nor a member of group"},
  };
  std::set<std::string> saidBefore;  // a reason said for this file is not said again
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.text(*this);
    const std::string target = elsewhere.File("planted");
    auto plant = [&] {
      if (c.link) {
        std::ofstream(target) << text;
        ASSERT_EQ(::symlink(target.c_str(), LockFile().c_str()), 0);
      } else {
        PlantLock(text, c.old, c.owner);
      }
    };
    plant();
    CSerialPort port;
    testing::internal::CaptureStderr();
    EXPECT_EQ(port.Open(5, kSettings), c.opens);
    std::string said = testing::internal::GetCapturedStderr();
    if (c.opens) {
      EXPECT_EQ(LockText(), Hdb(::getpid()));
      struct stat st {};
      ASSERT_EQ(::lstat(LockFile().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      if (saidBefore.insert(std::to_string(c.owner) + c.why).second ||
          std::string(c.why) == "no longer runs") {
        EXPECT_NE(said.find("the lock file " + LockFile() + " of " +
                            (c.owner == 0 ? std::string("root (uid 0)") : "")),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
      }
      if (c.link) EXPECT_EQ(ReadFile(target), text) << "the link's target is left alone";
      // Planted again by the same user: taken again without a second word.
      port.Close();
      platform::ReleaseKeptSerialLock(pty_.Path());
      ::unlink(target.c_str());
      plant();
      testing::internal::CaptureStderr();
      EXPECT_TRUE(port.Open(5, kSettings));
      said = testing::internal::GetCapturedStderr();
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(LockText(), text);
      const long pid = std::atol(text.c_str());
      EXPECT_NE(
          said.find(pid > 0 ? "(pid " + std::to_string(pid) + ")" : "in use by another program;"),
          std::string::npos)
          << said;
    }
    port.Close();
    platform::ReleaseKeptSerialLock(pty_.Path());
    ::unlink(LockFile().c_str());
    ::unlink(target.c_str());
  }
}

// Between the server's own closing of the line (a replugged adapter) and its next open, a
// user of the everybody's lock folder cannot get a lock in: the server's lock stays, and
// it is root's in a sticky folder.
TEST_F(SerialLockTest, TheServersOwnLockStaysAcrossItsClosingAndReopeningOfTheLine) {
  ASSERT_EQ(::chmod(locks_.Path().c_str(), 01777), 0);
  const pid_t sleeper = Living();
  CSerialPort port;
  ASSERT_TRUE(port.Open(5, kSettings));
  for (const std::string& planted : {Hdb(1), Hdb(sleeper), std::string("link")}) {
    SCOPED_TRACE(planted);
    port.Close();
    // A user who is not a member of the device's group tries to put a lock of their own in.
    const pid_t user = ::fork();
    if (user == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::unlink(LockFile().c_str());
      if (planted == "link") ::_exit(::symlink("/etc/hostname", LockFile().c_str()) == 0 ? 0 : 1);
      const int fd = ::open(LockFile().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ::_exit(fd >= 0 && ::write(fd, planted.data(), planted.size()) > 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(user, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the planted lock got in";
    EXPECT_EQ(LockText(), Hdb(::getpid()));
    EXPECT_TRUE(port.Open(5, kSettings));
  }
}

TEST(SerialPortMap, NumbersComeFromTheStore) {
  test::ScopedRegistry registry;
  platform::RegistryStore store = registry.Store();
  // The store maps device to port name, so looking up a port means searching the values. The COM
  // prefix matches in either case, while another prefix or a value stored as a number is passed
  // over, which is why ports 1 and 3 yield no device.
  ASSERT_TRUE(store.SetString(platform::kSerialCommKey, "/dev/pts/77", "COM7"));
  ASSERT_TRUE(store.SetString(platform::kSerialCommKey, "/dev/pts/78", "com12"));
  ASSERT_TRUE(store.SetString(platform::kSerialCommKey, "/dev/pts/79", "LPT1"));
  ASSERT_TRUE(store.SetNumber(platform::kSerialCommKey, "/dev/pts/80", 3));
  EXPECT_EQ(platform::SerialDeviceForPort(store, 7), "/dev/pts/77");
  EXPECT_EQ(platform::SerialDeviceForPort(store, 12), "/dev/pts/78");
  EXPECT_EQ(platform::SerialDeviceForPort(store, 1), "");
  EXPECT_EQ(platform::SerialDeviceForPort(store, 3), "");

  // Filling the map from the devices present keeps what was there.
  EXPECT_TRUE(platform::RefreshSerialPortMap(store));
  EXPECT_EQ(platform::SerialDeviceForPort(store, 7), "/dev/pts/77");
  std::vector<std::string> names = platform::SerialPortNames(store);
  // A lower bound only, because the refresh may add serial devices of the machine that runs the
  // test.
  ASSERT_GE(names.size(), 2u);
  EXPECT_NE(std::find(names.begin(), names.end(), "COM7"), names.end());
  // Stored as "com12" but listed in upper case, so names have one spelling whatever the store
  // holds.
  EXPECT_NE(std::find(names.begin(), names.end(), "COM12"), names.end());
  // Ordered by number, each once.
  std::vector<uint32_t> numbers;
  // Compared as numbers, because as text COM12 would sort before COM7.
  for (const auto& n : names) numbers.push_back(std::stoul(n.substr(3)));
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // Looking at neighbours is enough to find duplicates, since equal numbers stand side by side in
  // a sorted list.
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());

  // Devices found are never given a number already taken.
  std::vector<platform::SerialPortEntry> existing = platform::SerialPortMap(store);
  // What is found depends on the machine; with no further device the loops have nothing to check.
  for (const auto& added : platform::DetectSerialDevices(existing))
    for (const auto& e : existing) {
      EXPECT_NE(added.port, e.port);
      EXPECT_NE(added.device, e.device);
    }
}

}  // namespace
}  // namespace trvx
