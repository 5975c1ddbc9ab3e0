#include "tools/turnoff/turn_off.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/boot_id.h"
#include "platform/file_util.h"
#include "platform/journal.h"
#include "server/link/ups_line_driver.h"

namespace trvx::turnoff {

namespace {

enum Text {
  kTextSwitchingOff,
  kTextStillOn,
  kTextStale,
  kTextNoBootId,
  kTextUnreadable,
  kTextDamaged,
  kTextNoPort,
  kTextNoSignal,
  kTextUntrusted,
};

// English and Polish; the console at the end of a shutdown takes UTF-8.
struct TextPair {
  const char* english;
  const char* polish;
};
constexpr TextPair kTexts[] = {
    {"switching the UPS off: switch-off signal on COM%u for %u s",
     "wyłączanie zasilacza UPS: sygnał wyłączenia na COM%u przez %u s"},
    {"the UPS is still on after %u s; the lines of COM%u are back to normal",
     "zasilacz UPS nadal działa po %u s; linie COM%u przywrócone do stanu normalnego"},
    {"%s is left from an earlier start or shutdown of this computer; the UPS is not switched off",
     "%s pozostał z wcześniejszego uruchomienia lub zamykania komputera; zasilacz UPS nie "
     "zostanie wyłączony"},
    {"the start of this computer cannot be identified, so %s cannot be trusted; the UPS is not "
     "switched off",
     "nie można ustalić bieżącego uruchomienia komputera, więc %s jest niepewny; zasilacz UPS nie "
     "zostanie wyłączony"},
    {"%s cannot be read; the UPS is not switched off",
     "nie można odczytać %s; zasilacz UPS nie zostanie wyłączony"},
    {"%s is damaged; the UPS is not switched off",
     "%s jest uszkodzony; zasilacz UPS nie zostanie wyłączony"},
    {"COM%u cannot be opened; the UPS is not switched off",
     "nie można otworzyć COM%u; zasilacz UPS nie zostanie wyłączony"},
    {"the switch-off signal cannot be given on COM%u; the UPS is not switched off",
     "nie można podać sygnału wyłączenia na COM%u; zasilacz UPS nie zostanie wyłączony"},
    {"%s could have been written by a user other than root; the UPS is not switched off",
     "%s mógł zapisać użytkownik inny niż root; zasilacz UPS nie zostanie wyłączony"},
};

class Reporter {
 public:
  Reporter(std::ostream* log, uint32_t language) : log_(log), language_(language) {}
  void SetLanguage(uint32_t language) { language_ = language; }

  template <typename... Args>
  void Say(Text id, Args... args) const {
    if (!log_) return;
    const char* format = language_ == 1 ? kTexts[id].english : kTexts[id].polish;
    char line[512];
    // The texts are fixed above; only numbers and file paths are filled in.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::snprintf(line, sizeof line, format, args...);
#pragma GCC diagnostic pop
    *log_ << "trvx-turnoff: " << platform::JournalSafe(line) << '\n';
    log_->flush();
  }

