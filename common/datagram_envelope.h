#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/datagram_frame.h"

// Signed requests and replies between our own server and client: a request of an entry
// that has a key travels inside an envelope, and the server answers it with an envelope
// that carries the request's nonce, so the client takes only answers to what it asked.
// Old servers do not know the type and stay silent; plain frames stay as they are. The
// layout, with one exchange in bytes, is in docs/datagram-signing.md.
//
// Request envelope (type MSG_SIGNED), payload:
//   0       1   L: length of the key id, 1..kMaxKeyIdLength
//   1       L   key id (letters, digits, '.', '_', '-')
//   1+L     16  nonce, random for every request
//   17+L    M   the request frame as it would travel plain (4..10 bytes)
//   17+L+M  32  MAC: HMAC-SHA-512-256 (crypto_auth) over the frame's type byte, N and
//               every payload byte before the MAC
// Reply envelope (type MSG_SIGNED | MSG_REPLY), payload:
//   0       16  the nonce of the request it answers
//   16      M   the reply frame as it would travel plain (4..135 bytes)
//   16+M    32  MAC over type, N and the payload before it, as above
// The type byte inside the MAC keeps a request from passing for a reply.
namespace trvx {

inline constexpr uint8_t MSG_SIGNED = 6;

inline constexpr size_t kDatagramKeySize = 32;  // crypto_auth_KEYBYTES
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kMacSize = 32;  // crypto_auth_BYTES
inline constexpr size_t kMaxKeyIdLength = 32;

using DatagramKeyBytes = std::array<uint8_t, kDatagramKeySize>;
using Nonce = std::array<uint8_t, kNonceSize>;

// One key: the id both sides name it by, its secret bytes and a note for people.
struct DatagramKey {
  std::string id;
  DatagramKeyBytes key{};
  std::string note;
};

// A key id fit for the envelope and the key files.
bool ValidKeyId(std::string_view id);

// A fresh random nonce.
Nonce NewNonce();
// A new key of random bytes.
DatagramKey NewDatagramKey(std::string id, std::string note = {});

// What a request envelope says before its MAC is checked. The pointers point into the
// frame that was parsed.
struct SealedRequest {
  std::string_view keyId;
  const uint8_t* nonce = nullptr;
  const uint8_t* inner = nullptr;  // a valid request frame (bit 7 clear, not itself sealed)
  size_t innerLength = 0;
};

// The envelope of a valid frame of type MSG_SIGNED; nullopt when the layout is wrong. The
// MAC is not checked here: that needs the key the id names.
std::optional<SealedRequest> ParseSealedRequest(const uint8_t* frame, size_t length);
// Whether the MAC of the parsed `frame` is the one `key` gives. Constant time.
bool CheckSealedRequest(const uint8_t* frame, size_t length, const DatagramKeyBytes& key);

// Builds the request envelope's payload into `out` (kMaxPayload bytes) and returns its
// length N, to be sent as a frame of type MSG_SIGNED; 0 when `inner` is not a request
// frame or the id is not valid.
size_t SealRequest(const DatagramKey& key, const Nonce& nonce, const uint8_t* inner,
                   size_t innerLength, uint8_t* out);

// A reply envelope whose MAC `key` gives; nullopt for any other frame.
struct OpenedReply {
  const uint8_t* nonce = nullptr;
  const uint8_t* inner = nullptr;  // a valid reply frame
  size_t innerLength = 0;
};
std::optional<OpenedReply> OpenSealedReply(const uint8_t* frame, size_t length,
                                           const DatagramKeyBytes& key);
// Builds the reply envelope's payload (type MSG_SIGNED | MSG_REPLY) into `out` and returns
// its length; 0 when `inner` is not a reply frame.
size_t SealReply(const DatagramKeyBytes& key, const uint8_t* nonce, const uint8_t* inner,
                 size_t innerLength, uint8_t* out);

}  // namespace trvx
