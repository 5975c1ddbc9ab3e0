#include "common/datagram_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>

#include "common/datagram_frame.h"

namespace trvx {
namespace {

constexpr size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo));

bool ToIPv4(const QHostAddress& address, in_addr& out) {
  if (address == QHostAddress::Any || address == QHostAddress::AnyIPv6) {
    out.s_addr = htonl(INADDR_ANY);
    return true;
  }
  bool ok = false;
  quint32 v4 = address.toIPv4Address(&ok);
  if (!ok) return false;
  out.s_addr = htonl(v4);
  return true;
}

// Dotted text without touching the heap (every IPv4 text fits the short-string buffer)
// and without the stdio machinery that inet_ntop goes through, which alone cost more than a
// tenth of the server's reply path.
std::string Dotted(in_addr a) {
  const uint32_t v = ntohl(a.s_addr);
  char text[INET_ADDRSTRLEN];
  size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned part = (v >> shift) & 0xFF;
    if (part >= 100) text[n++] = static_cast<char>('0' + part / 100);
    if (part >= 10) text[n++] = static_cast<char>('0' + part / 10 % 10);
    text[n++] = static_cast<char>('0' + part % 10);
    if (shift != 0) text[n++] = '.';
  }
  return std::string(text, n);
}

// The local address a datagram was sent to (for a broadcast, the address of the interface
// it came in on); false when the system did not report it.
bool Destination(msghdr& msg, in_addr& out) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out = info.ipi_spec_dst;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string DatagramSource::SenderText() const { return Dotted(sender); }

std::string DatagramSource::LocalText() const { return hasLocal ? Dotted(local) : std::string(); }

CDatagramSocket::CDatagramSocket(QObject* parent) : QObject(parent) {}

CDatagramSocket::~CDatagramSocket() { Close(); }

bool CDatagramSocket::Create(DatagramOwner* owner, uint16_t port, const QHostAddress& bindAddress) {
  Close();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (!ToIPv4(bindAddress, local.sin_addr)) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Never SO_REUSEADDR: two processes sharing the port would both receive requests.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return false;
  }
  return Attach(owner, fd);
}

bool CDatagramSocket::Adopt(DatagramOwner* owner, int fd) {
  Close();
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  return Attach(owner, fd);
}

bool CDatagramSocket::Attach(DatagramOwner* owner, int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  const int on = 1;
  // The local address of each request, so a reply leaves from the address it came to.
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  localPort_ = ntohs(local.sin_port);
  owner_ = owner;
  notifier_ = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &CDatagramSocket::OnReadable);
  return true;
}

void CDatagramSocket::Close() {
  if (notifier_ != nullptr) {
    notifier_->setEnabled(false);
    notifier_->disconnect(this);
    // The owner may close us from inside its frame handler, which runs in the notifier's
    // own signal; the notifier goes once that has returned.
    notifier_->deleteLater();
    notifier_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  localPort_ = 0;
  owner_ = nullptr;
}

bool CDatagramSocket::SendFrame(const std::string& address, uint16_t port, uint8_t type,
                                const uint8_t* payload, size_t n, const std::string& fromAddress) {
  in_addr to{};
  in_addr from{};
  if (inet_pton(AF_INET, address.c_str(), &to) != 1) return false;
  if (!fromAddress.empty() && inet_pton(AF_INET, fromAddress.c_str(), &from) != 1) return false;
  return SendFrame(to, port, type, payload, n, fromAddress.empty() ? nullptr : &from);
}

bool CDatagramSocket::SendFrame(const in_addr& address, uint16_t port, uint8_t type,
                                const uint8_t* payload, size_t n, const in_addr* fromAddress) {
  if (fd_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr = address;
  uint8_t frame[kMaxFrame];
  size_t length = BuildFrameInto(type, payload, n, frame);
  if (length == 0) return false;

  iovec iov{frame, length};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[kControlSize] = {};
  if (fromAddress != nullptr) {
    in_pktinfo info{};
    info.ipi_spec_dst = *fromAddress;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  ssize_t sent;
  do {
    sent = sendmsg(fd_, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(length);
}

void CDatagramSocket::OnReadable() {
  // One datagram per wake-up. The notifier fires again at once while more are waiting, so
  // nothing is left behind; reading ahead in a batch would cost every lone request (the
  // usual case: each client asks and waits) a second, failing receive inside the kernel,
  // which measured more than the event loop costs a burst for its extra wake-ups.
  // On the stack rather than in the object: a handler that runs a nested event loop may
  // come back here before the outer call is done.
  uint8_t buffer[kReceiveBufferSize];
  sockaddr_in sender{};
  iovec iov{buffer, sizeof buffer};
  alignas(cmsghdr) unsigned char control[kControlSize];
  msghdr msg{};
  msg.msg_name = &sender;
  msg.msg_namelen = sizeof sender;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(fd_, &msg, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return;
  const size_t length = static_cast<size_t>(got);
  // A datagram longer than the buffer arrives cut and is no frame of ours.
  if ((msg.msg_flags & MSG_TRUNC) != 0 || !CheckFrame(buffer, length)) return;
  if (owner_ == nullptr || sender.sin_family != AF_INET) return;
  DatagramSource source;
  source.sender = sender.sin_addr;
  source.port = ntohs(sender.sin_port);
  source.hasLocal = Destination(msg, source.local);
  owner_->OnFrameFrom(source, buffer, length);
}

}  // namespace trvx
