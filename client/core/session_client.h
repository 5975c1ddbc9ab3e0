#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/session_protocol.h"

class QLocalSocket;

namespace trvx {

// One session with the running client, for programs that work step by step (trvx-config):
// every call waits for what it needs, up to a time limit, without an event loop.
class SessionClient {
 public:
  SessionClient();
  ~SessionClient();

  // How an attempt to attach ended.
  enum class ConnectResult {
    kConnected,  // hello and image read
    kNoService,  // no socket answers at any path
    kUntrusted,  // a socket answered, but its server runs neither as root nor as this user
    kRefused,    // the client refused the session (a stranger, too many sessions)
    kBroken,     // no hello and image in time, or a frame that does not parse
    kVersion,    // the client speaks another protocol version
    kNotMember,  // a socket exists but refuses this user: not a member of group tarvex
  };

  // Connects to the first of `paths` whose server is trusted (TrustedServer) and reads the
  // hello and the image. A socket served by another user is passed over: `error` names it
  // and why, also when a later path is taken. For kNoService `error` is empty unless an
  // untrusted socket was passed over.
  ConnectResult Connect(const std::vector<std::string>& paths, int timeoutMs, std::string& error);
  bool Connected() const;

  const session::Hello& Hello() const { return hello_; }
  const session::Image& Image() const { return image_; }

  // Sends a command and waits for its reply; images and hellos arriving meanwhile are kept.
  // False when the connection ended or the time ran out (`error` says which).
  bool Call(const std::string& frame, uint32_t request, session::Reply& reply, int timeoutMs,
            std::string& error);
  uint32_t NextRequest() { return ++request_; }

  // The next whole frame (type byte and payload), waiting at most `timeoutMs`.
  std::optional<std::string> NextFrame(int timeoutMs);

 private:
  // Keeps what hellos and images say; false for a frame that does not decode.
  bool Note(const std::string& frame);

  std::unique_ptr<QLocalSocket> socket_;
  session::FrameReader reader_;
  session::Hello hello_;
  session::Image image_;
  std::string refused_;
  uint32_t request_ = 0;
};

}  // namespace trvx
