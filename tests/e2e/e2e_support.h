#pragma once

// What the end-to-end tests share: the programs they start, a throw-away installation with
// its registry store, and readers of the files the programs leave behind.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/upsim/upsim_process.h"

namespace trvx::e2e {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr uint16_t kServerPort = 8881;
inline constexpr uint16_t kClientPort = 8882;

// Paths of the programs under test, from the build.
std::string TrvxSPath();
std::string TrvxCPath();
std::string MkClientCfgPath();
std::string ConfigToolPath();
std::string StatusToolPath();
std::string UdpPeerPath();
std::string BinDir();

// Deadlines for conditions. Programs built with the sanitizers start and run several times
// slower, so every deadline is stretched there; a deadline only bounds a wait that ends as
// soon as its condition holds.
milliseconds Deadline(seconds base);

// Polls `condition` every 100 ms until it holds or `limit` has passed.
bool WaitFor(const std::function<bool()>& condition, milliseconds limit);

// Empty when both protocol ports can be bound; otherwise why not, for the failure message.
std::string PortsInUse();

// A frame of the datagram protocol, built here by hand so the tests check the wire format
// independently of the programs' own code: type, length, payload, sum low byte first.
Bytes Frame(uint8_t type, const Bytes& payload = {});
std::string Hex(const Bytes& bytes);

// A program started by a test: standard output and error go to files, it is ended (by its
// own process id only) when the object goes.
class Child {
 public:
  Child() = default;
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // False when posix_spawn fails.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& directory, const std::string& outputPath,
             const std::string& errorPath);
  pid_t Pid() const { return pid_; }
  bool Running();
  // Waits up to `limit` for the program to end; false when it is still running.
  bool WaitExit(milliseconds limit);
  // After the end: the exit code, or -signal when a signal ended it.
  int ExitCode() const { return exitCode_; }
  // SIGTERM, then SIGKILL after `grace`; returns at once when nothing runs.
  void Stop(milliseconds grace = seconds(10));
  std::string Output() const;
  std::string Errors() const;

 private:
  void Reap(int status);

  pid_t pid_ = -1;
  int exitCode_ = 0;
  bool ended_ = true;
  std::string outputPath_;
  std::string errorPath_;
};

// A network namespace of its own with its loopback up, held by a sleeping process of the
// caller; it goes with that process, however the caller ends. Programs started with Prefix()
// in front run inside it, so their fixed ports meet no other run's.
class PrivateNetwork {
 public:
  // Empty when the namespace is up; otherwise why not. `dir` takes the helpers' output.
  std::string Create(const std::string& dir);
  // Runs a program inside the namespace.
  std::vector<std::string> Prefix() const { return {nsenter_, "--net=" + nsPath_, "--"}; }

 private:
  Child holder_;
  std::string nsenter_;
  std::string nsPath_;
};

// One line of the client's events log.
struct LogLine {
  std::string id;     // "%08X"
  int state = -1;     // one digit
  int code = -1;      // two digits
  std::string date;   // short date, any form
  std::string time;   // "HH:MM"
  std::string name;   // "location [address]"
  std::string param;  // may be empty
};

// Reads TrvxC.log. `wellFormed` is false when the file does not begin with CR LF, holds a line
// break other than CR LF, or has a line that does not parse.
std::vector<LogLine> ReadEventsLog(const std::string& path, bool* wellFormed = nullptr,
                                   std::string* raw = nullptr);
std::vector<int> Codes(const std::vector<LogLine>& lines);

struct ClientSettings {
  // The one UPS the client watches.
  std::string ups = "127.0.0.1";
  // Mains failure: first warning, warning period and shutdown delay (s).
  int firstWarn = 2;
  int warnPeriod = 3;
  int shutdownDelay = 600;
  bool switchOff = true;
  // Ask the UPS to start again when the mains return.
  bool autoStart = false;
  // Both configuration files written by trvx-config alone (the serial device mapped by it
  // too); the delays are then whole minutes, as the dialogs have them.
  bool viaConfigTool = false;
  // The client's language: 0 Polish, 1 English (its default warning texts too).
  int language = 1;
  // The location the server reports for its UPS (at most 255 bytes).
  std::string location = "Server room";
  // The protocol the simulated UPS speaks: "q1", "caret" or "esc".
  std::string protocol = "q1";
  // The UPS behind a fixed path in the installation (a link upsim replaces when it is started
  // again), so that it can vanish and come back as a replugged adapter does.
  bool stableUpsPath = false;
};

