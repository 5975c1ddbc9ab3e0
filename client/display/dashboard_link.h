#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace trvx {

// The dashboard of this computer: trvx-web's pages on loopback, where the desktop windows'
// "History" sends the browser.
inline constexpr uint16_t kDashboardPort = 8890;

// The address a window opens, in the window's language (0 Polish, 1 English).
QString DashboardAddress(uint32_t language, uint16_t port = kDashboardPort);

// Asks whether the dashboard's service listens, without ever waiting for the answer: a connect
// on loopback that gives up after `timeout`, its answer handed to `done` on this thread later.
// The windowed client monitors on the same thread, so a blocking connect here would hold up
// its pass.
class DashboardProbe : public QObject {
 public:
  explicit DashboardProbe(uint16_t port = kDashboardPort,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(500),
                          QObject* parent = nullptr);

  // `done` runs exactly once, with true when something accepted the connection. A check asked
  // while one is under way is answered with that one's result.
  void Check(std::function<void(bool listening)> done);
  bool Busy() const { return !waiting_.empty(); }

 private:
  void Finish(bool listening);

  uint16_t port_;
  std::chrono::milliseconds timeout_;
  std::vector<std::function<void(bool)>> waiting_;
};

}  // namespace trvx
