/*
 * Opens a session with the client over a local socket and makes request and reply calls on it.
 * Connect picks the socket, checks who serves it and waits for the hello and the first image;
 * after that Call sends a frame and reads until its reply comes. Both read through NextFrame,
 * which cuts frames from the byte stream, and pass what it returns to Note, which keeps hello_ and
 * image_ current. A refusal ends the reading and leaves its text in refused_.
 */
#include "client/core/session_client.h"

#include <QElapsedTimer>
#include <QLocalSocket>

#include "client/core/session_rights.h"
#include "common/group_hint.h"

namespace trvx {

SessionClient::SessionClient() = default;
SessionClient::~SessionClient() = default;

bool SessionClient::Connected() const {
  return socket_ != nullptr && socket_->state() == QLocalSocket::ConnectedState;
}

// Tries the paths in order. One that cannot be connected or is not trusted is passed over, but the
// first trusted socket decides the result: if its handshake fails, later paths are not tried.
SessionClient::ConnectResult SessionClient::Connect(const std::vector<std::string>& paths,
                                                    int timeoutMs, std::string& error) {
  error.clear();
  std::string passedOver;
  std::string denied;
  for (const std::string& path : paths) {
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(QString::fromStdString(path));
    if (!socket->waitForConnected(timeoutMs)) {
      // The socket is there, but its folder admits root and group tarvex only.
      if (socket->error() == QLocalSocket::SocketAccessError && denied.empty()) {
        denied = "the client's session socket " + path + " refuses this user: " + kNotMemberHint;
      }
      continue;
    }
    std::string why;
    if (!TrustedServer(static_cast<int>(socket->socketDescriptor()), why)) {
      // Nothing is sent to it, not even a password.
      socket->abort();
      passedOver += (passedOver.empty() ? "" : "; ") + std::string("refused the session socket ") +
                    path + ": " + why;
      continue;
    }
    socket_ = std::move(socket);
    // Bytes and a refusal left from an earlier session must not leak into this one.
    reader_ = session::FrameReader();
    refused_.clear();
    bool hello = false, image = false;
    // The two may come in either order, and other frames are skipped. The timeout applies to each
    // frame, not to the handshake as a whole.
    while (!(hello && image)) {
      std::optional<std::string> frame = NextFrame(timeoutMs);
      if (!frame) {
        const bool refused = !refused_.empty();
        error = refused ? refused_ : "the client at " + path + " did not answer";
        socket_.reset();
        return refused ? ConnectResult::kRefused : ConnectResult::kBroken;
      }
      const auto type = static_cast<session::Type>(static_cast<uint8_t>((*frame)[0]));
      if (!Note(*frame)) {
        error = "the client at " + path + " sent a frame that does not parse";
        socket_.reset();
        return ConnectResult::kBroken;
      }
      hello = hello || type == session::Type::kHello;
      image = image || type == session::Type::kImage;
    }
    if (hello_.version != session::kProtocolVersion) {
      error = "the client speaks session protocol " + std::to_string(hello_.version) +
              ", this program " + std::to_string(session::kProtocolVersion);
      socket_.reset();
      return ConnectResult::kVersion;
    }
    // Success too can carry text, about sockets refused on the way, so callers must go by the
    // result and not by an empty error.
    error = passedOver;
    return ConnectResult::kConnected;
  }
  // A refused server outranks a denied socket, and a denied socket outranks finding no service.
  if (!passedOver.empty()) {
    error = passedOver;
    return ConnectResult::kUntrusted;
  }
  error = denied;
  return denied.empty() ? ConnectResult::kNoService : ConnectResult::kNotMember;
}

std::optional<std::string> SessionClient::NextFrame(int timeoutMs) {
  if (socket_ == nullptr) return std::nullopt;
  QElapsedTimer timer;
  timer.start();
  for (;;) {
    // Frames already buffered come first, so they are returned even with a timeout of 0 or after
    // the peer has closed.
    if (std::optional<std::string> frame = reader_.Next()) {
      if (static_cast<session::Type>(static_cast<uint8_t>((*frame)[0])) ==
          session::Type::kRefused) {
        if (!session::DecodeRefused(std::string_view(*frame).substr(1), refused_)) {
          refused_ = "the client closed the session";
        }
        return std::nullopt;
      }
      return frame;
    }
    if (reader_.Broken()) return std::nullopt;
    const qint64 left = timeoutMs - timer.elapsed();
    if (socket_->bytesAvailable() == 0) {
      if (left <= 0 || socket_->state() != QLocalSocket::ConnectedState ||
          !socket_->waitForReadyRead(static_cast<int>(left))) {
        // What arrived just before the end is still read.
        if (socket_->bytesAvailable() == 0) return std::nullopt;
      }
    }
    const QByteArray bytes = socket_->readAll();
    reader_.Feed(bytes.constData(), static_cast<size_t>(bytes.size()));
  }
}

bool SessionClient::Note(const std::string& frame) {
  const auto type = static_cast<session::Type>(static_cast<uint8_t>(frame[0]));
  const std::string_view payload = std::string_view(frame).substr(1);
  if (type == session::Type::kHello) return session::Decode(payload, hello_);
  if (type == session::Type::kImage) return session::Decode(payload, image_);
  return true;
}

bool SessionClient::Call(const std::string& frame, uint32_t request, session::Reply& reply,
                         int timeoutMs, std::string& error) {
  if (!Connected()) {
    error = "the session has ended";
    return false;
  }
  socket_->write(frame.data(), static_cast<qint64>(frame.size()));
  QElapsedTimer timer;
  // Writing and waiting share one budget: with a timeout of 5000 ms and 200 ms spent on writing,
  // 4800 ms remain for the reply.
  timer.start();
  while (socket_->bytesToWrite() > 0 && timer.elapsed() < timeoutMs) {
    if (!socket_->waitForBytesWritten(static_cast<int>(timeoutMs - timer.elapsed()))) break;
  }
  for (;;) {
    const qint64 left = timeoutMs - timer.elapsed();
    std::optional<std::string> next = NextFrame(static_cast<int>(left > 0 ? left : 0));
    if (!next) {
      error = !refused_.empty() ? refused_ : "the client did not answer";
      return false;
    }
    if (!Note(*next)) {
      error = "the client sent a frame that does not parse";
      return false;
    }
    // An image that arrives ahead of the reply has already been stored by Note.
    if (static_cast<session::Type>(static_cast<uint8_t>((*next)[0])) != session::Type::kReply) {
      continue;
    }
    if (!session::Decode(std::string_view(*next).substr(1), reply)) {
      error = "the client sent a reply that does not parse";
      return false;
    }
    // A timeout leaves the session open, so a late reply to an earlier request can turn up here;
    // it is dropped and the reading goes on. It does overwrite `reply`, whose content counts only
    // when true is returned.
    if (reply.request == request) return true;
  }
}

}  // namespace trvx
