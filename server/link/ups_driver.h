#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/link/frame_block.h"
#include "server/link/serial_port.h"
#include "server/link/ups_shared.h"

namespace trvx {

// What a driver needs besides the shared object. The defaults are the product's values;
// tests may shorten the reply time-outs or put a double behind the port.
struct LinkOptions {
  SerialOpener opener;  // empty: OpenMappedSerialPort
  std::chrono::milliseconds pollPeriod{1000};
  int timeoutPercent = 100;  // scales every reply time-out
  // Between attempts to open a port that cannot be opened (a device that has gone and may
  // come back behind the same path), so that an absent device is not hammered.
  std::chrono::milliseconds reopenPause{2000};
  std::string flagDir;       // TurnOff.flg folder; empty: sUpsServerPath or "."
  std::string registryPath;  // store of the serial port map and NUT accounts; empty: default
};

// The base of the four protocol drivers. A driver lives for one run of the polling thread:
// created, opened, identified, polled, closed, destroyed.
class CUPSDriver {
 public:
  CUPSDriver(CUPSShared& shared, const LinkOptions& options);
  virtual ~CUPSDriver();  // closes the port
  CUPSDriver(const CUPSDriver&) = delete;
  CUPSDriver& operator=(const CUPSDriver&) = delete;

  virtual bool Open() = 0;
  virtual void Close() = 0;
  // The UPS answered as this kind; identity texts and capability flags written.
  virtual bool Identify() = 0;
  // One set of measurements read and written to the record.
  virtual bool Poll() = 0;
  virtual bool SetAutoRestart(bool on) = 0;
  virtual bool SwitchOff(bool autoRestart) = 0;
  virtual bool SwitchOffAndRestart() = 0;

  // The mailbox's command code, read under the lock. Reply loops give up when it is not 0.
  uint8_t CommandWaiting() const;

  // State kept by the polling thread for this run.
  uint32_t bComm = 0;       // the UPS answered the last poll
  uint8_t nLastState = 9;   // state last reported; 9 at the start of a run
  int8_t nBatteryLow = -1;  // the driver's copy of nBatteryLow
  uint8_t nStatus = 0xFF;   // the driver's copy of nStatus

  CSerialPort& Port() { return port_; }

 protected:
  // Opens the configured port (read under the lock) with a line setting.
  bool OpenConfiguredPort(const char* settings);
  // The close every driver shares: RTS off, DTR on, then close.
  void CloseWithNormalLines();
  // The SetAutoRestart of the drivers that cannot set the option: only "off" succeeds.
  static bool AcceptOnlyOff(bool on) { return !on; }
  // A reply time-out after scaling.
  std::chrono::milliseconds Timeout(int ms) const;
  int32_t CommandArgument() const;
  // One request and its reply: up to `attempts` times discards what waits on the line, sends
  // `command`, calls `reset`, then hands what arrives to `feed`, a block per read, until it
  // reports a complete frame whose shape fits the request or `timeoutMs` (scaled) pass. A
  // frame that does not fit is no answer: `feed` passes it over and the wait goes on. Between
  // reads the thread sleeps until the line has bytes. Gives up at once when a command is
  // posted to the mailbox or the device has gone.
  bool Exchange(const std::string& command, int timeoutMs, int attempts,
                const std::function<void()>& reset,
                const std::function<bool(std::string_view)>& feed);
  // The same with a frame collector: a frame that completes is the answer when `fits`.
  template <class Collector, class Fits>
  bool ExchangeFrames(const std::string& command, int timeoutMs, int attempts, Collector& collector,
                      Fits fits) {
    return Exchange(
        command, timeoutMs, attempts, [&] { collector.Reset(); },
        [&](std::string_view block) {
          while (TakeFrame(collector, block))
            if (fits(collector.Frame())) return true;
          return false;
        });
  }
  // The most one read takes: the largest frame of the three protocols (134 bytes) and an
  // echo of its command.
  static constexpr size_t kReadBlock = 256;
  // The driver's copies of status and battery-low flag, read by the polling thread.
  void StoreStatus(uint8_t status, int8_t batteryLow);

  CUPSShared& shared_;
  LinkOptions options_;
  CSerialPort port_;
};

}  // namespace trvx
