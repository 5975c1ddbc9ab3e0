/*
 * Packs a plain frame into a signed payload and unpacks it again, with libsodium supplying the MAC
 * and the random bytes. A request goes through SealRequest on one side, then ParseSealedRequest to
 * learn the key id and CheckSealedRequest with the key found for it. The answer goes through
 * SealReply with the request's nonce and is opened by OpenSealedReply. Parsed results point into
 * the caller's frame, so that buffer must outlive them.
 */
#include "common/datagram_envelope.h"

#include <sodium.h>

#include <cstring>

namespace trvx {

static_assert(kDatagramKeySize == crypto_auth_KEYBYTES);
static_assert(kMacSize == crypto_auth_BYTES);

namespace {

// The smallest envelopes: a one-letter id around a 4-byte frame, and a 4-byte reply.
constexpr size_t kMinRequestPayload = 1 + 1 + kNonceSize + kFrameOverhead + kMacSize;
constexpr size_t kMinReplyPayload = kNonceSize + kFrameOverhead + kMacSize;

bool SodiumReady() {
  // The static runs sodium_init once and keeps its result, so every later call sees the same
  // answer.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The MAC covers the frame from its type byte to the last payload byte before the MAC.
void Mac(uint8_t type, size_t n, const uint8_t* payload, const DatagramKeyBytes& key,
         uint8_t* mac) {
  // The payload being built has no type or length byte yet, so both are put in front here to give
  // the same bytes MacMatches later finds in the whole frame. For a 3-letter id and a 4-byte
  // request N is 56, and the MAC covers 2 + 56 - 32 = 26 bytes.
  uint8_t covered[kMaxFrame];
  covered[0] = type;
  covered[1] = static_cast<uint8_t>(n);
  std::memcpy(covered + 2, payload, n - kMacSize);
  crypto_auth(mac, covered, 2 + n - kMacSize, key.data());
}

// The payload must be at least kMacSize long or the subtraction wraps; callers check the layout
// first.
bool MacMatches(const uint8_t* frame, const DatagramKeyBytes& key) {
  const size_t n = FramePayloadLength(frame);
  return crypto_auth_verify(frame + 2 + n - kMacSize, frame, 2 + n - kMacSize, key.data()) == 0;
}

// The frame an envelope carries: whole and valid, and not an envelope again.
bool InnerFits(const uint8_t* inner, size_t length, bool reply) {
  if (!CheckFrame(inner, length)) return false;
  const uint8_t type = FrameType(inner);
  // The direction bit must match the envelope's, and the type is compared without that bit, so
  // sealed requests and sealed replies are both refused as content.
  return ((type & MSG_REPLY) != 0) == reply && (type & kMessageTypeMask) != MSG_SIGNED;
}

}  // namespace

bool ValidKeyId(std::string_view id) {
  if (id.empty() || id.size() > kMaxKeyIdLength) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Nonce NewNonce() {
  Nonce n{};
  if (SodiumReady()) randombytes_buf(n.data(), n.size());
  return n;
}

DatagramKey NewDatagramKey(std::string id, std::string note) {
  DatagramKey k{std::move(id), {}, std::move(note)};
  if (SodiumReady()) randombytes_buf(k.key.data(), k.key.size());
  return k;
}

std::optional<SealedRequest> ParseSealedRequest(const uint8_t* frame, size_t length) {
  if (!CheckFrame(frame, length) || FrameType(frame) != MSG_SIGNED) return std::nullopt;
  const size_t n = FramePayloadLength(frame);
  const uint8_t* p = FramePayload(frame);
  if (n < kMinRequestPayload) return std::nullopt;
  const size_t idLength = p[0];
  // Keeps innerLength below from wrapping and leaves it at least one byte. With N = 56, an id
  // length of 3 gives 52 and passes with 4 inner bytes; a length of 7 gives 56 and is refused.
  if (idLength == 0 || idLength > kMaxKeyIdLength || 1 + idLength + kNonceSize + kMacSize >= n) {
    return std::nullopt;
  }
  SealedRequest r;
  r.keyId = std::string_view(reinterpret_cast<const char*>(p + 1), idLength);
  if (!ValidKeyId(r.keyId)) return std::nullopt;
  r.nonce = p + 1 + idLength;
  r.inner = r.nonce + kNonceSize;
  r.innerLength = n - 1 - idLength - kNonceSize - kMacSize;
  if (!InnerFits(r.inner, r.innerLength, false)) return std::nullopt;
  return r;
}

bool CheckSealedRequest(const uint8_t* frame, size_t length, const DatagramKeyBytes& key) {
  // Parsing again guarantees the lengths MacMatches relies on, whatever the caller did before.
  return SodiumReady() && ParseSealedRequest(frame, length) && MacMatches(frame, key);
}

size_t SealRequest(const DatagramKey& key, const Nonce& nonce, const uint8_t* inner,
                   size_t innerLength, uint8_t* out) {
  if (!SodiumReady() || !ValidKeyId(key.id) || !InnerFits(inner, innerLength, false)) return 0;
  const size_t n = 1 + key.id.size() + kNonceSize + innerLength + kMacSize;
  // Checked before the first write, so a refused request leaves `out` untouched.
  if (n > kMaxPayload) return 0;
  uint8_t* p = out;
  *p++ = static_cast<uint8_t>(key.id.size());
  std::memcpy(p, key.id.data(), key.id.size());
  p += key.id.size();
  std::memcpy(p, nonce.data(), kNonceSize);
  p += kNonceSize;
  std::memcpy(p, inner, innerLength);
  p += innerLength;
  // Comes last because the MAC covers all that was copied before it; `p` now stands at N -
  // kMacSize.
  Mac(MSG_SIGNED, n, out, key.key, p);
  return n;
}

std::optional<OpenedReply> OpenSealedReply(const uint8_t* frame, size_t length,
                                           const DatagramKeyBytes& key) {
  if (!SodiumReady() || !CheckFrame(frame, length) ||
      FrameType(frame) != (MSG_SIGNED | MSG_REPLY)) {
    return std::nullopt;
  }
  const size_t n = FramePayloadLength(frame);
  if (n < kMinReplyPayload) return std::nullopt;
  OpenedReply r;
  // The nonce is handed back, not compared: the caller has to match it with the one it sent.
  r.nonce = FramePayload(frame);
  r.inner = r.nonce + kNonceSize;
  r.innerLength = n - kNonceSize - kMacSize;
  if (!InnerFits(r.inner, r.innerLength, true) || !MacMatches(frame, key)) return std::nullopt;
  return r;
}

size_t SealReply(const DatagramKeyBytes& key, const uint8_t* nonce, const uint8_t* inner,
                 size_t innerLength, uint8_t* out) {
  if (!SodiumReady() || !InnerFits(inner, innerLength, true)) return 0;
  const size_t n = kNonceSize + innerLength + kMacSize;
  if (n > kMaxPayload) return 0;
  std::memcpy(out, nonce, kNonceSize);
  std::memcpy(out + kNonceSize, inner, innerLength);
  // The type given here must be the one the frame is sent with, since the MAC covers it.
  Mac(MSG_SIGNED | MSG_REPLY, n, out, key, out + kNonceSize + innerLength);
  return n;
}

}  // namespace trvx
