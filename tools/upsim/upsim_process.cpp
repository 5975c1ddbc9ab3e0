/*
 * Runs the simulator as a child process with its standard input and output on pipes. Start reads
 * the terminal path as the first output line; after that Send writes one command and reads one
 * line back. The request log takes another way: the child gets a file name in a fresh temporary
 * folder, and the log methods read that file anew on each call. Stop is the common clean-up for a
 * failed Start, Kill and the destructor, and it deletes the log, so read the log first.
 */
#include "tools/upsim/upsim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace trvx::upsim {

namespace {

std::string SelfDir() {
  char path[4096];
  // readlink adds no terminating null, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// Reverses UpsSimulator::Escape.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'e')
      out += '\x1b';
    else if (c == 'r')
      out += '\r';
    else if (c == 'n')
      out += '\n';
    else if (c == 'x' && i + 2 < s.size()) {
      // Reads the two digits after the x, so \x1F becomes the single byte 31. The fallback below
      // turns a doubled backslash back into one.
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else
      out += c;
  }
  return out;
}

}  // namespace

UpsimProcess::~UpsimProcess() { Stop(); }

std::string UpsimProcess::Program() {
  // A non-empty variable wins without a check; a wrong path shows up as a spawn error in Start.
  if (const char* env = std::getenv("TRVX_UPSIM"); env && *env) return env;
#ifdef TRVX_UPSIM_PATH
  if (access(TRVX_UPSIM_PATH, X_OK) == 0) return TRVX_UPSIM_PATH;
#endif
  return SelfDir() + "/upsim";
}

bool UpsimProcess::Start(const std::vector<std::string>& args, std::string* error,
                         const std::string& program) {
  Stop();
  // Stored before anything can fail, so Restart can repeat a Start that failed. An empty program
  // stays empty and is looked up again then.
  args_ = args;
  program_ = program;
  // A simulator that has ended (bad arguments, a crash) must show up as a failed write to
  // its console, not as SIGPIPE killing the program that drives it.
  std::signal(SIGPIPE, SIG_IGN);
  // Works at any stage, because Stop skips descriptors and a pid that are still -1 and an empty
  // folder name.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Stop();
    return false;
  };
  char tmpl[] = "/tmp/upsim-XXXXXX";
  if (!mkdtemp(tmpl)) return fail(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = tmpl;
  logPath_ = dir_ + "/requests.log";

  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 do not
  // carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return fail("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return fail("pipe");
  }
  const std::string exe = program.empty() ? Program() : program;
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("--log");
  all.push_back(logPath_);
  std::vector<char*> argv;
  // These pointers refer to the strings in `all`, which must not change until the spawn is done.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  // Returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held out[1], reading would never
  // report the end of output after the child exits.
  close(in[0]);
  close(out[1]);
  // Handed to the members before rc is checked, so that fail closes them.
  toChild_ = in[1];
  fromChild_ = out[0];
  if (rc != 0) return fail("cannot start " + exe + ": " + std::strerror(rc));
  pid_ = pid;
  std::string line;
  if (!ReadLine(line, std::chrono::seconds(10)) || line.empty() || line[0] != '/')
    return fail("upsim printed no terminal path");
  ptyPath_ = line;
  return true;
}

bool UpsimProcess::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // One fixed deadline, so output arriving in pieces or an interrupted poll does not extend the
  // wait.
  const Clock::time_point end = Clock::now() + timeout;
  for (;;) {
    // Looked at before reading, since one read may bring several lines; the rest waits for the
    // next call.
    size_t eol = buffered_.find('\n');
    if (eol != std::string::npos) {
      line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      return true;
    }
    if (fromChild_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fromChild_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[512];
    ssize_t n = read(fromChild_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::string UpsimProcess::Send(const std::string& command, std::chrono::milliseconds timeout) {
  if (toChild_ < 0) return {};
  std::string data = command + "\n";
  // A partial write counts as failure, and the caller gets the same empty string as on a time-out.
  if (write(toChild_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return {};
  std::string line;
  return ReadLine(line, timeout) ? line : std::string();
}

std::string UpsimProcess::Log() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> UpsimProcess::Requests() const {
  std::vector<std::string> requests;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("> ", 0) == 0) requests.push_back(Unescape(line.substr(2)));
  }
  return requests;
}

// Searches the whole log, so text from before the call matches too. It looks at least once, even
// with a zero time-out.
bool UpsimProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + timeout;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void UpsimProcess::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // The child is already reaped, so Stop skips the quit command and the wait and just cleans up.
    pid_ = -1;
  }
  Stop();
}

bool UpsimProcess::Restart(std::string* error) {
  // Start assigns args_ and program_ from its reference parameters; copies keep the two apart.
  const std::vector<std::string> args = args_;
  const std::string program = program_;
  return Start(args, error, program);
}

void UpsimProcess::Stop() {
  if (pid_ > 0) {
    if (toChild_ >= 0) {
      static const char kQuit[] = "quit\n";
      // The result is ignored because the child may already have ended.
      [[maybe_unused]] ssize_t n = write(toChild_, kQuit, sizeof kQuit - 1);
      close(toChild_);
      toChild_ = -1;
    }
    int status = 0;
    bool ended = false;
    // 250 rounds of 20 ms make the five seconds. ECHILD means there is no such child left to wait
    // for.
    for (int i = 0; i < 250 && !ended; ++i) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD))
        ended = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      // Collects the killed child, which would otherwise remain as a zombie.
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (toChild_ >= 0) close(toChild_);
  if (fromChild_ >= 0) close(fromChild_);
  toChild_ = fromChild_ = -1;
  // Leftover output must not be taken for the terminal path by the next Start.
  buffered_.clear();
  ptyPath_.clear();
  if (!dir_.empty()) {
    // rmdir removes only an empty folder, so the log goes first.
    unlink(logPath_.c_str());
    rmdir(dir_.c_str());
    dir_.clear();
  }
}

}  // namespace trvx::upsim
