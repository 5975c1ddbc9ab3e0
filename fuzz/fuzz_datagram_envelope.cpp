// The envelope parsers of signed datagrams: any datagram parses without harm, an envelope
// opens only under the key that sealed it, and what opens is the frame that was sealed.
//
// Input: the datagram as the socket hands it over. Both parsers see it as it came, and a
// second time with its checksum made right, so the fuzzer reaches the layout past the
// frame check.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/datagram_envelope.h"
#include "common/datagram_frame.h"

namespace {

const trvx::DatagramKey& Key() {
  static const trvx::DatagramKey key = [] {
    trvx::DatagramKey k;
    k.id = "fuzz";
    for (size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(i * 7 + 1);
    return k;
  }();
  return key;
}

void Require(bool ok) {
  if (!ok) std::abort();
}

void Exercise(const uint8_t* frame, size_t length) {
  if (auto req = trvx::ParseSealedRequest(frame, length)) {
    Require(trvx::ValidKeyId(req->keyId));
    Require(trvx::CheckFrame(req->inner, req->innerLength));
    Require((req->inner[0] & trvx::MSG_REPLY) == 0);
    Require(req->inner + req->innerLength + trvx::kMacSize == frame + length - 2);
    // Sealed again under the fuzz key with the same id, the envelope checks and parses to
    // the same frame; the original checks only when it was sealed so.
    trvx::DatagramKey k = Key();
    k.id = std::string(req->keyId);
    trvx::Nonce nonce;
    std::memcpy(nonce.data(), req->nonce, nonce.size());
    uint8_t payload[trvx::kMaxPayload];
    const size_t n = trvx::SealRequest(k, nonce, req->inner, req->innerLength, payload);
    Require(n == trvx::FramePayloadLength(frame));
    uint8_t again[trvx::kMaxFrame];
    const size_t len = trvx::BuildFrameInto(trvx::MSG_SIGNED, payload, n, again);
    Require(trvx::CheckSealedRequest(again, len, k.key));
    Require(trvx::CheckSealedRequest(frame, length, k.key) ==
            (std::memcmp(again, frame, length) == 0));
  }
  if (auto rep = trvx::OpenSealedReply(frame, length, Key().key)) {
    Require(trvx::CheckFrame(rep->inner, rep->innerLength));
    Require((rep->inner[0] & trvx::MSG_REPLY) != 0);
  }
  // Any reply frame inside sealed by the key opens to itself.
  if (trvx::CheckFrame(frame, length) && (frame[0] & trvx::MSG_REPLY) != 0) {
    uint8_t payload[trvx::kMaxPayload];
    const uint8_t nonce[trvx::kNonceSize] = {};
    const size_t n = trvx::SealReply(Key().key, nonce, frame, length, payload);
    if (n != 0) {
      uint8_t sealed[trvx::kMaxFrame];
      const size_t len =
          trvx::BuildFrameInto(trvx::MSG_SIGNED | trvx::MSG_REPLY, payload, n, sealed);
      auto opened = trvx::OpenSealedReply(sealed, len, Key().key);
      Require(opened && opened->innerLength == length &&
              std::memcmp(opened->inner, frame, length) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Exercise(data, size);
  if (size >= trvx::kFrameOverhead && size <= trvx::kMaxFrame && data[1] + 4u == size) {
    uint8_t fixed[trvx::kMaxFrame];
    std::memcpy(fixed, data, size);
    const uint16_t sum = trvx::FrameChecksum(fixed, size - 2);
    fixed[size - 2] = static_cast<uint8_t>(sum & 0xFF);
    fixed[size - 1] = static_cast<uint8_t>(sum >> 8);
    Exercise(fixed, size);
  }
  return 0;
}
