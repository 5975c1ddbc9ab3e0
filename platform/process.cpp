#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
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
