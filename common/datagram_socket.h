#pragma once

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <cstddef>
#include <cstdint>
#include <string>

class QUdpSocket;

namespace trvx {

// Receives the valid frames of a CDatagramSocket: the server handles requests, the client
// dispatches replies.
class DatagramOwner {
 public:
  virtual ~DatagramOwner() = default;
  // `address` is the sender's IPv4 address as dotted text.
  virtual void OnFrame(const std::string& address, uint16_t port, const uint8_t* frame,
                       size_t length) = 0;
};

// The UDP socket of both programs. Frames arrive through the Qt event loop of the thread
// that created the socket; each datagram is judged by itself and one that is not a valid
// frame is dropped.
class CDatagramSocket : public QObject {
  Q_OBJECT

 public:
  explicit CDatagramSocket(QObject* parent = nullptr);
  ~CDatagramSocket() override;

  // Discards any socket held, then binds a new one to `port` on `bindAddress` (all IPv4
  // interfaces by default; port 0 picks a free one). The port is held exclusively, which is
  // what keeps a second server from starting. False when binding fails.
  bool Create(DatagramOwner* owner, uint16_t port,
              const QHostAddress& bindAddress = QHostAddress(QHostAddress::AnyIPv4));
  void Close();
  bool IsOpen() const;
  // The bound port (useful after binding port 0); 0 when closed.
  uint16_t LocalPort() const;

  // Builds the frame and sends it. False when no socket exists, the address is not an IP
  // address, the payload is too long or the send fails.
  bool SendFrame(const std::string& address, uint16_t port, uint8_t type, const uint8_t* payload,
                 size_t n);

 private:
  void OnReadyRead();

  QPointer<QUdpSocket> socket_;
  DatagramOwner* owner_ = nullptr;
};

}  // namespace trvx
