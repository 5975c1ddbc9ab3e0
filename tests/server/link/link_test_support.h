#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry_store.h"
#include "platform/serial_device.h"
#include "server/link/ups_shared.h"

namespace trvx::test {

// A temporary folder, removed with its files at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points $TRVX_REGISTRY at a fresh store in a temporary folder for the life of the object.
class ScopedRegistry {
 public:
  ScopedRegistry();
  ~ScopedRegistry();
  platform::RegistryStore Store() const { return platform::RegistryStore(dir_.File("registry")); }
  // Puts `device` behind "COM<port>".
  bool MapPort(uint32_t port, const std::string& device);
  const std::string& Path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  std::string old_;
  bool hadOld_ = false;
};

// Collects the states the polling thread reports.
class StateRecorder : public UpsStateReceiver {
 public:
  void OnUpsState(uint8_t state) override;
  std::vector<uint8_t> States() const;
  // Waits until `predicate` holds over the states so far; false after `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<uint8_t>&)>& predicate,
               std::chrono::milliseconds timeout) const;
  bool WaitForState(uint8_t state, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<uint8_t> states_;
};

// Waits for a condition with a generous deadline, checking every 10 ms.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The lines of a signal-line interface, shared between a test and the devices it hands out.
// By default DCD follows DTR, as through the interface cable.
struct FakeLines {
  std::mutex mutex;
  bool rts = false;
  bool dtr = false;
  bool cts = true;
  bool dcd = true;  // used when dcdFollowsDtr is false
  bool dcdFollowsDtr = true;
  bool failSet = false;
  bool failGet = false;
  int opens = 0;
  std::vector<std::pair<bool, bool>> sets;  // every (rts, dtr) applied
  std::string written;
  size_t maxWriteChunk = 0;     // 0: any size
  bool stalled = false;         // accepts no byte at all
  std::vector<uint32_t> bauds;  // every line speed configured, in order
  // The device has gone: lines fail and handles report a hang-up. A handle opened before
  // `generation` last changed stays dead, as a file descriptor of an unplugged adapter does.
  bool gone = false;
  int generation = 0;
};

// A serial device over FakeLines, for the modem-control lines a pseudo-terminal lacks.
class FakeSerialDevice : public platform::SerialDevice {
 public:
  explicit FakeSerialDevice(std::shared_ptr<FakeLines> lines) : lines_(std::move(lines)) {}
  bool Configure(const platform::SerialSettings& settings) override;
  bool Purge() override { return true; }
  long Read(uint8_t*, size_t) override { return 0; }
  long Write(const uint8_t* data, size_t size) override;
  bool WaitWritable(int) override { return true; }
  bool SetModemLines(bool rts, bool dtr) override;
  bool GetModemLines(bool& cts, bool& dcd) override;
  bool HungUp() override;

 private:
  bool Dead();  // with lines_->mutex held

  std::shared_ptr<FakeLines> lines_;
  int generation_ = -1;
};

// A UPS the test plays itself on a pseudo-terminal: every request it has an answer for is
// answered with exactly the bytes given, and the test can put bytes on the line at any time,
// such as the late answer to an earlier request.
class ScriptedLine {
 public:
  ScriptedLine();
  ~ScriptedLine();
  ScriptedLine(const ScriptedLine&) = delete;
  ScriptedLine& operator=(const ScriptedLine&) = delete;

  bool Ok() const { return master_ >= 0; }
  // The terminal side, to put behind a port number.
  const std::string& Path() const { return path_; }
  // From now on `request` is answered with `reply` (replacing an earlier answer).
  void Answer(const std::string& request, const std::string& reply);
  // Writes `bytes` to the line now, unasked.
  void Put(const std::string& bytes);
  // The requests answered so far, in order.
  std::vector<std::string> Requests() const;

 private:
  void Serve();

  int master_ = -1;
  int slave_ = -1;  // held open, so the line keeps its settings and never hangs up
  std::string path_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> answers_;
  std::vector<std::string> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace trvx::test
