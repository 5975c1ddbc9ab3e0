#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "server/link/ups_driver.h"
#include "server/link/ups_shared.h"

namespace trvx {

// The worker that owns the serial port: probes the four drivers in order (caret, Q1, ESC,
// signal line), polls the identified UPS every second, keeps the shared record current,
// reports state changes to the receiver and carries out mailbox commands one at a time.
class CPollingThread {
 public:
  explicit CPollingThread(LinkOptions options = {});
  ~CPollingThread();  // stops a running thread
  CPollingThread(const CPollingThread&) = delete;
  CPollingThread& operator=(const CPollingThread&) = delete;

  // Stores receiver, port and language in `shared`, clears bCommOK and starts the thread;
  // returns once the thread runs. False when the thread cannot be created or this object
  // already runs one. Must be called from the thread that calls Stop and Submit.
  bool Start(CUPSShared& shared, UpsStateReceiver* receiver, int32_t port, uint32_t language);
  // Asks the thread to end and returns after it has ended. Nothing when never started.
  void Stop();
  // Hands one command to the thread and waits for its result. 0 at once when no thread
  // runs (simulation mode) or while there is no communication with the UPS.
  uint32_t Submit(uint8_t code, int32_t argument);
  // The same in two halves, for a caller that may not wait: Post hands the command over
  // (false, and nothing posted, when Submit would answer 0 at once or another command is
  // still pending); Result gives 1 or 0 once it has been carried out, nullopt before.
  bool Post(uint8_t code, int32_t argument);
  std::optional<uint32_t> Result();
  bool Running() const { return shared_ != nullptr; }

 private:
  // How one run of a driver ended.
  enum class RunEnd {
    kStop,      // stopped: probing ends
    kNoPort,    // the port could not be opened
    kNotFound,  // the port opened, but the UPS did not answer as this driver's kind
    kLost,      // the device went away under an identified UPS: open and identify again
  };
  void Body();
  RunEnd Run(CUPSDriver& driver);
  // After the device went away: no communication, and a command waiting for the UPS fails.
  void Lose(CUPSDriver& driver);
  // Waits `ms`, ended early by a stop; true when a stop was posted.
  bool PauseUnlessStopped(int64_t ms);
  void ReportState(CUPSDriver& driver);
  void Execute(CUPSDriver& driver, uint8_t code);
  uint8_t ReadCommand();
  // Sleeps until a command is posted or `ms` pass; the command code then.
  uint8_t WaitForCommand(int64_t ms);
  int32_t ConfiguredPort();
  void Post(uint8_t state);
  void SetCommOK(bool ok);

  LinkOptions options_;
  CUPSShared* shared_ = nullptr;
  std::thread thread_;
};

}  // namespace trvx
