#pragma once

#include <sys/types.h>

#include <QProcess>
#include <csignal>

namespace trvx::test {

// Signals a program the test started. A process that has already ended has no id (0), and
// kill(0, ...) would signal the test's whole process group, the test runner with it.
inline bool SignalProcess(const QProcess& process, int sig) {
  const qint64 pid = process.processId();
  return pid > 0 && ::kill(static_cast<pid_t>(pid), sig) == 0;
}

}  // namespace trvx::test
