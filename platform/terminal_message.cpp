/*
 * Writes a text to the terminals of logged-in users and counts those that took it whole.
 * SendExcept gathers the distinct lines from the login records, closes the records, and only then
 * opens the devices below deviceRoot_. TerminalSafe prepares the text once for all of them.
 */
#include "platform/terminal_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <set>

namespace trvx::platform {

namespace {

// A terminal line of the records ("pts/3", "tty1"): letters, digits and one level of
// folder, nothing that could lead out of the device folder.
bool PlainLine(const std::string& line) {
  if (line.empty() || line.front() == '/' || line.find("..") != std::string::npos) return false;
  for (char c : line) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

LoginTerminals::LoginTerminals(std::string utmpPath, std::string deviceRoot)
    : utmpPath_(std::move(utmpPath)), deviceRoot_(std::move(deviceRoot)) {}

int LoginTerminals::SendExcept(const std::string& text, const std::function<bool(uid_t)>& skip) {
  std::set<std::string> lines;
  // The utmpx functions share one file name and read position across the process, so two calls
  // must not overlap.
  if (::utmpxname(utmpPath_.c_str()) != 0) return 0;
  ::setutxent();
  while (const utmpx* u = ::getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    // ut_line has no terminating zero when the name fills the field, hence the bounded length.
    std::string line(u->ut_line, ::strnlen(u->ut_line, sizeof u->ut_line));
    if (PlainLine(line)) lines.insert(line);
  }
  ::endutxent();
  const std::string message = TerminalSafe(text);
  int reached = 0;
  for (const std::string& line : lines) {
    const std::string path = deviceRoot_ + "/" + line;
    // O_NONBLOCK keeps a stalled terminal from holding up the rest; O_NOCTTY keeps it from
    // becoming our controlling terminal.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // The skip test gets the owner of the device, not the user named in the record. A partial
    // write is not counted.
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && !(skip && skip(st.st_uid)) &&
        ::write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size())) {
      ++reached;
    }
    ::close(fd);
  }
  return reached;
}

std::string TerminalSafe(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size() + 16);
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c == '\n') {
      out += "\r\n";
    } else if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      out += ' ';  // the C1 controls, which some terminals obey as escapes
      // Steps over the second byte, so the pair C2 9B becomes one space.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace trvx::platform
