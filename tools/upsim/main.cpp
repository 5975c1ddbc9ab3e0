// upsim: a UPS on a pseudo-terminal, for tests and demonstrations of the UPS link.
//
// Usage:
//   upsim --protocol caret|q1|esc [--manufacturer TEXT] [--model TEXT] (caret, q1)
//         [--items LIST1/LIST2] (caret)
//         [--family 0-11] [--rating CODE] (esc) [--time-factor F] [--log FILE]
//         [--link PATH]
//
// Opens a pseudo-terminal and prints the path of its terminal side as the first line on
// standard output (with --link, PATH: a symbolic link to the terminal side, replaced by every
// upsim started with the same PATH, so a simulator killed and started again is found behind
// the same path, as a replugged USB adapter is); put that path behind a port number in the
// serial port map
// ("Hardware\DeviceMap\SERIALCOMM", value name = path, data = "COMn") and the server talks
// to it as to a UPS of the chosen protocol at any baud rate:
//   caret  items 17 19 22 24 51 55 56 / 65 69 73 76 77 82 83 84 85, MAN and MOD from
//          --manufacturer and --model (default UPSIM Power, UPSIM Caret 1000), ST1..ST3, ATR,
//          SDA, PSD (switch off after n s), STD (start again n s after the command);
//          --items replaces the two item lists, e.g. --items 17,55/83 or --items /
//   q1     "I" with --manufacturer (default Kyd) and --model (default PV4R2_530), "Q1" with
//          input 230.4, output 231.0, load 45 %, 2.27 V per cell; "S<mm>", "S<mm>R<mmmm>", "C"
//   esc    family --family (default 2; 6 to 11 are families the server does not know) and
//          rating code --rating (digit, default 1), "S", "W", "V00",
//          "X<mm>", "O<mmmm>" (restart minutes), "P<mm>"
// --time-factor F divides every switch-off and restart delay by F (60: a minute becomes 1 s).
//
// Standard input takes one command per line and answers each with one line ("ok <command>",
// "error ..." or, for "state", the state line):
//   mains fail | mains return | battery low | battery ok | bypass on | bypass off |
//   reducing | boosting | normal | switch off | switch on | silent on | silent off |
//   echo on | echo off | pause N | state | quit
// "silent on" makes the UPS answer nothing (an echo still comes back); "pause N" makes it
// answer nothing for N seconds and then answer every request of the pause at once, late, as
// a UPS that hiccups does; "echo on" sends every
// request back before the answer, as some Q1 units do. Every request received ("> " and its escaped
// bytes) and every timed event ("event: ...") goes to the --log file, or to standard error without
// one. The program ends on "quit", at the end of standard input, or on SIGTERM/SIGINT.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/upsim/ups_simulator.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int Usage(const char* message) {
  std::fprintf(stderr,
               "upsim: %s\nusage: upsim --protocol caret|q1|esc [--manufacturer TEXT] "
               "[--model TEXT] [--items L1/L2] [--family 0-11] [--rating CODE] [--time-factor F] "
               "[--log FILE] [--link PATH]\n",
               message);
  return 2;
}

