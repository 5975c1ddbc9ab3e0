// The terminals of a login-records file of the test's own, one of them a pseudo-terminal the
// test opened: never a real user's terminal.
#include "platform/terminal_message.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/temp_dir.h"

namespace trvx::platform {
namespace {

void AddRecord(const std::string& utmp, const std::string& line, short type = USER_PROCESS) {
  ASSERT_EQ(::utmpxname(utmp.c_str()), 0);
  ::setutxent();
  utmpx u{};
  u.ut_type = type;
  u.ut_pid = ::getpid();
  std::strncpy(u.ut_line, line.c_str(), sizeof u.ut_line);
  std::strncpy(u.ut_id, line.substr(line.size() > 4 ? line.size() - 4 : 0).c_str(), sizeof u.ut_id);
  std::strncpy(u.ut_user, "tester", sizeof u.ut_user);
  ASSERT_NE(::pututxline(&u), nullptr) << line;
  ::endutxent();
}

std::string ReadAvailable(int fd) {
  std::string out;
  char buf[512];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 200) > 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(TerminalMessageTest, ReachesTheTerminalsOfLoggedInUsersAndNothingElse) {
  test::TempDir dir;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);  // "/dev/pts/N"
  ASSERT_EQ(slave.rfind("/dev/", 0), 0u);
  // Raw, so what arrives is exactly what was written.
  const int s = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(s, 0);

  const std::string utmp = dir.Path() + "/utmp";
  std::ofstream(utmp).close();
  std::ofstream(dir.Path() + "/plainfile") << "";
  ASSERT_EQ(::symlink(slave.c_str(), (dir.Path() + "/link").c_str()), 0);
  AddRecord(utmp, slave.substr(5));              // the pty, below /dev
  AddRecord(utmp, "../etc/passwd");              // leads out of the device folder
  AddRecord(utmp, "pts/4242424", DEAD_PROCESS);  // a session that ended
  LoginTerminals terminals(utmp, "/dev");
  EXPECT_EQ(terminals.Send("UPS \x1b[2Jwarning\nline two\n"), 1);
  const std::string got = ReadAvailable(master);
  EXPECT_NE(got.find("UPS  [2Jwarning"), std::string::npos) << got;
  EXPECT_EQ(got.find('\x1b'), std::string::npos);
  EXPECT_NE(got.find("line two"), std::string::npos);
  // Not to the terminal of a user who sees the message in a window: the device's owner.
  struct stat st {};
  ASSERT_EQ(::stat(slave.c_str(), &st), 0);
  EXPECT_EQ(terminals.SendExcept("again\n", [&](uid_t uid) { return uid == st.st_uid; }), 0);
  EXPECT_EQ(terminals.SendExcept("again\n", [&](uid_t uid) { return uid != st.st_uid; }), 1);
  EXPECT_NE(ReadAvailable(master).find("again"), std::string::npos);

  // Below a folder of the test's: a plain file and a link are not terminals.
  const std::string utmp2 = dir.Path() + "/utmp2";
  std::ofstream(utmp2).close();
  AddRecord(utmp2, "plainfile");
  AddRecord(utmp2, "link");
  EXPECT_EQ(LoginTerminals(utmp2, dir.Path()).Send("hello\n"), 0);
  std::ifstream plain(dir.Path() + "/plainfile");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(plain), {}), "");
  EXPECT_EQ(ReadAvailable(master), "");
  ::close(s);
  ::close(master);
}

TEST(TerminalMessageTest, ControlCharactersBecomeBlanksAndLinesEndWithCrLf) {
  EXPECT_EQ(TerminalSafe("a\x07"
                         "b\x1b[31mc\x7f\n"),
            "a b [31mc \r\n");
  EXPECT_EQ(TerminalSafe("\xc2\x9b"
                         "1m \xc5\x82\xc3\xb3"),
            " 1m \xc5\x82\xc3\xb3");
}

}  // namespace
}  // namespace trvx::platform
