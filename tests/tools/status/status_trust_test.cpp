// What trvx-status believes and prints: only a client running as root or as the caller, a
// bounded document, and texts that can never forge a line or a field of its output.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/status/status_report.h"
#include "tools/status/status_source.h"

namespace trvx::status {
namespace {

// Creates the process's one QCoreApplication on first use and hands back the same object
// afterwards. The object keeps references to argc and argv, so both are static and outlive it. It
// is never deleted, which keeps it alive across tests. Each test calls this before its
// ReadSnapshot.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "status-trust-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// The healthy answer: state 0 and nStatus 0. One test must refuse it because of who serves it,
// another must get it back byte for byte.
constexpr const char* kFakeNormal =
    "{\"format\":1,\"ups\":[{\"address\":\"127.0.0.1\",\"state\":0,\"nStatus\":0}]}";

// A snapshot server in a child process, as user `uid`, that answers every connection with
// `serve` and then closes it.
class FakeSnapshotServer {
 public:
  // Returns only after the child has reported that it listens or has ended. The pipe carries that
  // report, so once Ok() is true a client can connect at once without retrying.
  FakeSnapshotServer(const std::string& path, uid_t uid, std::function<void(int)> serve) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    // The child leaves only through _exit or a signal, so it never runs the test program's exit
    // handlers or flushes its copied output buffers.
    if (pid_ == 0) {
      ::close(ready[0]);
      // The group changes first, because after giving up root the process could no longer change
      // it. Both come before the socket is made, so the socket, its file and the serving process
      // belong to uid.
      if (uid != ::geteuid() &&
          (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
        _exit(2);
      ::signal(SIGPIPE, SIG_IGN);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
        _exit(3);
      ::chmod(path.c_str(), 0777);
      char c = 'r';
      // Sent only after bind and listen have succeeded. An earlier failure ends the child without
      // this byte.
      if (::write(ready[1], &c, 1) != 1) _exit(4);
      for (;;) {
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0) continue;
        serve(peer);
        ::close(peer);
      }
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own write end, so if the child dies early this read returns 0
    // instead of blocking, and ok_ stays false.
    ok_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  // The accept loop has no way out, so the child must be killed, then waited for so that no zombie
  // remains. The check matters when fork failed: kill with pid -1 would signal every process the
  // caller may signal.
  ~FakeSnapshotServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Repeats after short writes until the whole text is out, and gives up on the first error, for
// example when the reader has already closed.
void WriteAll(int fd, const char* text) {
  for (size_t done = 0, n = std::strlen(text); done < n;) {
    const ssize_t w = ::write(fd, text + done, n - done);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

TEST(SnapshotCandidates, TheSystemClientComesFirst) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SnapshotCandidates(1000, nullptr, "/tmp/tarvex-1000/trvxc.sock"),
            (V{"/run/tarvex/trvxc.sock", "/tmp/tarvex-1000/trvxc.sock"}));
  // When the caller's own path is the system path, it is listed once, not twice.
  EXPECT_EQ(SnapshotCandidates(0, nullptr, "/run/tarvex/trvxc.sock"),
            (V{"/run/tarvex/trvxc.sock"}));
  // A path given as the second argument replaces the whole list, the system socket included.
  EXPECT_EQ(SnapshotCandidates(1000, "/x/y.sock", "/tmp/tarvex-1000/trvxc.sock"), (V{"/x/y.sock"}));
}

// A user who plants a socket where an account without a runtime folder looks must not be
// able to report "Normal" for a UPS on battery.
TEST(ReadSnapshot, ASocketOfAnotherUserIsNotBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  App();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // QTemporaryDir makes a folder only its owner can enter, and the child must create its socket
  // there as uid 65534.
  ASSERT_EQ(::chmod(dir.path().toLocal8Bit().constData(), 0777), 0);
  const std::string path = dir.filePath("trvxc.sock").toStdString();
  FakeSnapshotServer planted(path, 65534, [](int fd) { WriteAll(fd, kFakeNormal); });
  ASSERT_TRUE(planted.Ok());
  QByteArray json;
  std::string error;
  EXPECT_FALSE(ReadSnapshot(path, json, error));
  EXPECT_NE(error.find("served by uid 65534, neither root nor this user"), std::string::npos)
      << error;
  EXPECT_TRUE(json.isEmpty());
}

// Runs trvx-status with `args` as a user who is neither root nor the socket's owner (root
// drops to nobody; anybody else meets a socket that admits nobody); its standard error.
std::string StatusAsStranger(const std::string& socket, const std::vector<std::string>& args,
                             int& code) {
  int err[2];
  if (::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0))
      _exit(100);
    ::setenv("TRVX_STATUS_SOCKET", socket.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(TRVX_STATUS_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TRVX_STATUS_PATH, argv.data());
    _exit(101);
  }
  ::close(err[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return text;
}

// The client's socket lives in a folder of root and group tarvex: a user outside the group
// is refused, and must hear why rather than "no running TrvxC".
TEST(ReadSnapshot, ARefusedUserIsToldToJoinGroupTarvex) {
  App();
  QTemporaryDir dir;  // 0700: only its owner passes
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.filePath("trvxc.sock").toStdString();
  FakeSnapshotServer own(path, ::geteuid(), [](int fd) { WriteAll(fd, kFakeNormal); });
  ASSERT_TRUE(own.Ok());
  if (::geteuid() != 0) ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  int code = 0;
  const std::string err = StatusAsStranger(path, {}, code);
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find(path + " refuses this user: you are not a member of group tarvex"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("adduser USER tarvex"), std::string::npos) << err;
  EXPECT_EQ(err.find("no running TrvxC"), std::string::npos) << err;
}

TEST(ReadSnapshot, OurOwnClientIsBelieved) {
  App();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.filePath("trvxc.sock").toStdString();
  // With the caller's own uid the child skips the user change, so this test also runs without
  // root.
  FakeSnapshotServer own(path, ::geteuid(), [](int fd) { WriteAll(fd, kFakeNormal); });
  ASSERT_TRUE(own.Ok());
  QByteArray json;
  std::string error;
  ASSERT_TRUE(ReadSnapshot(path, json, error)) << error;
  EXPECT_EQ(json, QByteArray(kFakeNormal));
}

TEST(ReadSnapshot, AnEndlessStreamStopsAtTheCap) {
  App();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.filePath("trvxc.sock").toStdString();
  FakeSnapshotServer endless(path, ::geteuid(), [](int fd) {
    static char block[65536];
    std::memset(block, ' ', sizeof block);
    // Ends only when a write fails, which happens once the reader closes its end. The cap of
    // 1048576 bytes is 16 of these blocks, so the 17th goes past it.
    while (::write(fd, block, sizeof block) > 0) {
    }
  });
  ASSERT_TRUE(endless.Ok());
  QByteArray json;
  std::string error;
  // The message checked next names the size, so a read that merely ran into the 20 second limit
  // would not pass.
  EXPECT_FALSE(ReadSnapshot(path, json, error, std::chrono::seconds(20)));
  EXPECT_NE(error.find("sent more than 1048576 bytes"), std::string::npos) << error;
  EXPECT_TRUE(json.isEmpty());
}

// Texts a server or a snapshot sends are the UPS's words, never lines or fields of ours.
TEST(StatusOutput, ControlCharactersNeverForgeALineOrAField) {
  UpsReport u;
  u.address = "10.0.0.9";
  u.location = "Hall\r\nTARVEX OK - Normal | 'load'=1%";
  u.manufacturer = "Acme\nups.state: Normal";
  u.model = "M\x1b[2J";
  u.state = 1;
  u.readings.nStatus = 1;
  u.readings.wLoad = 40;
  const std::string text = FormatKeyValue({u});
  EXPECT_EQ(text.find("\nups.state: Normal"), std::string::npos) << text;
  EXPECT_NE(text.find("ups.manufacturer: Acme\\x0Aups.state: Normal\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ups.model: M\\x1B[2J\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ups.state: On battery\n"), std::string::npos) << text;

  UpsReport other = u;
  other.address = "x'=1;;;|";
  const CheckResult check = FormatCheck({u, other});
  EXPECT_EQ(check.code, 1);
  EXPECT_EQ(check.line.find_first_of("\r\n\x1b"), std::string::npos) << check.line;
  EXPECT_EQ(std::count(check.line.begin(), check.line.end(), '|'), 1)
      << "only the one that starts the performance data: " << check.line;
  EXPECT_NE(check.line.find("Hall\\x0D\\x0ATARVEX OK - Normal \\x7C 'load'=1% [10.0.0.9]: "
                            "On battery"),
            std::string::npos)
      << check.line;
  EXPECT_NE(check.line.find("'x\\x27\\x3D1;;;\\x7C_load'=40%"), std::string::npos) << check.line;

  const std::string prom = FormatPrometheus({u});
  EXPECT_EQ(prom.find('\r'), std::string::npos) << prom;
  EXPECT_NE(prom.find("location=\"Hall\\\\x0D\\nTARVEX OK"), std::string::npos) << prom;
}

// A setting the client cannot read makes the check a warning, whatever the UPS does, short
// of a worse state; its text follows the states and never starts the performance data.
TEST(StatusOutput, WarningsBesideTheStatesRaiseTheCheckToWarning) {
  UpsReport u;
  u.address = "10.0.0.9";
  u.state = 0;
  u.readings.wLoad = 40;
  const std::string said = "the shutdown command in /etc/x|y line 4 cannot be read: x will run";
  const struct Case {
    int state;
    std::vector<std::string> warnings;
    int code;
  } cases[] = {
      {0, {}, 0}, {0, {said}, 1}, {1, {said}, 1}, {2, {said}, 2}, {9, {said}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    u.state = c.state;
    const CheckResult r = FormatCheck({u}, c.warnings);
    EXPECT_EQ(r.code, c.code) << r.line;
    EXPECT_EQ(r.line.find("shutdown command") != std::string::npos, !c.warnings.empty());
    EXPECT_EQ(std::count(r.line.begin(), r.line.end(), '|'), 1) << r.line;
  }
  const CheckResult none = FormatCheck({}, {said});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.line,
            "TARVEX WARNING - no UPS watched; the shutdown command in /etc/x\\x7Cy "
            "line 4 cannot be read: x will run");
}

// A local server that lost its line says why through the client: the check names it.
TEST(StatusOutput, TheCheckNamesWhyALocalServerHasNoCommunication) {
  UpsReport u;
  u.address = "127.0.0.1";
  u.fromClient = true;
  u.state = 8;
  u.noCommCause = "the serial line /dev/ttyS0 is in use by another program (pid 812)";
  const CheckResult check = FormatCheck({u});
  EXPECT_EQ(check.code, 2);
  EXPECT_EQ(check.line,
            "TARVEX CRITICAL - [127.0.0.1]: No communication (the serial line /dev/ttyS0 is in "
            "use by another program (pid 812))");
  std::vector<UpsReport> parsed;
  std::string error;
  ASSERT_TRUE(ParseSnapshot(
      R"({"format":1,"ups":[{"address":"127.0.0.1","state":8,"noCommCause":"held by pid 9"}]})",
      parsed, error))
      << error;
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].noCommCause, "held by pid 9");
}

}  // namespace
}  // namespace trvx::status