bool ParseIntArg(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using trvx::upsim::Protocol;
  using trvx::upsim::UpsSimulator;
  UpsSimulator::Options options;
  bool haveProtocol = false;
  std::string logPath;
  std::string linkPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--protocol") {
      if (!(v = value())) return Usage("--protocol needs a value");
      std::string p = v;
      if (p == "caret")
        options.protocol = Protocol::Caret;
      else if (p == "q1")
        options.protocol = Protocol::Q1;
      else if (p == "esc")
        options.protocol = Protocol::Esc;
      else
        return Usage("unknown protocol");
      haveProtocol = true;
    } else if (a == "--manufacturer") {
      if (!(v = value())) return Usage("--manufacturer needs a value");
      options.manufacturer = v;
    } else if (a == "--model") {
      if (!(v = value())) return Usage("--model needs a value");
      options.model = v;
    } else if (a == "--items") {
      if (!(v = value())) return Usage("--items needs LIST1/LIST2");
      std::string lists = v;
      size_t slash = lists.find('/');
      if (slash == std::string::npos ||
          lists.find_first_not_of("0123456789,/") != std::string::npos ||
          lists.find('/', slash + 1) != std::string::npos || lists.size() > 120)
        return Usage("--items needs two comma-separated number lists split by /");
      options.items1 = lists.substr(0, slash);
      options.items2 = lists.substr(slash + 1);
    } else if (a == "--family") {
      if (!(v = value()) || !ParseIntArg(v, 0, 11, options.family))
        return Usage("--family needs a number 0-11");
    } else if (a == "--rating") {
      if (!(v = value()) || !ParseIntArg(v, 0, 9, options.rating))
        return Usage("--rating needs a digit");
    } else if (a == "--time-factor") {
      if (!(v = value())) return Usage("--time-factor needs a value");
      char* end = nullptr;
      options.timeFactor = std::strtod(v, &end);
      if (end == v || *end != '\0' || !(options.timeFactor > 0 && options.timeFactor <= 1e6))
        return Usage("--time-factor needs a positive number");
    } else if (a == "--log") {
      if (!(v = value())) return Usage("--log needs a file");
      logPath = v;
    } else if (a == "--link") {
      if (!(v = value()) || !*v) return Usage("--link needs a path");
      linkPath = v;
    } else if (a == "--help" || a == "-h") {
      Usage("a UPS on a pseudo-terminal");
      return 0;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (!haveProtocol) return Usage("--protocol is required");

  FILE* log = stderr;
  if (!logPath.empty()) {
    log = std::fopen(logPath.c_str(), "a");
    if (!log) {
      std::fprintf(stderr, "upsim: cannot open log %s: %s\n", logPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::fprintf(stderr, "upsim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  const char* name = ptsname(master);
  if (!name) {
    std::fprintf(stderr, "upsim: no terminal name: %s\n", std::strerror(errno));
    return 1;
  }
  std::string slavePath = name;
  // Holding the terminal side open keeps its settings between the server's opens and spares
  // us the hang-up that follows the last close. Raw, so nothing is echoed or translated.
  int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    std::fprintf(stderr, "upsim: cannot open %s: %s\n", slavePath.c_str(), std::strerror(errno));
    return 1;
  }
  termios t{};
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  if (!linkPath.empty()) {
    // Made beside the link and renamed over it, so the path never names nothing while an
    // older link is replaced.
    const std::string temporary = linkPath + ".upsim-" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(slavePath.c_str(), temporary.c_str()) != 0 ||
        rename(temporary.c_str(), linkPath.c_str()) != 0) {
      std::fprintf(stderr, "upsim: cannot link %s to %s: %s\n", linkPath.c_str(), slavePath.c_str(),
                   std::strerror(errno));
      unlink(temporary.c_str());
      return 1;
    }
  }

  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  UpsSimulator sim(options);
  sim.log = [log](const std::string& line) {
    std::fprintf(log, "%s\n", line.c_str());
    std::fflush(log);
  };

  std::printf("%s\n", linkPath.empty() ? slavePath.c_str() : linkPath.c_str());
  std::fflush(stdout);

  std::string console;
  bool stdinOpen = true;
  char buffer[512];
  while (!g_stop && !sim.QuitRequested() && stdinOpen) {
    int64_t next = sim.NextEventIn(NowMs());
    int timeout = next < 0 ? 200 : static_cast<int>(next < 200 ? next : 200);
    pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int r = poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) break;
    sim.Tick(NowMs());
    if (std::string late = sim.Resume(NowMs()); !late.empty()) WriteAll(master, late);
    if (r > 0 && (fds[0].revents & POLLIN)) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) {
        std::string reply = sim.Receive(std::string(buffer, static_cast<size_t>(n)), NowMs());
        if (!reply.empty()) WriteAll(master, reply);
      }
    }
    if (r > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        stdinOpen = false;
      } else {
        console.append(buffer, static_cast<size_t>(n));
        for (size_t eol; (eol = console.find('\n')) != std::string::npos;) {
          std::string line = console.substr(0, eol);
          console.erase(0, eol + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.find_first_not_of(" \t") == std::string::npos) continue;
          std::string ack;
          sim.Command(line, NowMs(), ack);
          std::printf("%s\n", ack.c_str());
          std::fflush(stdout);
          if (sim.QuitRequested()) break;
        }
        if (console.size() > 4096) console.clear();  // no line that long is a command
      }
    }
  }
  close(slave);
  close(master);
  if (!linkPath.empty()) {
    // Only our own link goes; a simulator started since may have replaced it.
    char target[4096];
    ssize_t n = readlink(linkPath.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == slavePath) unlink(linkPath.c_str());
  }
  if (log != stderr) std::fclose(log);
  return 0;
}
