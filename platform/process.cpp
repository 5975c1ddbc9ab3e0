#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace trvx::platform {

namespace {

std::mutex gChildrenMutex;
std::vector<pid_t> gChildren;  // started by StartProcess, not yet collected

// A relative program path names a file relative to our own folder, not to the child's new
// working folder, so the result does not depend on `workDir`.
std::string ResolveProgram(const std::string& program) {
  if (program.empty() || program[0] == '/' || program.find('/') == std::string::npos)
    return program;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return program;
  return std::string(cwd) + "/" + program;
}

std::vector<char*> MakeArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The child starts with default signal handling and nothing blocked: the parent may ignore
// SIGPIPE or block signals for its own threads, which must not leak into other programs.
struct SpawnAttr {
  posix_spawnattr_t attr;
  explicit SpawnAttr(bool newSession) {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

bool StartProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workDir, pid_t* pid, int* error) {
  if (program.empty()) {
    if (error) *error = EINVAL;
    return false;
  }
  std::string path = ResolveProgram(program);
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  // Only the standard streams are passed on, like a start without inherited handles.
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions.fa, workDir.c_str());
  SpawnAttr attr(true);
  auto argv = MakeArgv(path, args);
  pid_t child = -1;
  int rc = ::posix_spawnp(&child, path.c_str(), &actions.fa, &attr.attr, argv.data(), environ);
  if (rc != 0) {
    if (error) *error = rc;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(gChildrenMutex);
    gChildren.push_back(child);
  }
  if (pid) *pid = child;
  if (error) *error = 0;
  return true;
}

int RunProcess(const std::string& program, const std::vector<std::string>& args,
               std::string* output) {
  if (program.empty()) return -1;
  std::string path = ResolveProgram(program);
  int pipeFds[2] = {-1, -1};
  if (output && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  if (output) {
    posix_spawn_file_actions_adddup2(&actions.fa, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions.fa, pipeFds[1], 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  SpawnAttr attr(false);
  auto argv = MakeArgv(path, args);
  pid_t child = -1;
  int rc = ::posix_spawnp(&child, path.c_str(), &actions.fa, &attr.attr, argv.data(), environ);
  if (output) ::close(pipeFds[1]);
  if (rc != 0) {
    if (output) ::close(pipeFds[0]);
    return -1;
  }
  if (output) {
    output->clear();
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) break;
      output->append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
  }
  return WaitFor(child);
}

std::string TransientUnitStarter() {
  if (const char* over = std::getenv("TRVX_SYSTEMD_RUN")) return over;
  struct stat st {};
  const bool systemd = ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  return systemd && ::geteuid() == 0 ? "systemd-run" : "";
}

namespace {

// A unit name of its own for every start: two programs of one event run side by side, and
// one left running from an earlier start of the client keeps its name.
std::string TransientUnitName(const std::string& purpose) {
  static std::atomic<unsigned> started{0};
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return "--unit=tarvex-" + purpose + "-" + std::to_string(::getpid()) + "-" + std::to_string(ms) +
         "-" + std::to_string(++started);
}

std::vector<std::string> TransientUnitArgs(const std::vector<std::string>& options,
                                           const std::string& program,
                                           const std::vector<std::string>& args) {
  std::vector<std::string> all = options;
  all.push_back("--");
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

bool StartProgramOutsideService(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workDir, int* error) {
  const std::string starter = TransientUnitStarter();
  if (starter.empty()) return StartProcess(program, args, workDir, nullptr, error);
  if (program.empty()) {
    if (error) *error = EINVAL;
    return false;
  }
  // What a direct start would refuse is refused here too, so the caller can log it; the
  // unit's own failures are in the service manager's journal.
  const std::string path = ResolveProgram(program);
  char cwd[PATH_MAX];
  const std::string here = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
  // Without a folder of its own the program starts where the client runs, as directly.
  const std::string folder = workDir.empty()     ? here
                             : workDir[0] == '/' ? workDir
                                                 : here + "/" + workDir;
  struct stat st {};
  int refused = 0;
  if (path.find('/') != std::string::npos) {
    if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), X_OK) != 0) {
      refused = errno;
    } else if (!S_ISREG(st.st_mode)) {
      refused = EACCES;
    }
  }
  if (refused == 0 && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) refused = ENOENT;
  if (refused != 0) {
    if (error) *error = refused;
    return false;
  }
  const std::vector<std::string> options = {"--collect", "--quiet", TransientUnitName("run"),
                                            "--working-directory=" + folder};
  return StartProcess(starter, TransientUnitArgs(options, path, args), "", nullptr, error);
}

int RunProcessOutsideService(const std::string& purpose, const std::string& program,
                             const std::vector<std::string>& args, std::string* output) {
  const std::string starter = TransientUnitStarter();
  if (starter.empty()) return RunProcess(program, args, output);
  if (program.empty()) return -1;
  // --wait gives the command's exit status, --pipe its output.
  return RunProcess(
      starter,
      TransientUnitArgs({"--collect", "--quiet", "--wait", "--pipe", TransientUnitName(purpose)},
                        ResolveProgram(program), args),
      output);
}

void ReapChildren() {
  std::lock_guard<std::mutex> lock(gChildrenMutex);
  // Only our own children: a blanket waitpid(-1) would steal the exit status of processes
  // that RunProcess or Qt wait for on other threads.
  gChildren.erase(std::remove_if(gChildren.begin(), gChildren.end(),
                                 [](pid_t pid) {
                                   int status = 0;
                                   pid_t r = ::waitpid(pid, &status, WNOHANG);
                                   return r == pid || (r < 0 && errno == ECHILD);
                                 }),
                  gChildren.end());
}

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (char c : commandLine) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;  // "" on its own is an empty argument
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

}  // namespace trvx::platform
