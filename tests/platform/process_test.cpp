/*
 * Starts real programs through the platform's process functions and checks what each child
 * received, returned and left behind. RunProcess waits and hands back status and output, so its
 * results are compared directly, while StartProcess gives a pid that WaitExit collects before
 * Content reads what the child wrote. StartProgramOutsideService gives no pid, so its tests poll
 * for a file, and FakeSystemdRun, named in TRVX_SYSTEMD_RUN, records what would go to the service
 * manager. SplitCommandLine is checked from a table without starting anything.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_util.h"
#include "tests/platform/fake_systemd_run.h"
#include "tests/platform/temp_dir.h"

namespace trvx::platform {
namespace {

using test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Blocks until the child ends and collects it, so a pid is good for one call. Exit statuses run
// from 0 to 255, so the negative results cannot be mistaken for one: -100 means waitpid did not
// return this child, -200 that it did not exit by itself, as when a signal killed it.
int WaitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -100;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -200;
}

// A failed read is not reported here; the caller's comparison with a non-empty text has to catch
// it.
std::string Content(const std::string& path) {
  std::string s;
  ReadFile(path, s);
  return s;
}

// Arguments that a shell would split, unquote or expand must arrive byte for byte.
const std::vector<std::string> kAwkwardArgs = {
    "two words", "\"quoted\"", "",         "$(touch MARKER)", "`touch MARKER`", "*",
    "a;b|c&&d",  "\\n",        "'single'", "tab\there",       "\xB9\xEA"};

TEST(RunProcess, PassesArgumentsUnchangedWithoutAShell) {
  TempDir dir;
  // printf repeats its format until the arguments run out, so each one comes back followed by a
  // bar, and the empty one still shows as a lone "|".
  std::vector<std::string> args = {"%s|"};
  std::string expected;
  for (auto a : kAwkwardArgs) {
    std::string withDir = a;
    size_t at = withDir.find("MARKER");
    // The 6 is the length of "MARKER". With the full path put in, a shell that expanded "$(touch
    // MARKER)" would create the file exactly where the last check looks, whatever the working
    // folder.
    if (at != std::string::npos) withDir.replace(at, 6, dir.File("marker"));
    args.push_back(withDir);
    expected += withDir + "|";
  }
  std::string out;
  EXPECT_EQ(RunProcess("/usr/bin/printf", args, &out), 0);
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(FileExists(dir.File("marker"))) << "something ran a shell";
}

TEST(RunProcess, ReportsExitStatusAndCapturesBothStreams) {
  std::string out;
  // The shell writes its two lines one after the other, so the text expected next also requires
  // both streams to be merged in the order written.
  EXPECT_EQ(RunProcess("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, &out), 3);
  EXPECT_EQ(out, "out\nerr\n");
  EXPECT_EQ(RunProcess("sh", {"-c", "exit 0"}), 0) << "a bare name is looked up in PATH";
  EXPECT_EQ(RunProcess("/bin/sh", {"-c", "kill -KILL $$"}, &out), -1) << "killed by a signal";
  // A program that cannot be started gives the same -1 as one killed by a signal; the status alone
  // does not tell them apart.
  EXPECT_EQ(RunProcess("/no/such/program", {}, &out), -1);
  EXPECT_EQ(RunProcess("", {}, &out), -1);
  // A large output does not block the child on a full pipe.
  EXPECT_EQ(RunProcess("/usr/bin/head", {"-c", "1000000", "/dev/zero"}, &out), 0);
  // The exact size also shows that the text captured by the first run above is no longer in `out`.
  EXPECT_EQ(out.size(), 1000000u);
}

TEST(RunProcess, ChildGetsDefaultSignalsAndNoStrayDescriptors) {
  // The parent ignores SIGPIPE and blocks SIGTERM, as servers do; the child must not inherit it.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(stray, 0);
  // Neither the descriptor nor its copy at 77 closes on exec, so ls would list both if the start
  // let them through. The high number checks that more than the first few are dealt with.
  ASSERT_EQ(::dup2(stray, 77), 77);

  std::string status, fds;
  // Both results are only stored here and judged after the cleanup below: a failing ASSERT returns
  // at once and would leave SIGTERM blocked and SIGPIPE ignored for the tests that follow.
  int rcStatus = RunProcess("/bin/cat", {"/proc/self/status"}, &status);
  int rcFds = RunProcess("/bin/ls", {"/proc/self/fd"}, &fds);

  ::close(77);
  ::close(stray);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);

  ASSERT_EQ(rcStatus, 0);
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  // Signals 1-31 only: the C library keeps its own real-time signals 32 and 33 ignored.
  size_t ign = status.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // "SigIgn:\t" is 8 characters long, and the mask follows as 16 hex digits in which signal n is
  // bit n-1. An inherited SIGPIPE, number 13, would show as 0x1000; the mask 0x7FFFFFFF keeps bits
  // 0 to 30, signals 1 to 31.
  unsigned long long ignored = std::stoull(status.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << status.substr(ign, 25);
  ASSERT_EQ(rcFds, 0);
  // 0-2 and the folder ls itself reads.
  EXPECT_EQ(fds, "0\n1\n2\n3\n");
}

TEST(StartProcess, HonoursTheWorkingFolder) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("work dir").c_str(), 0755), 0);
  pid_t pid = -1;
  int error = -1;
  // The word after the script becomes $0, so the path of the output file arrives as $1.
  ASSERT_TRUE(StartProcess("/bin/sh", {"-c", "pwd > \"$1\"", "sh", dir.File("pwd.txt")},
                           dir.File("work dir"), &pid, &error));
  EXPECT_EQ(error, 0);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(Content(dir.File("pwd.txt")), dir.File("work dir") + "\n");
}

TEST(StartProcess, RelativeProgramIsFoundFromOurFolderNotTheChilds) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("bin").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("elsewhere").c_str(), 0755), 0);
  // The script writes to a relative name, so finding ran.txt in "elsewhere" proves both halves:
  // the program was looked up from our folder and ran in the one given.
  ASSERT_TRUE(WriteFileAtomic(dir.File("bin/tool"), "#!/bin/sh\necho ran > ran.txt\n", 0755));
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  pid_t pid = -1;
  bool started = StartProcess("bin/tool", {}, dir.File("elsewhere"), &pid);
  // The working folder belongs to the whole process, so it is put back before the start is judged;
  // an early return would leave later tests in the temporary folder.
  ASSERT_EQ(::chdir(here), 0);
  ASSERT_TRUE(started);
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(Content(dir.File("elsewhere/ran.txt")), "ran\n");
}

TEST(StartProcess, PassesArgumentsUnchanged) {
  TempDir dir;
  // Here the output path takes the place of $0, which leaves "$@" holding the awkward arguments
  // alone.
  std::vector<std::string> args = {"-c", "printf '%s|' \"$@\" > \"$0\"", dir.File("args.txt")};
  std::string expected;
  for (const auto& a : kAwkwardArgs) {
    args.push_back(a);
    expected += a + "|";
  }
  pid_t pid = -1;
  ASSERT_TRUE(StartProcess("/bin/sh", args, dir.Path(), &pid));
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(Content(dir.File("args.txt")), expected);
  // The arguments keep the bare word MARKER in this test: the child works in the temporary folder,
  // so an expanded touch would leave the file there.
  EXPECT_FALSE(FileExists(dir.File("MARKER")));
}

TEST(StartProcess, FailuresAreReported) {
  TempDir dir;
  int error = 0;
  pid_t pid = 12345;
  EXPECT_FALSE(StartProcess(dir.File("missing"), {}, "", &pid, &error));
  EXPECT_EQ(error, ENOENT);
  // The program exists, so this ENOENT comes from the folder; the code alone does not say which of
  // the two was missing.
  EXPECT_FALSE(StartProcess("/bin/true", {}, dir.File("no such folder"), nullptr, &error));
  EXPECT_EQ(error, ENOENT);
  ASSERT_TRUE(WriteFileAtomic(dir.File("not-executable"), "#!/bin/sh\n", 0644));
  EXPECT_FALSE(StartProcess(dir.File("not-executable"), {}, "", nullptr, &error));
  EXPECT_NE(error, 0);
  EXPECT_FALSE(StartProcess("", {}, "", nullptr, &error));
  // An executable text without "#!" is not handed to a shell either.
  ASSERT_TRUE(WriteFileAtomic(dir.File("no-shebang"), "touch " + dir.File("marker") + "\n", 0755));
  // The C library's execvp answers ENOEXEC by running the file with a shell. Here the error itself
  // must come back, and the absent marker shows that neither function ran the text.
  EXPECT_FALSE(StartProcess(dir.File("no-shebang"), {}, "", nullptr, &error));
  EXPECT_EQ(error, ENOEXEC);
  EXPECT_EQ(RunProcess(dir.File("no-shebang"), {}), -1);
  EXPECT_FALSE(FileExists(dir.File("marker")));
}

// Under systemd the client's "Run" programs become transient units of their own, outside its
// sandbox, with their folder and arguments; what a direct start refuses is refused before
// anything is handed over.
TEST(StartProgramOutsideService, UnderSystemdStartsATransientUnitOfItsOwn) {
  TempDir dir;
  test::FakeSystemdRun fake(dir.Path());
  test::ScopedEnv starter("TRVX_SYSTEMD_RUN", fake.Program());
  ASSERT_EQ(::mkdir(dir.File("my tools").c_str(), 0755), 0);
  const std::string program = dir.File("my tools/alarm.sh");
  // The text is written under another name and then renamed, so the polling below cannot find a
  // half-written ran.txt.
  ASSERT_TRUE(WriteFileAtomic(
      program, "#!/bin/sh\necho \"$1 in $(pwd)\" > ran.txt.tmp\nmv ran.txt.tmp ran.txt\n", 0755));
  ASSERT_TRUE(StartProgramOutsideService(program, {"on battery"}, dir.File("my tools")));
  const std::string ran = dir.File("my tools/ran.txt");
  // The start does not wait for the program, so the file is polled for, at most 250 times 20 ms,
  // or 5 s. Running out of time shows as the failed read that follows.
  for (int i = 0; i < 250 && !FileExists(ran); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string text;
  ASSERT_TRUE(ReadFile(ran, text));
  EXPECT_EQ(text, "on battery in " + dir.File("my tools") + "\n");
  ReapChildren();

  const auto calls = fake.CallsOnce("systemd-run", 1);
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string>& call = calls[0];
  // Four options, "--", the program and its one argument make 7. This is an ASSERT because the
  // indexing below would run past the end of a shorter call.
  ASSERT_EQ(call.size(), 7u);
  EXPECT_EQ(call[0], "--collect");
  EXPECT_EQ(call[1], "--quiet");
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the unit name free.
  EXPECT_EQ(call[2].rfind("--unit=tarvex-run-", 0), 0u) << call[2];
  EXPECT_EQ(call[3], "--working-directory=" + dir.File("my tools"));
  EXPECT_THAT(std::vector<std::string>(call.begin() + 4, call.end()),
              ElementsAre("--", program, "on battery"));

  // Each start has a unit name of its own.
  ASSERT_TRUE(StartProgramOutsideService(program, {}, ""));
  ReapChildren();
  const auto again = fake.CallsOnce("systemd-run", 2);
  ASSERT_EQ(again.size(), 2u);
  // Element 2 is the --unit option. systemd refuses a transient unit whose name is still loaded,
  // so a fixed name would stop a second start while the first program runs.
  EXPECT_NE(again[1][2], call[2]);

  // Refused here, as a direct start refuses them: nothing reaches the service manager.
  int error = 0;
  EXPECT_FALSE(StartProgramOutsideService(dir.File("missing"), {}, "", &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(StartProgramOutsideService(program, {}, dir.File("no such folder"), &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(fake.Calls("systemd-run").size(), 2u);
}

TEST(StartProgramOutsideService, WithoutSystemdStartsTheProgramItself) {
  TempDir dir;
  test::FakeSystemdRun fake(dir.Path());
  test::ScopedEnv starter("TRVX_SYSTEMD_RUN", "");
  EXPECT_EQ(TransientUnitStarter(), "");
  ASSERT_TRUE(StartProgramOutsideService("/bin/sh", {"-c", "pwd > pwd.txt"}, dir.Path()));
  const std::string ran = dir.File("pwd.txt");
  for (int i = 0; i < 250 && !FileExists(ran); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The shell creates the file before pwd writes to it, so it may still be empty at this point;
  // its existence in the folder given is all that is checked.
  EXPECT_TRUE(FileExists(ran));
  EXPECT_THAT(fake.Calls("systemd-run"), IsEmpty());
  std::string output;
  // Unlike the start above, this call must wait in the direct case too: status 3 and the output
  // come from a child that has finished.
  EXPECT_EQ(RunProcessOutsideService("shutdown", "/bin/sh", {"-c", "echo direct; exit 3"}, &output),
            3);
  EXPECT_EQ(output, "direct\n");
  EXPECT_THAT(fake.Calls("systemd-run"), IsEmpty());
  ReapChildren();
}

TEST(ReapChildren, CollectsFinishedChildrenSoNoneStaysAZombie) {
  pid_t pid = -1;
  ASSERT_TRUE(StartProcess("/bin/true", {}, "", &pid));
  // Wait (with a generous deadline) until the child is gone entirely, zombie included.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    ReapChildren();
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still counts as
    // existing, so ESRCH appears only once the child has been collected.
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  // A child waited for elsewhere is left alone.
  std::string out;
  EXPECT_EQ(RunProcess("/bin/sh", {"-c", "exit 4"}, &out), 4);
}

struct SplitCase {
  const char* line;
  std::vector<std::string> words;
};

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, SplitsLikeASimpleShellWithoutExpanding) {
  EXPECT_THAT(SplitCommandLine(GetParam().line), ElementsAreArray(GetParam().words))
      << GetParam().line;
}

// Double quotes group text and disappear, even inside a word: pre"fix mid"dle becomes one word,
// "prefix middle". An empty pair still makes an empty word, and an unclosed quote runs to the end
// of the line. Single quotes and backslashes are ordinary characters, so 'a b' splits into two
// words that keep their quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLineTest,
    ::testing::Values(SplitCase{"systemctl poweroff", {"systemctl", "poweroff"}},
                      SplitCase{"  systemctl\tpoweroff   --ignore-inhibitors ",
                                {"systemctl", "poweroff", "--ignore-inhibitors"}},
                      SplitCase{"\"/opt/my app/run\" \"a b\" c", {"/opt/my app/run", "a b", "c"}},
                      SplitCase{"a \"\" b", {"a", "", "b"}},
                      SplitCase{"pre\"fix mid\"dle", {"prefix middle"}},
                      SplitCase{"$(reboot) `id` ~ *.cfg $HOME",
                                {"$(reboot)", "`id`", "~", "*.cfg", "$HOME"}},
                      SplitCase{"C:\\dir\\x.exe 'a b'", {"C:\\dir\\x.exe", "'a", "b'"}},
                      SplitCase{"\"unterminated quote", {"unterminated quote"}}, SplitCase{"", {}},
                      SplitCase{"   ", {}}));

}  // namespace
}  // namespace trvx::platform
