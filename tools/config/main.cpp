// trvx-config: shows and changes the settings of TrvxS and TrvxC from a shell, with the rules
// their dialogs apply. `trvx-config --help` lists the commands.
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QLocalSocket>
#include <QUdpSocket>
#include <iostream>
#include <string>
#include <vector>

#include "client/core/session_rights.h"
#include "client/core/status_snapshot.h"
#include "common/datagram_frame.h"
#include "platform/file_util.h"
#include "platform/host_info.h"
#include "platform/registry_store.h"
#include "tools/config/config_tool.h"

namespace {

// A program holds its protocol port while it runs.
bool PortHeld(uint16_t port) {
  QUdpSocket probe;
  return !probe.bind(QHostAddress(QHostAddress::AnyIPv4), port);
}

bool ClientAnswers() {
  for (const std::string& path : trvx::StatusSocketCandidates()) {
    QLocalSocket s;
    s.connectToServer(QString::fromStdString(path));
    if (s.waitForConnected(300)) return true;
  }
  return false;
}

// One line of standard input; typed at a terminal it is not echoed.
bool ReadSecret(std::string& line) {
  const bool tty = ::isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (tty) {
    std::cerr << "password: " << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  trvx::platform::RegistryStore registry;
  trvx::config_tool::Environment env{registry,
                                     std::cout,
                                     std::cerr,
                                     ReadSecret,
                                     [] { return PortHeld(trvx::kServerPort); },
                                     [] { return PortHeld(trvx::kClientPort) || ClientAnswers(); },
                                     [] { return trvx::platform::LocalIPv4Addresses(); },
                                     trvx::platform::ExecutableDir(),
                                     trvx::SessionSocketCandidates()};
  return trvx::config_tool::Run(std::vector<std::string>(argv + 1, argv + argc), env);
}
