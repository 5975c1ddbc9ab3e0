#include "server/app/signal_watcher.h"
#include "platform/journal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

namespace trvx {
namespace {

int g_fds[2] = {-1, -1};

void OnSignal(int sig) {
  char c = static_cast<char>(sig);
  // Only async-signal-safe work here: the loop picks it up.
  ssize_t n = write(g_fds[0], &c, 1);
  (void)n;
}

}  // namespace

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent) {
  if (g_fds[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_fds) != 0) return;
  fcntl(g_fds[0], F_SETFL, O_NONBLOCK);
  notifier_ = new QSocketNotifier(g_fds[1], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char buf[16];
    const ssize_t n = read(g_fds[1], buf, sizeof buf);
    bool end = false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == SIGHUP) {
        // A service manager's reload (or a closed terminal) must not end the protection of
        // the clients; the settings are the server window's, so nothing is re-read.
        platform::JournalF(
            "TrvxS: SIGHUP received: the server keeps running; its settings are not "
            "re-read (restart the service to apply edited settings)\n");
      } else {
        end = true;
      }
    }
    if (end) emit Terminate();
  });
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

SignalWatcher::~SignalWatcher() {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  // Still no end by SIGHUP while the server winds down.
  signal(SIGHUP, SIG_IGN);
}

}  // namespace trvx
