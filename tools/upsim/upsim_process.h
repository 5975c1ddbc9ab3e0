#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

namespace trvx::upsim {

// Runs upsim as a child process for tests and demonstrations: starts it with a protocol and
// options, reads the pseudo-terminal path, sends console commands and reads their
// acknowledgements, reads the request log, and stops it.
class UpsimProcess {
 public:
  UpsimProcess() = default;
  ~UpsimProcess();  // stops a running simulator
  UpsimProcess(const UpsimProcess&) = delete;
  UpsimProcess& operator=(const UpsimProcess&) = delete;

  // Starts `program` (empty: Program()) with `args` plus "--log <file>" in a fresh temporary
  // folder. False (with `error` set) when it does not start or prints no path within 10 s.
  bool Start(const std::vector<std::string>& args, std::string* error = nullptr,
             const std::string& program = {});
  // $TRVX_UPSIM when set, else the upsim built beside the tests.
  static std::string Program();

  const std::string& PtyPath() const { return ptyPath_; }
  const std::string& LogPath() const { return logPath_; }
  pid_t Pid() const { return pid_; }

  // Sends one console command and returns its acknowledgement line ("" on time-out).
  std::string Send(const std::string& command,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The whole request log so far.
  std::string Log() const;
  // The requests received, unescaped back to bytes, in order.
  std::vector<std::string> Requests() const;
  // Waits until the log holds `text` (anywhere in a line); false after `timeout`.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Asks the simulator to quit and waits for it; kills it when it does not end in 5 s.
  void Stop();
  // Ends the simulator at once with SIGKILL, as a device that vanishes: the pseudo-terminal
  // goes away under whoever has it open.
  void Kill();
  // Starts the simulator again with the arguments of the last Start (with "--link", behind
  // the same path).
  bool Restart(std::string* error = nullptr);

 private:
  bool ReadLine(std::string& line, std::chrono::milliseconds timeout);

  std::vector<std::string> args_;
  std::string program_;
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffered_;
  std::string ptyPath_;
  std::string dir_;
  std::string logPath_;
};

}  // namespace trvx::upsim
