#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace trvx::platform {

// Puts a message on the terminals of the users who are logged in, as `wall` does. An
// interface so that tests never reach the machine's real terminals.
class TerminalMessenger {
 public:
  virtual ~TerminalMessenger() = default;
  // `text` is UTF-8 with "\n" line ends; returns how many terminals took it.
  virtual int Send(const std::string& text) = 0;
  // The same, but not to the terminals whose owner `skip` names (a user who sees the
  // message in a window already). This default cannot tell owners and sends to all.
  virtual int SendExcept(const std::string& text, const std::function<bool(uid_t)>& skip) {
    (void)skip;
    return Send(text);
  }
};

// The terminals of the user-process entries of a login-records file (utmp): each entry's
// line below `deviceRoot`. Only character devices are written, never through a link, and
// never blocking: a terminal that does not take the whole message at once is skipped.
class LoginTerminals final : public TerminalMessenger {
 public:
  explicit LoginTerminals(std::string utmpPath = "/run/utmp", std::string deviceRoot = "/dev");
  int Send(const std::string& text) override { return SendExcept(text, {}); }
  // The owner of a terminal is the owner of its device, as login sets it.
  int SendExcept(const std::string& text, const std::function<bool(uid_t)>& skip) override;

 private:
  std::string utmpPath_;
  std::string deviceRoot_;
};

// `text` made safe for a terminal: every control character but the line end (escape
// sequences included, which a UPS name from the network could carry) becomes a blank, and
// line ends become CR LF, since a terminal in raw mode would not return the carriage.
std::string TerminalSafe(const std::string& utf8);

}  // namespace trvx::platform
