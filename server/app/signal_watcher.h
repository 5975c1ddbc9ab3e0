#pragma once

#include <QObject>

class QSocketNotifier;

namespace trvx {

// Turns SIGTERM and SIGINT into a signal of the event loop, so the server ends through its
// orderly shutdown (polling thread stopped, port released, tray removed). SIGHUP (a service
// manager's reload, a closed terminal) only leaves a line on standard error.
class SignalWatcher : public QObject {
  Q_OBJECT

 public:
  explicit SignalWatcher(QObject* parent = nullptr);
  ~SignalWatcher() override;

 signals:
  void Terminate();

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace trvx
