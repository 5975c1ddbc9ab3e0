#pragma once

#include <netinet/in.h>

#include <QHostAddress>
#include <QObject>
#include <cstddef>
#include <cstdint>
#include <string>

class QSocketNotifier;

namespace trvx {

// Where a datagram came from and the local address it was sent to, as the system gave them.
struct DatagramSource {
  in_addr sender{};
  uint16_t port = 0;
  in_addr local{};
  bool hasLocal = false;  // false when the system did not say

  // Dotted text; LocalText() is empty without a local address.
  std::string SenderText() const;
  std::string LocalText() const;
};

// Receives the valid frames of a CDatagramSocket: the server handles requests, the client
// dispatches replies.
class DatagramOwner {
 public:
  virtual ~DatagramOwner() = default;
  // `address` is the sender's IPv4 address as dotted text.
  virtual void OnFrame(const std::string& address, uint16_t port, const uint8_t* frame,
                       size_t length) = 0;
  // The same frame with the local address it was sent to (dotted text; empty when the
  // system did not say). A machine with several addresses (127.0.1.1 for its host name,
  // secondary or floating addresses) must answer from that one, since a peer drops replies
  // from any address but the one it asked. By default this forwards to OnFrame.
  virtual void OnFrameTo(const std::string& address, uint16_t port, const std::string& localAddress,
                         const uint8_t* frame, size_t length) {
    (void)localAddress;
    OnFrame(address, port, frame, length);
  }
  // The first to be called, with the addresses as the system gave them; an owner that
  // needs no text overrides this one. By default this forwards to OnFrameTo.
  virtual void OnFrameFrom(const DatagramSource& source, const uint8_t* frame, size_t length) {
    OnFrameTo(source.SenderText(), source.port, source.LocalText(), frame, length);
  }
};

// The UDP socket of both programs. Frames arrive through the Qt event loop of the thread
// that created the socket; each datagram is judged by itself and one that is not a valid
// frame is dropped. Each wake-up reads one datagram into a buffer on the stack, in one
// system call: the reply path allocates nothing.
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
  // Takes over `fd`, a UDP IPv4 socket already bound (one the service manager passed), in
  // place of binding one; the socket is ours from here on, closed too when this fails.
  bool Adopt(DatagramOwner* owner, int fd);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The bound port (useful after binding port 0); 0 when closed.
  uint16_t LocalPort() const { return fd_ >= 0 ? localPort_ : 0; }

  // Builds the frame and sends it, from `fromAddress` when one is given (one of this
  // machine's addresses, as OnFrameTo reported it), else from whatever address the system
  // picks. False when no socket exists, an address is not a dotted IPv4 address, the
  // payload is too long or the send fails.
  bool SendFrame(const std::string& address, uint16_t port, uint8_t type, const uint8_t* payload,
                 size_t n, const std::string& fromAddress = {});
  // The same to and from addresses as the system gives them (a DatagramSource), so a reply
  // parses no text; `fromAddress` null lets the system pick the source.
  bool SendFrame(const in_addr& address, uint16_t port, uint8_t type, const uint8_t* payload,
                 size_t n, const in_addr* fromAddress = nullptr);

 private:
  void OnReadable();
  // Makes the bound `fd` the socket of this object; closes it on failure.
  bool Attach(DatagramOwner* owner, int fd);

  int fd_ = -1;
  uint16_t localPort_ = 0;
  QSocketNotifier* notifier_ = nullptr;
  DatagramOwner* owner_ = nullptr;
};

}  // namespace trvx
