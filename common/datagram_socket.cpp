#include "common/datagram_socket.h"

#include <QUdpSocket>
#include <vector>

#include "common/datagram_frame.h"

namespace trvx {

CDatagramSocket::CDatagramSocket(QObject* parent) : QObject(parent) {}

CDatagramSocket::~CDatagramSocket() { Close(); }

bool CDatagramSocket::Create(DatagramOwner* owner, uint16_t port, const QHostAddress& bindAddress) {
  Close();
  auto* socket = new QUdpSocket(this);
  // Never SO_REUSEADDR: two processes sharing the port would both receive requests.
  if (!socket->bind(bindAddress, port, QAbstractSocket::DontShareAddress)) {
    delete socket;
    return false;
  }
  socket_ = socket;
  owner_ = owner;
  connect(socket, &QUdpSocket::readyRead, this, &CDatagramSocket::OnReadyRead);
  return true;
}

void CDatagramSocket::Close() {
  if (socket_) {
    socket_->disconnect(this);
    socket_->close();
    // The owner may close us from inside its frame handler, which runs in the socket's
    // own signal; the object goes once that has returned.
    socket_->deleteLater();
    socket_ = nullptr;
  }
  owner_ = nullptr;
}

bool CDatagramSocket::IsOpen() const { return !socket_.isNull(); }

uint16_t CDatagramSocket::LocalPort() const { return socket_ ? socket_->localPort() : 0; }

bool CDatagramSocket::SendFrame(const std::string& address, uint16_t port, uint8_t type,
                                const uint8_t* payload, size_t n) {
  if (!socket_) return false;
  QHostAddress to;
  if (!to.setAddress(QString::fromStdString(address))) return false;
  std::vector<uint8_t> frame = BuildFrame(type, payload, n);
  if (frame.empty()) return false;
  qint64 sent = socket_->writeDatagram(reinterpret_cast<const char*>(frame.data()),
                                       static_cast<qint64>(frame.size()), to, port);
  return sent == static_cast<qint64>(frame.size());
}

void CDatagramSocket::OnReadyRead() {
  QPointer<QUdpSocket> socket = socket_;
  while (socket && socket == socket_ && socket->hasPendingDatagrams()) {
    uint8_t buffer[kReceiveBufferSize];
    QHostAddress from;
    quint16 fromPort = 0;
    // A datagram longer than the buffer is cut and then fails the length check.
    qint64 got =
        socket->readDatagram(reinterpret_cast<char*>(buffer), sizeof buffer, &from, &fromPort);
    if (got < 0) break;
    if (!CheckFrame(buffer, static_cast<size_t>(got)) || owner_ == nullptr) continue;
    bool isV4 = false;
    quint32 v4 = from.toIPv4Address(&isV4);
    std::string address =
        isV4 ? QHostAddress(v4).toString().toStdString() : from.toString().toStdString();
    owner_->OnFrame(address, fromPort, buffer, static_cast<size_t>(got));
  }
}

}  // namespace trvx
