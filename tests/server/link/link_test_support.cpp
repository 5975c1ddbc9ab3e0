/*
 * Test doubles and helpers for the serial link tests, from a private registry in a temporary
 * folder to serial devices that exist only in memory or as a pseudo-terminal. FakeSerialDevice
 * locks the mutex of the FakeLines it shares with the test, so a test can change the lines while a
 * polling thread uses them. StateRecorder wakes its waiters through a condition variable, while
 * WaitUntil checks again and again. ScriptedLine answers from a thread of its own, which runs from
 * a successful constructor until the destructor joins it.
 */
#include "tests/server/link/link_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace trvx::test {

TempDir::TempDir() {
  // mkdtemp fills in the X characters in place, so this has to be a writable array. If it fails,
  // path_ stays empty and the destructor removes nothing.
  char tmpl[] = "/tmp/trvx-link-XXXXXX";
  if (mkdtemp(tmpl)) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedRegistry::ScopedRegistry() {
  if (const char* old = std::getenv("TRVX_REGISTRY")) {
    hadOld_ = true;
    // Copied before the setenv below, which may invalidate the pointer from getenv.
    old_ = old;
  }
  path_ = dir_.File("registry");
  setenv("TRVX_REGISTRY", path_.c_str(), 1);
}

ScopedRegistry::~ScopedRegistry() {
  if (hadOld_)
    setenv("TRVX_REGISTRY", old_.c_str(), 1);
  else
    unsetenv("TRVX_REGISTRY");
}

bool ScopedRegistry::MapPort(uint32_t port, const std::string& device) {
  platform::RegistryStore store(path_);
  // The device is the key and the port name the value: port 5 on /dev/pts/3 is stored as
  // /dev/pts/3 = COM5.
  return store.SetString(platform::kSerialCommKey, device, "COM" + std::to_string(port));
}

void StateRecorder::OnUpsState(uint8_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_.push_back(state);
  changed_.notify_all();
}

std::vector<uint8_t> StateRecorder::States() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_;
}

bool StateRecorder::WaitFor(const std::function<bool(const std::vector<uint8_t>&)>& predicate,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs with mutex_ held, so it must not call back into this recorder. States
  // reported before the call count too.
  return changed_.wait_for(lock, timeout, [&] { return predicate(states_); });
}

bool StateRecorder::WaitForState(uint8_t state, std::chrono::milliseconds timeout) const {
  // Looks at the latest state alone, so a state that is replaced before the waiter wakes is
  // missed.
  return WaitFor([state](const std::vector<uint8_t>& s) { return !s.empty() && s.back() == state; },
                 timeout);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool FakeSerialDevice::Dead() {
  // The generation is taken at the first use (openers often hold the lock while they make
  // the device, so the constructor cannot take it).
  if (generation_ < 0) generation_ = lines_->generation;
  return lines_->gone || lines_->generation != generation_;
}

bool FakeSerialDevice::Configure(const platform::SerialSettings& settings) {
  std::lock_guard<std::mutex> lock(lines_->mutex);
  // Called for its side effect: it ties this handle to the current generation.
  Dead();
  lines_->bauds.push_back(settings.baud);
  return true;
}

long FakeSerialDevice::Write(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(lines_->mutex);
  if (lines_->stalled) return 0;
  // With a chunk of 5, a write of 9 bytes takes 5 and leaves 4 to the caller.
  size_t n = lines_->maxWriteChunk && size > lines_->maxWriteChunk ? lines_->maxWriteChunk : size;
  lines_->written.append(reinterpret_cast<const char*>(data), n);
  return static_cast<long>(n);
}

bool FakeSerialDevice::SetModemLines(bool rts, bool dtr) {
  std::lock_guard<std::mutex> lock(lines_->mutex);
  if (lines_->failSet || Dead()) return false;
  lines_->rts = rts;
  lines_->dtr = dtr;
  lines_->sets.emplace_back(rts, dtr);
  return true;
}

bool FakeSerialDevice::HungUp() {
  std::lock_guard<std::mutex> lock(lines_->mutex);
  return Dead();
}

bool FakeSerialDevice::GetModemLines(bool& cts, bool& dcd) {
  std::lock_guard<std::mutex> lock(lines_->mutex);
  if (lines_->failGet || Dead()) return false;
  cts = lines_->cts;
  dcd = lines_->dcdFollowsDtr ? lines_->dtr : lines_->dcd;
  return true;
}

ScriptedLine::ScriptedLine() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return;
  const char* name = nullptr;
  // If a step fails, master_ goes back to -1, so Ok() is false and no thread starts.
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || !(name = ptsname(master_)) ||
      (slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
    close(master_);
    master_ = -1;
    return;
  }
  path_ = name;
  termios t{};
  if (tcgetattr(slave_, &t) == 0) {
    // Without raw mode the terminal would echo replies back to the master, where Serve would read
    // them as requests.
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }
  thread_ = std::thread(&ScriptedLine::Serve, this);
}

ScriptedLine::~ScriptedLine() {
  stop_ = true;
  // Joined before the descriptors are closed, since Serve still uses master_.
  if (thread_.joinable()) thread_.join();
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

void ScriptedLine::Answer(const std::string& request, const std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& a : answers_) {
    if (a.first == request) {
      a.second = reply;
      return;
    }
  }
  answers_.emplace_back(request, reply);
}

void ScriptedLine::Put(const std::string& bytes) {
  // Held for the whole write, so bytes from the test and a reply from Serve do not mix.
  std::lock_guard<std::mutex> lock(mutex_);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR && errno != EAGAIN)
      return;
  }
}

std::vector<std::string> ScriptedLine::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ScriptedLine::Serve() {
  std::string pending;
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stop_ on a quiet line.
    if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
    char buffer[256];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) continue;
    pending.append(buffer, static_cast<size_t>(n));
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [request, answer] : answers_) {
        // Compares the end of what came in, so a request split over several reads is found and
        // stray bytes before it do not matter.
        if (pending.size() >= request.size() &&
            pending.compare(pending.size() - request.size(), request.size(), request) == 0) {
          requests_.push_back(request);
          reply = answer;
          pending.clear();
          break;
        }
      }
    }
    // Bounds unmatched input: at 1025 bytes the first 769 go and the last 256 stay, enough to
    // complete a request that is still arriving.
    if (pending.size() > 1024) pending.erase(0, pending.size() - 256);
    // Sent after the block above has released mutex_, because Put locks it again.
    if (!reply.empty()) Put(reply);
  }
}

}  // namespace trvx::test
