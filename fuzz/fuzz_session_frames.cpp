// Feeds an arbitrary byte stream to the session socket's frame reader, in pieces of the sizes
// the input's first byte chooses, and every frame it gives to the decoder of its type: what a
// peer on the session socket can send, and what a session reads from a service.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/core/session_protocol.h"

using namespace trvx::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  // A small cap, so lengths near and over it are reachable from short inputs.
  FrameReader reader(4096);
  for (size_t pos = 1; pos < size && !reader.Broken(); pos += piece) {
    const size_t n = piece < size - pos ? piece : size - pos;
    reader.Feed(reinterpret_cast<const char*>(data + pos), n);
    while (auto frame = reader.Next()) {
      const std::string_view payload = std::string_view(*frame).substr(1);
      switch (static_cast<Type>(static_cast<uint8_t>((*frame)[0]))) {
        case Type::kHello: {
          Hello m;
          if (Decode(payload, m)) (void)Encode(m);
          break;
        }
        case Type::kImage: {
          Image m;
          if (Decode(payload, m)) (void)Encode(m);
          break;
        }
        case Type::kState: {
          State m;
          if (Decode(payload, m)) (void)Encode(m);
          break;
        }
        case Type::kLogLine: {
          LogLine m;
          Decode(payload, m);
          break;
        }
        case Type::kWarning: {
          Warning m;
          Decode(payload, m);
          break;
        }
        case Type::kMessageBox: {
          MessageBoxFrame m;
          Decode(payload, m);
          break;
        }
        case Type::kReply: {
          Reply m;
          Decode(payload, m);
          break;
        }
        case Type::kRefused: {
          std::string reason;
          DecodeRefused(payload, reason);
          break;
        }
        case Type::kApplyImage: {
          ApplyImage m;
          Decode(payload, m);
          break;
        }
        case Type::kSetPassword: {
          SetPassword m;
          Decode(payload, m);
          break;
        }
        case Type::kCheckPassword: {
          CheckPassword m;
          Decode(payload, m);
          break;
        }
        case Type::kClearLog:
        case Type::kDontShowAgain: {
          EntryCommand m;
          Decode(payload, m);
          break;
        }
      }
    }
  }
  return 0;
}
