#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/serial_device.h"

namespace trvx {

// Opens the device behind port number n ("COMn"); nullptr when there is none or it cannot
// be opened. Injectable so tests can put a double behind a port number.
using SerialOpener = std::function<std::unique_ptr<platform::SerialDevice>(uint32_t port)>;

// The default opener: "COMn" looked up in the serial port map of the registry store at
// `registryPath` (empty: the default store, $TRVX_REGISTRY), the device opened raw and
// non-blocking.
// A line another program holds is not opened: one line on standard error names the device
// and the holder's pid when known, once per holder until the line is opened again.
std::unique_ptr<platform::SerialDevice> OpenMappedSerialPort(uint32_t port,
                                                             const std::string& registryPath = {});
// Says once on standard error that `device` is held (by `holder`, 0 unknown); `held` false
// forgets it, so a later hold is said again.
void NoteHeldLine(const std::string& device, bool held, long holder);
// What NoteHeldLine last said of a line still held ("the serial line /dev/ttyS0 is in use by
// another program (pid 812)"); empty when no line is held.
std::string HeldLineNote();

// A thin wrapper around one serial port: fixed line setting, non-blocking single-byte reads,
// bounded writes, RTS/DTR outputs and CTS/DCD inputs. No protocol knowledge.
class CSerialPort {
 public:
  explicit CSerialPort(SerialOpener opener = {});
  ~CSerialPort();
  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  // Opens "COM<port>" with a settings text such as "baud=2400 parity=N data=8 stop=1".
  // Closes first when open. False (and closed) on any failing step.
  bool Open(uint32_t port, const std::string& settings);
  bool IsOpen() const { return port_ != 0; }
  uint32_t PortNumber() const { return port_; }
  void Close();
  // The byte (0..255) when one was waiting, -1 otherwise. Never waits.
  int ReadByte();
  // What has arrived, up to `size` bytes, in one call: the count (> 0), 0 when nothing is
  // waiting (or the port is closed), -1 on failure. Never waits.
  long Read(uint8_t* buffer, size_t size);
  // Sleeps until input arrives, the line hangs up, `wake` is raised or `timeoutMs` pass.
  void WaitReadable(int timeoutMs, const platform::WakeEvent* wake);
  // Sends all bytes. A device that accepts nothing for kWriteStallMs fails the write.
  bool Write(const void* data, size_t count);
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }
  // Sets the RTS and DTR outputs; false when closed or when the device refuses.
  bool SetLines(bool rts, bool dtr);
  // Samples the CTS and DCD inputs.
  bool GetLines(bool& cts, bool& dcd);
  // Drops everything queued in both directions.
  bool Purge();
  // Drops everything waiting to be read: what the input purge takes and what the device
  // hands out after it (a line double, bytes that were on their way). Bounded, so a line that
  // never stops talking cannot hold the caller. Before every request, so that a late answer
  // to an earlier one is never taken for the answer to this one. Output is left alone: a
  // command sent just before (a switch-off that awaits no answer) may still be on the wire.
  void Discard();
  // The device behind the port has gone (hang-up, I/O error, unplugged). Only closing the
  // port and opening it again can bring the UPS back.
  bool HungUp();

  static constexpr int kWriteStallMs = 1000;

 private:
  SerialOpener opener_;
  std::unique_ptr<platform::SerialDevice> device_;
  uint32_t port_ = 0;
  std::string settings_;
};

}  // namespace trvx