// A whole installation in a temporary folder: upsim behind COM5, the server folder with
// TrvxS.cfg and the English module, the client folder with TrvxC.cfg, the registry store, a
// shutdown command that only records how it was called, and a private runtime folder.
// Starts and ends the programs; everything it started is ended and the folder removed when
// it goes ($TRVX_E2E_KEEP keeps the folder for a look after a failure).
class Installation {
 public:
  Installation() = default;
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // Everything up to, not including, the start of the programs. `error` says what failed.
  bool Create(const ClientSettings& client, std::string& error);

  upsim::UpsimProcess& Ups() { return ups_; }
  Child& Server() { return server_; }
  Child& Client() { return client_; }

  // `prefix` runs the program through another one, e.g. "ip netns exec <name>".
  bool StartServer(const std::vector<std::string>& prefix = {});
  bool StartClient(const std::vector<std::string>& prefix = {});
  // Gives the programs and tools started from now on `name`=`value` in their environment
  // instead of what this process has (e.g. a shared-memory name of their own).
  void SetVariable(const std::string& name, const std::string& value);
  // Asks the running server for its status from the client port (which must be free) until it
  // answers; the status payload, or empty after `limit`.
  Bytes WaitForServerStatus(milliseconds limit);
  // Sends `request` once from the client port to the server and returns the first reply of
  // type `replyType` (the whole frame), or empty after `limit`.
  Bytes AskServer(const Bytes& request, uint8_t replyType, milliseconds limit);

  const std::string& Dir() const { return dir_; }
  std::string ClientLogPath() const { return dir_ + "/client/TrvxC.log"; }
  std::vector<LogLine> Events() const { return ReadEventsLog(ClientLogPath()); }
  std::vector<int> EventCodes() const { return Codes(Events()); }
  // Waits until the events log holds `count` lines with `code`.
  bool WaitForEvent(int code, size_t count, milliseconds limit) const;
  // The lines the recording shutdown command wrote, one per call.
  std::vector<std::string> ShutdownCalls() const;
  // Warning lines the headless client wrote to its standard error that contain `text`.
  std::vector<std::string> ClientWarnings(const std::string& text) const;
  // What each program wrote, for failure messages.
  std::string Transcript();
  // Runs a tool of the build with the installation's environment; its exit code, and what
  // it wrote to standard output in `out`.
  int RunTool(const std::vector<std::string>& argv, std::string* out = nullptr);
  // The environment of TrvxC started in a desktop session (on the offscreen platform), which
  // writes what its windows show to `stateFile`.
  std::vector<std::string> DesktopEnvironment(const std::string& stateFile) const;
  // Runs several tools at once; their exit codes (-1: did not end) and, in `outs`, what each
  // wrote to both of its streams.
  std::vector<int> RunTools(const std::vector<std::vector<std::string>>& argvs,
                            std::vector<std::string>* outs = nullptr);

 private:
  std::vector<std::string> Environment() const;
  bool ConfigureWithTool(const ClientSettings& client, std::string& error);

  std::string dir_;
  std::map<std::string, std::string> variables_;
  upsim::UpsimProcess ups_;
  Child server_;
  Child client_;
};

// Seconds left that a warning line shows ("... shut down in: 17 sec."); -1 without a number.
int WarningSeconds(const std::string& line);

// Status payload fields the tests look at (offsets of the status reply).
struct StatusView {
  int8_t nBatteryLow = 0;
  int8_t nStatus = 0;
  int32_t lSwitchOffCountdown = 0;
};
StatusView ParseStatus(const Bytes& payload);

}  // namespace trvx::e2e
