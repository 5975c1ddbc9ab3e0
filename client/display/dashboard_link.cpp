/*
 * Builds the dashboard's loopback address and probes its port with an asynchronous connect. Check
 * queues each callback but opens a socket for the first one only. Connection, error or timeout,
 * whichever comes first, goes through one lambda into Finish, which hands the same result to the
 * whole queue.
 */
#include "client/display/dashboard_link.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace trvx {

QString DashboardAddress(uint32_t language, uint16_t port) {
  return QStringLiteral("http://127.0.0.1:%1/?lang=%2")
      .arg(port)
      .arg(language == 1 ? QStringLiteral("en") : QStringLiteral("pl"));
}

DashboardProbe::DashboardProbe(uint16_t port, std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), port_(port), timeout_(timeout) {}

void DashboardProbe::Check(std::function<void(bool listening)> done) {
  waiting_.push_back(std::move(done));
  if (waiting_.size() > 1) return;
  auto* socket = new QTcpSocket(this);
  auto* timer = new QTimer(socket);
  timer->setSingleShot(true);
  // Whichever comes first answers; the socket and its timer go with it.
  auto answer = [this, socket](bool listening) {
    if (socket->property("answered").toBool()) return;
    socket->setProperty("answered", true);
    socket->abort();
    socket->deleteLater();
    Finish(listening);
  };
  connect(socket, &QTcpSocket::connected, this, [answer] { answer(true); });
  connect(socket, &QTcpSocket::errorOccurred, this, [answer] { answer(false); });
  connect(timer, &QTimer::timeout, this, [answer] { answer(false); });
  timer->start(timeout_);
  socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port_);
}

void DashboardProbe::Finish(bool listening) {
  // The list is emptied before the callbacks run, so one that calls Check again starts a new probe
  // instead of growing the vector being walked.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& done : waiting) done(listening);
}

}  // namespace trvx