 private:
  std::ostream* log_;
  uint32_t language_;
};

std::string TrimEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Whether a file or folder could only have been written by `owner` (and root's group).
bool OnlyOwnerWrites(const struct stat& st, uid_t owner) {
  if (st.st_uid != owner || (st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || st.st_gid == 0;
}

// Reads a file of the folder `dir` that must be a regular file (never a link) that only
// `owner` writes. nullopt with `missing` set when there is none.
std::optional<std::string> ReadTrusted(int dir, const char* name, uid_t owner, bool& missing,
                                       bool& untrusted) {
  missing = untrusted = false;
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    untrusted = errno == ELOOP;
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  char buf[256];
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && !OnlyOwnerWrites(st, owner)) ok = false, untrusted = true;
  for (ssize_t n = 0; ok && (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 || text.size() > 4096) {
      ok = false;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace

Stage ParseStage(const std::string& verb) {
  if (verb == "poweroff") return Stage::kPowerOff;
  if (verb == "halt") return Stage::kHalt;
  if (verb == "reboot") return Stage::kReboot;
  if (verb == "kexec") return Stage::kKexec;
  return Stage::kUnknown;
}

std::optional<TurnOffFlag> ParseTurnOffFlag(const std::string& content) {
  const std::string text = TrimEnd(content);
  // At least one port digit and the language; a port fits nine digits.
  if (text.size() < 2 || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  TurnOffFlag flag;
  flag.language = static_cast<uint32_t>(text.back() - '0');
  if (flag.language > 1) return std::nullopt;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    flag.port = flag.port * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (flag.port == 0) return std::nullopt;  // port 0 is the simulation: no line to switch
  return flag;
}

Outcome RunTurnOff(Stage stage, const TurnOffOptions& options) {
  // A reboot must never cut the power the machine is about to start on again.
  if (stage != Stage::kPowerOff && stage != Stage::kHalt) return Outcome::kNotAsked;

  Reporter say(options.log, options.fallbackLanguage);
  const std::string flagPath = TurnOffFlagPath(options.folder);
  // The flag is an order to cut the power: only root's server may have given it. The folder
  // is opened once and both files are read in it, never through a link.
  const std::string folder = flagPath.substr(0, flagPath.rfind('/'));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat folderStat {};
  if (dir < 0) return Outcome::kNotAsked;
  if (::fstat(dir, &folderStat) != 0 || !OnlyOwnerWrites(folderStat, options.trustedOwner)) {
    const bool present = ::faccessat(dir, kTurnOffFlagName, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(dir);
    if (!present) return Outcome::kNotAsked;
    say.Say(kTextUntrusted, flagPath.c_str());
    return Outcome::kUntrusted;
  }
  bool missing = false, untrusted = false;
  const std::optional<std::string> content =
      ReadTrusted(dir, kTurnOffFlagName, options.trustedOwner, missing, untrusted);
  if (!content) {
    ::close(dir);
    if (missing) return Outcome::kNotAsked;  // no switch-off was asked for
    say.Say(untrusted ? kTextUntrusted : kTextUnreadable, flagPath.c_str());
    return untrusted ? Outcome::kUntrusted : Outcome::kBadFlag;
  }
  const std::optional<TurnOffFlag> flag = ParseTurnOffFlag(*content);
  if (!flag) {
    ::close(dir);
    say.Say(kTextDamaged, flagPath.c_str());
    return Outcome::kBadFlag;
  }
  say.SetLanguage(flag->language);

  // The flag stays behind after every switch-off (the file systems are read-only by now), and
  // a shutdown may be refused after it was written: only a record of this start, written
  // within the last minutes, makes it an order.
  if (!options.bootId || !options.sinceBoot) {
    ::close(dir);
    say.Say(kTextNoBootId, flagPath.c_str());
    return Outcome::kStaleFlag;
  }
  const std::optional<std::string> recorded =
      ReadTrusted(dir, kTurnOffBootName, options.trustedOwner, missing, untrusted);
  ::close(dir);
  if (!recorded && untrusted) {
    say.Say(kTextUntrusted, TurnOffBootPath(options.folder).c_str());
    return Outcome::kUntrusted;
  }
  if (!recorded || !platform::BootRecordIsFresh(*recorded, *options.bootId, *options.sinceBoot,
                                                options.maxAge)) {
    say.Say(kTextStale, flagPath.c_str());
    return Outcome::kStaleFlag;
  }

  CSerialPort port(options.opener);
  if (!port.Open(flag->port, CUPSLineDriver::kSettings)) {
    say.Say(kTextNoPort, flag->port);
    return Outcome::kNoPort;
  }
  const unsigned seconds = static_cast<unsigned>((options.hold.count() + 999) / 1000);
  if (!port.SetLines(true, false)) {
    port.SetLines(false, true);
    say.Say(kTextNoSignal, flag->port);
    return Outcome::kSignalFailed;
  }
  say.Say(kTextSwitchingOff, flag->port, seconds);
  if (options.sleep) {
    options.sleep(options.hold);
  } else {
    std::this_thread::sleep_for(options.hold);
  }
  // Still running: the UPS did not act (many act only on battery). Leave the lines as the
  // server would find them at its next start.
  port.SetLines(false, true);
  say.Say(kTextStillOn, seconds, flag->port);
  return Outcome::kSignalGiven;
}

int ExitCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::kNotAsked:
    case Outcome::kStaleFlag:
    case Outcome::kSignalGiven:
      return 0;
    default:
      return 1;
  }
}

}  // namespace trvx::turnoff
