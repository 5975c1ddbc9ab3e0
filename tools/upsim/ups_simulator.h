#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace trvx::upsim {

enum class Protocol { Caret, Q1, Esc };

// A UPS as seen through its serial line: identity, measurements, status and the delayed
// switch-off and restart. Pure logic over byte strings and a millisecond clock, so the
// program's main only moves bytes between it, the pseudo-terminal and the console.
class UpsSimulator {
 public:
  struct Options {
    Protocol protocol = Protocol::Q1;
    // Identification texts; empty: "Kyd" / "PV4R2_530" for Q1, "UPSIM Power" /
    // "UPSIM Caret 1000" for the caret protocol.
    std::string manufacturer;
    std::string model;
    int family = 2;           // ESC family index 0..5 (sent as the digit "4" + family)
    int rating = 1;           // ESC rating code
    double timeFactor = 1.0;  // > 1 shortens every switch-off and restart delay
    // Caret item lists answered to AP1 and AP2 (comma-separated numbers).
    std::string items1 = "17,19,22,24,51,55,56";
    std::string items2 = "65,69,73,76,77,82,83,84,85";
  };

  explicit UpsSimulator(const Options& options);

  // Bytes received from the line; returns the bytes to send back. Every complete request is
  // reported to `log` as "> " and its escaped text.
  std::string Receive(const std::string& bytes, uint64_t nowMs);
  // One console command; `ack` receives the acknowledgement line. False when unknown.
  bool Command(const std::string& line, uint64_t nowMs, std::string& ack);
  // Carries out switch-offs and restarts that have come due.
  void Tick(uint64_t nowMs);
  // After a pause ("pause N") has run out: the answers to every request that came in during
  // it, all at once, as a UPS that hiccuped answers its backlog. Empty otherwise.
  std::string Resume(uint64_t nowMs);
  bool Paused() const { return paused_; }
  // Milliseconds until the next timed event, or -1.
  int64_t NextEventIn(uint64_t nowMs) const;
  bool QuitRequested() const { return quit_; }
  // "mains=1 low=0 bypass=0 avr=normal output=on silent=0 echo=0 pending=..."
  std::string StateText() const;

  // Escapes control bytes as \e, \r, \n and \xNN for the log.
  static std::string Escape(const std::string& bytes);

  std::function<void(const std::string&)> log;

 private:
  std::string Answer(const std::string& request, uint64_t nowMs);
  std::string AnswerCaret(const std::string& request, uint64_t nowMs);
  std::string AnswerQ1(const std::string& request, uint64_t nowMs);
  std::string AnswerEsc(const std::string& request, uint64_t nowMs);
  // Schedules the output off after `offSeconds` and, when `restartSeconds` >= 0, on again
  // that many seconds after the command.
  void ScheduleSwitchOff(uint64_t nowMs, int64_t offSeconds, int64_t restartSeconds);
  uint64_t Scaled(int64_t seconds) const;
  int Status() const;  // record status code 0..5
  void Log(const std::string& text) const {
    if (log) log(text);
  }

  Options options_;
  std::string pending_;  // request bytes collected so far

  bool mains_ = true;
  bool batteryLow_ = false;
  bool bypass_ = false;
  int avr_ = 0;  // 0 normal, 3 reducing, 4 boosting
  bool outputOn_ = true;
  bool silent_ = false;
  bool echo_ = false;
  bool quit_ = false;

  // "pause N": requests are taken in but answered only when the pause has run out.
  bool paused_ = false;
  uint64_t pauseEndMs_ = 0;
  std::string held_;

  // Caret settings.
  bool autoRestart_ = false;
  int shutdownAction_ = 2;
  int64_t startDelay_ = -1;
  // ESC restart minutes set by "O".
  int64_t escRestartMinutes_ = -1;

  bool offPending_ = false;
  uint64_t offAtMs_ = 0;
  bool restartPending_ = false;
  uint64_t restartAtMs_ = 0;
  bool restartOnMains_ = false;
};

}  // namespace trvx::upsim
