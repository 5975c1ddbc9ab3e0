#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace trvx::platform {

class WakeEvent;

// A line setting as the drivers write it: "baud=2400 parity=N data=8 stop=1".
struct SerialSettings {
  uint32_t baud = 0;
  char parity = 'N';  // N, E, O
  int dataBits = 8;   // 5..8
  int stopBits = 1;   // 1 or 2
};
// False when a word is unknown or a value unsupported.
bool ParseSerialSettings(const std::string& text, SerialSettings& out);

// One open serial line. An interface so tests can stand in for the modem-control lines that
// a pseudo-terminal lacks.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  // Raw mode with the given speed and framing, no flow control, reads that never wait.
  virtual bool Configure(const SerialSettings& settings) = 0;
  // Drops what is queued in both directions.
  virtual bool Purge() = 0;
  // Drops only what has arrived and not been read; output still on its way goes on.
  virtual bool PurgeInput() { return true; }
  // Bytes read (> 0), 0 when none are waiting, -1 on failure.
  virtual long Read(uint8_t* buffer, size_t size) = 0;
  // Bytes accepted (0 when the line cannot take more now), -1 on failure.
  virtual long Write(const uint8_t* data, size_t size) = 0;
  // Waits up to `timeoutMs` until the device can take more output.
  virtual bool WaitWritable(int timeoutMs) = 0;
  // Waits up to `timeoutMs` until input has arrived, the line has hung up or `wake` (may be
  // null) is raised, so a reader sleeps until there is something to read. A device that
  // cannot be waited on sleeps a short step instead.
  virtual void WaitReadable(int timeoutMs, const WakeEvent* wake);
  virtual bool SetModemLines(bool rts, bool dtr) = 0;
  virtual bool GetModemLines(bool& cts, bool& dcd) = 0;
  // The device behind this line has gone (a USB adapter pulled, the other side of a
  // pseudo-terminal closed, the line hung up): nothing more will come through this handle,
  // only closing it and opening the device again can help.
  virtual bool HungUp() { return false; }
};

// One owner per serial line. Programs that talk on a line agree on two locks: flock() on the
// device itself (the real exclusion), and the UUCP lock file "LCK..<name>" in the lock folder
// (/run/lock, or $TRVX_SERIAL_LOCK_DIR), which holds the owner's pid in the HDB ASCII format
// ("%10d\n") that minicom, picocom, NUT's drivers and the like honour. The folder is
// world-writable, so a lock file found there counts only when it is a regular file (not a
// link) owned by root or by a member of the device's group, and its process runs and has the
// device open; anything else is stale or planted, said once and removed. TIOCEXCL alone does
// not stop root.

// The lock folder in use.
std::string SerialLockFolder();
// The lock file's name for a device: "LCK..ttyS0" for /dev/ttyS0, "LCK..pts_3" for /dev/pts/3.
std::string UucpLockName(const std::string& device);
// The pid of a UUCP lock file that counts (0 when there is none).
long UucpLockHolder(const std::string& folder, const std::string& device);

// The UUCP lock file of one device, released (removed when it still names this process) by
// Release() or the destructor.
class UucpLock {
 public:
  UucpLock() = default;
  ~UucpLock() { Release(); }
  UucpLock(const UucpLock&) = delete;
  UucpLock& operator=(const UucpLock&) = delete;

  // Takes the lock in `folder`, with the device's flock() already held. False when a lock
  // that counts is there (`holder` = its pid, 0 when the file names none yet). A missing
  // folder, or one this process may not write, leaves the flock() on the device as the only
  // lock: true, with nothing held.
  bool Take(const std::string& folder, const std::string& device, long* holder);
  void Release();
  bool Held() const { return !name_.empty(); }
  // The lock file's path; empty when nothing is held.
  std::string Path() const { return name_.empty() ? std::string() : folder_ + "/" + name_; }
  // Whether the file is still there and names this process.
  bool StillOurs() const;

 private:
  std::string folder_;
  std::string name_;
};

// A line this process closes keeps its lock file until the process ends or it opens the
// line again, so that its own closing and reopening (a replugged adapter, the next driver
// tried) leaves no gap for another lock. Lets the kept lock of `device` go now.
void ReleaseKeptSerialLock(const std::string& device);

// Opens a tty device raw and non-blocking, exclusively (both locks above and TIOCEXCL);
// nullptr (and `error` = errno) when it cannot be opened or is not a terminal. A line another
// program holds gives EBUSY, and its pid in `holder` when known (else 0).
std::unique_ptr<SerialDevice> OpenTermiosDevice(const std::string& path, int* error = nullptr,
                                                long* holder = nullptr);

}  // namespace trvx::platform
