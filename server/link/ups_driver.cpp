#include "server/link/ups_driver.h"

#include <thread>

namespace trvx {

CUPSDriver::CUPSDriver(CUPSShared& shared, const LinkOptions& options)
    : shared_(shared), options_(options), port_(options.opener) {}

CUPSDriver::~CUPSDriver() { port_.Close(); }

uint8_t CUPSDriver::CommandWaiting() const {
  std::lock_guard<std::mutex> lock(shared_.mutex);
  return shared_.nCommand;
}

int32_t CUPSDriver::CommandArgument() const {
  std::lock_guard<std::mutex> lock(shared_.mutex);
  return shared_.lCommandArg;
}

bool CUPSDriver::OpenConfiguredPort(const char* settings) {
  int32_t port;
  {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    port = shared_.nPort;
  }
  if (port <= 0) return false;
  return port_.Open(static_cast<uint32_t>(port), settings);
}

void CUPSDriver::CloseWithNormalLines() {
  if (!port_.IsOpen()) return;
  port_.SetLines(false, true);
  port_.Close();
}

std::chrono::milliseconds CUPSDriver::Timeout(int ms) const {
  int pct = options_.timeoutPercent > 0 ? options_.timeoutPercent : 100;
  return std::chrono::milliseconds(static_cast<int64_t>(ms) * pct / 100);
}

bool CUPSDriver::Exchange(const std::string& command, int timeoutMs, int attempts,
                          const std::function<void()>& reset,
                          const std::function<bool(std::string_view)>& feed) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds limit = Timeout(timeoutMs);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (CommandWaiting() != kCmdNone) return false;
    // Whatever waits on the line now answers an earlier request (a UPS that paused answers
    // every request it had queued at once); taken for this answer it would shift every
    // later answer by one, for good.
    port_.Discard();
    reset();
    if (!port_.Write(command)) {
      if (port_.HungUp()) return false;
      continue;
    }
    const Clock::time_point start = Clock::now();
    for (;;) {
      // A posted command takes the line at once; the transfer is repeated next second.
      if (CommandWaiting() != kCmdNone) return false;
      // Bounded per pass, so a line that never stops talking still meets the time-out.
      bool got = false;
      uint8_t block[kReadBlock];
      for (int n = 0; n < 4; ++n) {
        const long count = port_.Read(block, sizeof block);
        if (count <= 0) break;
        got = true;
        if (feed(
                std::string_view(reinterpret_cast<const char*>(block), static_cast<size_t>(count))))
          return true;
      }
      // Nothing more can come from a device that has gone; the polling thread opens it again.
      if (!got && port_.HungUp()) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - start));
      if (left.count() <= 0) break;
      // Asleep until the line has bytes: the answer, or a command posted meanwhile.
      if (!got) port_.WaitReadable(static_cast<int>(left.count()), &shared_.wake);
    }
  }
  return false;
}

void CUPSDriver::StoreStatus(uint8_t status, int8_t batteryLow) {
  nStatus = status;
  nBatteryLow = batteryLow;
}

}  // namespace trvx
