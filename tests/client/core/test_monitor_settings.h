#pragma once

#include <string>
#include <vector>

#include <QHostAddress>

#include "client/core/monitor_controller.h"

namespace trvx::test {

// The settings of a controller under test: no timer (the test makes the passes), an
// ephemeral client port on loopback, a shared block of the test's own, no host lookups that
// leave the machine, and 192.0.2.200 as this computer's only address.
inline MonitorSettings TestMonitorSettings(const std::string& folder, const std::string& shmName) {
  MonitorSettings s;
  s.folder = folder;
  s.changeDirectory = false;
  s.clientPort = 0;
  s.bindAddress = QHostAddress::LocalHost;
  s.sharedMemoryName = shmName;
  s.timer = false;
  s.localAddresses = std::vector<std::string>{"192.0.2.200"};
  s.lookupHostName = [](const std::string&) { return std::vector<std::string>{}; };
  return s;
}

}  // namespace trvx::test
