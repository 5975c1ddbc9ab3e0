#pragma once

namespace trvx::platform {

// A flag one thread raises and another waits for, together with a timer or a descriptor,
// without waking in between: a thread that has nothing to do until a deadline or a message
// sleeps in one call. Raised and lowered from any thread; raising twice is raising once.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void Raise();
  void Lower();
  // Waits up to `timeoutMs` (negative: without end) for the flag; true when it is raised.
  bool Wait(int timeoutMs) const;
  // Readable while raised, for a poll() together with other descriptors.
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Waits up to `timeoutMs` until `fd` is readable (or hung up) or `wake` is raised; `wake` may
// be null. False on a time-out.
bool WaitReadableOrWoken(int fd, const WakeEvent* wake, int timeoutMs);

}  // namespace trvx::platform
