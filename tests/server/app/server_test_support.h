/*
 * Gives the server tests a Qt application, Polish texts, a wait that keeps the event loop running
 * and a view that records calls instead of drawing a tray. The application must exist before
 * WaitUntil is used. The string table is shared by the whole process, so loading the Polish texts
 * first clears what an earlier test left there.
 */
#pragma once

#include <unistd.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/codepage.h"
#include "common/datagram_frame.h"
#include "common/string_table.h"
#include "resources/catalogues.h"
#include "server/app/server_view.h"

namespace trvx::test {

// Qt keeps references to argc and argv for the application's whole life, so they are static. An
// application that already exists is kept.
inline void EnsureCoreApp() {
  static int argc = 1;
  static char name[] = "server_test";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

inline void LoadPolishTexts() {
  Strings().Clear();
  Strings().LoadCatalogue(res::TrvxSPolish());
}

// Waits, with a generous deadline, until `done` holds while the event loop runs.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Asked once more, so a condition met during the last round of events still counts.
  return done();
}

// The process id separates test programs running side by side, the counter the calls within one:
// "_4711_0", then "_4711_1".
inline std::string UniqueShmName() {
  static std::atomic<int> n{0};
  return "Trvx3srvtest_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// The view of the tests: remembers what the user would have seen.
class RecordingView : public ServerView {
 public:
  struct Message {
    std::string text, caption;
    MessageIcon icon;
  };
  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override {
    messages.push_back({text, caption, icon});
  }
  bool AddTray(int icon, const std::string& tip) override {
    ++adds;
    trayIcon = icon;
    trayTip = tip;
    shown = true;
    return true;
  }
  bool ModifyTray(int icon, const std::string& tip) override {
    trayIcon = icon;
    trayTip = tip;
    return true;
  }
  void RemoveTray() override { shown = false; }
  void SetSimulationControlsEnabled(bool enabled) override { simControlsEnabled = enabled; }
  void CloseSimulationDialog() override { ++closedSimulation; }

  std::vector<Message> messages;
  int adds = 0;
  int trayIcon = 0;
  std::string trayTip;
  bool shown = false;
  bool simControlsEnabled = true;
  int closedSimulation = 0;
};

}  // namespace trvx::test
