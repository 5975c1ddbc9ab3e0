#include "tests/server/link/link_test_support.h"

#include <unistd.h>
#include <filesystem>

namespace trvx::test {

TempDir::TempDir() {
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
  return changed_.wait_for(lock, timeout, [&] { return predicate(states_); });
}

bool StateRecorder::WaitForState(uint8_t state, std::chrono::milliseconds timeout) const {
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

bool FakeSerialDevice::Configure(const platform::SerialSettings& settings) {
  std::lock_guard<std::mutex> lock(lines_->mutex);
  lines_->bauds.push_back(settings.baud);
  return true;
}

long FakeSerialDevice::Write(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(lines_->mutex);
  if (lines_->stalled) return 0;
  size_t n = lines_->maxWriteChunk && size > lines_->maxWriteChunk ? lines_->maxWriteChunk : size;
  lines_->written.append(reinterpret_cast<const char*>(data), n);
  return static_cast<long>(n);
}

bool FakeSerialDevice::SetModemLines(bool rts, bool dtr) {
  std::lock_guard<std::mutex> lock(lines_->mutex);
  if (lines_->failSet) return false;
  lines_->rts = rts;
  lines_->dtr = dtr;
  lines_->sets.emplace_back(rts, dtr);
  return true;
}

bool FakeSerialDevice::GetModemLines(bool& cts, bool& dcd) {
  std::lock_guard<std::mutex> lock(lines_->mutex);
  if (lines_->failGet) return false;
  cts = lines_->cts;
  dcd = lines_->dcdFollowsDtr ? lines_->dtr : lines_->dcd;
  return true;
}

}  // namespace trvx::test
