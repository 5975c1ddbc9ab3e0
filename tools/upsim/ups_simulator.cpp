/*
 * Plays the device end of a UPS serial line. Receive cuts incoming bytes into requests by the
 * rules of the chosen protocol, and each whole request goes through Answer to that protocol's
 * function, which builds the reply from the shared state flags or changes them. Console lines
 * reach the same flags through Command, so a reply shows whatever the console last set. Delays are
 * kept as absolute due times on the caller's nowMs clock, and nothing happens by itself. The
 * caller must use one clock for all calls, sleep no longer than NextEventIn says, then call Tick
 * and Resume.
 */
#include "tools/upsim/ups_simulator.h"

#include <cstdio>
#include <sstream>
#include <vector>

namespace trvx::upsim {

namespace {

constexpr size_t kMaxRequest = 256;  // longer garbage is dropped, never buffered without end
constexpr size_t kMaxHeld = 65536;   // request bytes kept through a pause
constexpr int64_t kMaxPauseSeconds = 86400;
constexpr char kEsc = 0x1B;

std::string Format(const char* fmt, auto... args) {
  char buffer[256];
  int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
  if (n < 0) return {};
  // snprintf returns the length the whole text would have had, so 256 or more means it was cut and
  // the 255 characters before the terminator are taken.
  return std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
}

// Takes plain digits, without sign or blank. The limit of nine digits keeps the value at 999999999
// or less, so later products with 60 or 1000 fit in 64 bits. On failure `out` keeps its old value.
bool ParseInt(const std::string& s, int64_t& out) {
  if (s.empty() || s.size() > 9) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Caret data frame: "^D" + three-digit length + data.
std::string CaretData(const std::string& data) { return Format("^D%03zu", data.size()) + data; }

}  // namespace

UpsSimulator::UpsSimulator(const Options& options) : options_(options) {
  // Scaled divides by this factor, so zero or less falls back to real time.
  if (options_.timeFactor <= 0) options_.timeFactor = 1.0;
  const bool q1 = options_.protocol == Protocol::Q1;
  if (options_.manufacturer.empty()) options_.manufacturer = q1 ? "Kyd" : "UPSIM Power";
  if (options_.model.empty()) options_.model = q1 ? "PV4R2_530" : "UPSIM Caret 1000";
}

std::string UpsSimulator::Escape(const std::string& bytes) {
  std::string out;
  // Unsigned, because a negative char would be widened with its sign and print as eight hex
  // digits; the byte 0xFF must give \xFF.
  for (unsigned char c : bytes) {
    if (c == 0x1B)
      out += "\\e";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c < 0x20 || c >= 0x7F)
      out += Format("\\x%02X", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Turns seconds into milliseconds of simulated time: with a factor of 60, 120 s become 2000 ms.
// Negative delays count as zero.
uint64_t UpsSimulator::Scaled(int64_t seconds) const {
  if (seconds < 0) seconds = 0;
  return static_cast<uint64_t>(static_cast<double>(seconds) * 1000.0 / options_.timeFactor);
}

// The order of the tests is the precedence: with the mains failed and bypass on, the result is 1,
// and with the output off it is 5 whatever else holds.
int UpsSimulator::Status() const {
  if (!outputOn_) return 5;
  if (!mains_) return 1;
  if (bypass_) return 2;
  return avr_;
}

std::string UpsSimulator::Resume(uint64_t nowMs) {
  if (!paused_ || nowMs < pauseEndMs_) return {};
  // Must be cleared before Receive is called, or Receive would put the bytes straight back into
  // held_. Delays in the held requests count from this moment, not from their arrival.
  paused_ = false;
  Log("event: pause over");
  std::string held;
  held.swap(held_);
  return Receive(held, nowMs);
}

// pending_ survives between calls, so a request may arrive in pieces, and one call may complete
// several requests, whose answers are joined in order.
std::string UpsSimulator::Receive(const std::string& bytes, uint64_t nowMs) {
  if (paused_) {
    // Kept to be answered late; a pause of hours cannot grow it without end.
    if (held_.size() < kMaxHeld) held_ += bytes.substr(0, kMaxHeld - held_.size());
    return {};
  }
  std::string out;
  for (char c : bytes) {
    bool complete = false;
    switch (options_.protocol) {
      case Protocol::Caret:
        // A caret starts afresh even in the middle of a frame, so a request that was cut off does
        // not swallow the next one.
        if (c == '^') pending_.clear();
        if (pending_.empty() && c != '^') continue;  // noise between requests
        pending_.push_back(c);
        // Five bytes hold the caret, the type letter and the three length digits. "^S006PSD120"
        // announces six bytes and is complete at 5 + 6 = 11.
        if (pending_.size() >= 5) {
          int64_t len = 0;
          if (!ParseInt(pending_.substr(2, 3), len) || (pending_[1] != 'P' && pending_[1] != 'S')) {
            Log("> " + Escape(pending_) + " (malformed)");
            pending_.clear();
            continue;
          }
          complete = pending_.size() == 5 + static_cast<size_t>(len);
        }
        break;
      case Protocol::Q1:
        pending_.push_back(c);
        // Only the carriage return ends a request here; any other byte, a line feed included,
        // becomes part of it.
        complete = c == '\r';
        break;
      case Protocol::Esc:
        if (c == kEsc) pending_.clear();
        if (pending_.empty() && c != kEsc) continue;
        pending_.push_back(c);
        complete = c == '\r';
        break;
    }
    if (!complete) {
      if (pending_.size() > kMaxRequest) {
        Log("> " + Escape(pending_) + " (too long)");
        pending_.clear();
      }
      continue;
    }
    std::string request;
    request.swap(pending_);
    Log("> " + Escape(request));
    // An echoing UPS echoes even while it gives no answers.
    if (echo_) out += request;
    // Answer also carries out commands, so a silent UPS logs a switch-off request but does not
    // schedule it.
    if (!silent_) out += Answer(request, nowMs);
  }
  return out;
}

std::string UpsSimulator::Answer(const std::string& request, uint64_t nowMs) {
  switch (options_.protocol) {
    case Protocol::Caret:
      return AnswerCaret(request, nowMs);
    case Protocol::Q1:
      return AnswerQ1(request, nowMs);
    case Protocol::Esc:
      return AnswerEsc(request, nowMs);
  }
  return {};
}

// Items declared in the two lists: restart and switch-off settings, the three texts and
// every status field the server reads.
std::string UpsSimulator::AnswerCaret(const std::string& request, uint64_t nowMs) {
  // Receive completes no caret frame shorter than five bytes, so this start is never past the end;
  // a length of 000 gives an empty body.
  const std::string body = request.substr(5);
  if (request[1] == 'P') {
    if (body == "AP1") return CaretData(options_.items1);
    if (body == "AP2") return CaretData(options_.items2);
    // Texts longer than a frame can carry are cut, as the UPS's own buffer would.
    if (body == "MAN") return CaretData(options_.manufacturer.substr(0, 120));
    if (body == "MOD") return CaretData(options_.model.substr(0, 120));
    if (body == "VER") return CaretData("2.10");
    const bool on = outputOn_;
    if (body == "ST1")
      return CaretData(Format("0,%d,0,0,0,0,%d", batteryLow_ ? 1 : 0, batteryLow_ ? 2200 : 2720));
    if (body == "ST2") {
      // Tenths of a volt: 2304 is the same reading that AnswerQ1 sends as 230.4.
      int input = !mains_ ? 0 : avr_ == 3 ? 2530 : avr_ == 4 ? 1980 : 2304;
      return CaretData(Format("0,0,0,%d", input));
    }
    if (body == "ST3")
      return CaretData(Format("%d,0,0,%d,%d,%d,%d", Status(), on ? 2310 : 0, on ? 31 : 0,
                              on ? 720 : 0, on ? 45 : 0));
    // An unknown poll gets this reply, while a setting gets "^1" when accepted and "^0" when
    // refused.
    return "^*";
  }
  // Settings: "^S" + length + name + value.
  if (body.size() < 3) return "^0";
  const std::string name = body.substr(0, 3);
  int64_t value = 0;
  if (!ParseInt(body.substr(3), value)) return "^0";
  if (name == "ATR" && (value == 1 || value == 2)) {
    autoRestart_ = value == 1;
    return "^1";
  }
  if (name == "SDA" && (value == 1 || value == 2)) {
    shutdownAction_ = static_cast<int>(value);
    return "^1";
  }
  // Passing -1 drops any restart time set earlier, so a timed restart needs its STD after the PSD.
  if (name == "PSD") {
    ScheduleSwitchOff(nowMs, value, -1);
    restartOnMains_ = autoRestart_;
    return "^1";
  }
  if (name == "STD") {
    startDelay_ = value;
    // Counts from this command, not from the switch-off: PSD 60 and STD 180 sent together give
    // output off at 60 s and on at 180 s.
    if (offPending_ || !outputOn_) {
      restartPending_ = true;
      restartAtMs_ = nowMs + Scaled(value);
    }
    return "^1";
  }
  return "^0";
}

std::string UpsSimulator::AnswerQ1(const std::string& request, uint64_t nowMs) {
  // The widths both pad and cut, so the columns stay in place whatever the length of the texts.
  if (request == "I\r")
    return Format("#%-15.15s %-10.10s %-10.10s\r", options_.manufacturer.c_str(),
                  options_.model.c_str(), "UPSIM 1.00");
  if (request == "Q1\r") {
    const bool on = outputOn_;
    const char* input = !mains_ ? "000.0" : avr_ == 3 ? "253.0" : avr_ == 4 ? "198.0" : "230.4";
    // Eight characters in fixed positions. Mains failed and battery low, with nothing else set,
    // gives "11000000".
    std::string bits;
    bits += mains_ ? '0' : '1';
    bits += batteryLow_ ? '1' : '0';
    bits += bypass_ ? '1' : '0';
    bits += "00";  // not failed; not standby, so the battery reading is per cell
    bits += '0';
    bits += (offPending_ || !on) ? '1' : '0';
    bits += '0';
    return Format("(%s 229.9 %s %03d 50.0 %s 25.0 %s\r", input, on ? "231.0" : "000.0", on ? 45 : 0,
                  batteryLow_ ? "1.95" : "2.27", bits.c_str());
  }
  // "S<mm>\r" or "S<mm>R<mmmm>\r": switch off after the minutes, start again after the
  // restart minutes counted from the switch-off.
  if (request.size() >= 4 && request[0] == 'S') {
    // Strips the S and the carriage return. "S02R0003\r" leaves "02R0003": off after 120 s, on
    // again 120 + 180 = 300 s after the command.
    std::string body = request.substr(1, request.size() - 2);
    size_t r = body.find('R');
    int64_t offMinutes = 0, restartMinutes = -1;
    if (!ParseInt(body.substr(0, r), offMinutes)) return {};
    if (r != std::string::npos && !ParseInt(body.substr(r + 1), restartMinutes)) return {};
    // A repeated S does not move a running countdown; C has to cancel it first. PSD, X and P do
    // replace one.
    if (!offPending_)
      ScheduleSwitchOff(nowMs, offMinutes * 60,
                        restartMinutes < 0 ? -1 : offMinutes * 60 + restartMinutes * 60);
    return {};
  }
  // Once the output is off, this removes the timed restart too, so the output stays off until the
  // console or a new S with a restart part turns it on.
  if (request == "C\r") {
    offPending_ = false;
    restartPending_ = false;
    Log("event: switch-off cancelled");
    return {};
  }
  return {};
}

std::string UpsSimulator::AnswerEsc(const std::string& request, uint64_t nowMs) {
  // An ESC followed at once by the carriage return has no letter and gets no reply, not even the
  // "|" for unknown requests.
  if (request.size() < 3) return {};
  const char letter = request[1];
  const std::string arg = request.substr(2, request.size() - 3);
  const std::string e(1, kEsc);
  if (letter == 'S' && arg.empty()) {
    int c;
    if (!outputOn_)
      c = 0;
    else if (!mains_)
      c = 0x02;
    else
      c = bypass_ ? 0x09 : 0x01;
    // Added to whichever base value was chosen, then sent as 0x30 | c: on battery with a low
    // battery, 0x02 | 0x04 = 0x06 goes out as '6'.
    if (batteryLow_) c |= 0x04;
    return e + Format("S%c00%c%c%c%c0\r", static_cast<char>('4' + options_.family), '0',
                      static_cast<char>(0x30 | c), '0', static_cast<char>('0' + options_.rating));
  }
  if (letter == 'W' && arg.empty()) return e + "WUPSIM ESC 1.00  \r";
  if (letter == 'V' && arg == "00") {
    const bool on = outputOn_;
    int input = !mains_ ? 0 : avr_ == 3 ? 253 : avr_ == 4 ? 198 : 230;
    std::string cols =
        Format("%4d%4d%4d%4d%4d%4d%4d%4d", input, on ? 230 : 0, 27, batteryLow_ ? 22 : 27,
               on ? 31 : 0, 0, on ? 45 : 0, batteryLow_ ? 24 : 120);
    // Eight fields of four characters make 32; blanks fill the rest of the fixed width.
    cols.resize(43, ' ');
    return e + "V" + cols + "\r";
  }
  int64_t n = 0;
  if (letter == 'X' && ParseInt(arg, n)) {
    ScheduleSwitchOff(nowMs, n * 60, -1);
    return e + "X\r";
  }
  // Only stored: it takes effect with a later P and stays set for further ones, while X ignores
  // it. O 3 followed by P 2 gives off at 120 s and on at 300 s.
  if (letter == 'O' && ParseInt(arg, n)) {
    escRestartMinutes_ = n;
    return e + "O\r";
  }
  if (letter == 'P' && ParseInt(arg, n)) {
    ScheduleSwitchOff(nowMs, n * 60,
                      escRestartMinutes_ < 0 ? -1 : n * 60 + escRestartMinutes_ * 60);
    return e + "P\r";
  }
  return e + "|\r";
}

// Replaces any earlier schedule. Both delays start at nowMs, and the log shows them before
// scaling.
void UpsSimulator::ScheduleSwitchOff(uint64_t nowMs, int64_t offSeconds, int64_t restartSeconds) {
  offPending_ = true;
  offAtMs_ = nowMs + Scaled(offSeconds);
  restartPending_ = restartSeconds >= 0;
  if (restartPending_) restartAtMs_ = nowMs + Scaled(restartSeconds);
  Log(Format("event: switch-off in %lld s%s", static_cast<long long>(offSeconds),
             restartSeconds >= 0 ? Format(", restart %lld s after the command",
                                          static_cast<long long>(restartSeconds))
                                       .c_str()
                                 : ""));
}

void UpsSimulator::Tick(uint64_t nowMs) {
  if (offPending_ && nowMs >= offAtMs_) {
    offPending_ = false;
    outputOn_ = false;
    Log("event: output off");
  }
  // A restart that falls due before its switch-off waits for it. When both are due in one call,
  // the output goes off and then on.
  if (restartPending_ && !offPending_ && nowMs >= restartAtMs_) {
    restartPending_ = false;
    // Otherwise a later "mains return" could switch on an output that the console had turned off
    // since.
    restartOnMains_ = false;
    outputOn_ = true;
    Log("event: output on");
  }
}

int64_t UpsSimulator::NextEventIn(uint64_t nowMs) const {
  int64_t next = -1;
  auto consider = [&](bool pending, uint64_t at) {
    if (!pending) return;
    // The times are unsigned, so subtracting from a due time already past would wrap round; an
    // overdue event counts as 0.
    int64_t in = at > nowMs ? static_cast<int64_t>(at - nowMs) : 0;
    if (next < 0 || in < next) next = in;
  };
  consider(offPending_, offAtMs_);
  consider(restartPending_, restartAtMs_);
  // Tick does not end a pause, so the caller must also call Resume, or this keeps returning 0.
  consider(paused_, pauseEndMs_);
  return next;
}

std::string UpsSimulator::StateText() const {
  const char* avr = avr_ == 3 ? "reducing" : avr_ == 4 ? "boosting" : "normal";
  return Format(
      "state mains=%d low=%d bypass=%d avr=%s output=%s silent=%d echo=%d "
      "off-pending=%d restart-pending=%d paused=%d",
      mains_, batteryLow_, bypass_, avr, outputOn_ ? "on" : "off", silent_, echo_, offPending_,
      restartPending_, paused_);
}

bool UpsSimulator::Command(const std::string& rawLine, uint64_t nowMs, std::string& ack) {
  // Blanks around and between words do not matter.
  std::istringstream in(rawLine);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::string line;
  // Joins the words with single blanks, so "  mains   fail " matches "mains fail".
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;

  bool known = true;
  if (line == "mains fail")
    mains_ = false;
  else if (line == "mains return") {
    mains_ = true;
    // Happens only if a PSD was accepted while ATR was 1, and the flag is used up.
    if (!outputOn_ && restartOnMains_) {
      restartOnMains_ = false;
      outputOn_ = true;
      Log("event: output on");
    }
  } else if (line == "battery low")
    batteryLow_ = true;
  else if (line == "battery ok")
    batteryLow_ = false;
  else if (line == "bypass on")
    bypass_ = true;
  else if (line == "bypass off")
    bypass_ = false;
  else if (line == "reducing")
    avr_ = 3;
  else if (line == "boosting")
    avr_ = 4;
  else if (line == "normal")
    avr_ = 0;
  else if (line == "switch off") {
    // A timed restart is left in place and still switches the output on.
    offPending_ = false;
    outputOn_ = false;
    Log("event: output off");
  } else if (line == "switch on") {
    // Both timers go, or the next Tick could undo the command.
    offPending_ = false;
    restartPending_ = false;
    outputOn_ = true;
    Log("event: output on");
  } else if (line == "silent on")
    silent_ = true;
  else if (line == "silent off")
    silent_ = false;
  else if (line == "echo on")
    echo_ = true;
  else if (line == "echo off")
    echo_ = false;
  else if (words.size() == 2 && words[0] == "pause") {
    int64_t seconds = 0;
    if (!ParseInt(words[1], seconds) || seconds < 1 || seconds > kMaxPauseSeconds) {
      ack = "error pause needs seconds 1-" + std::to_string(kMaxPauseSeconds);
      return false;
    }
    // Not scaled by the time factor: a pause is about the line, not the UPS's own timers.
    paused_ = true;
    // A pause given during a pause sets a new end; the bytes held so far stay held.
    pauseEndMs_ = nowMs + static_cast<uint64_t>(seconds) * 1000;
    Log(Format("event: pause %lld s", static_cast<long long>(seconds)));
  } else if (line == "state") {
    ack = StateText();
    return true;
  } else if (line == "quit")
    quit_ = true;
  else
    known = false;
  if (!known) {
    // Escaping keeps the reply on one line even when the input holds control bytes.
    ack = "error unknown command: " + Escape(rawLine);
    return false;
  }
  ack = "ok " + line;
  return true;
}

}  // namespace trvx::upsim
