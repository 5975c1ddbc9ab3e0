#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/datagram_envelope.h"
#include "common/datagram_frame.h"

class QObject;

namespace trvx {

namespace platform {
class FileWatch;
class RegistryStore;
}  // namespace platform

// The registry value (a number under the product key) that makes TrvxS answer signed
// requests only; 0 or missing: plain requests are answered too.
inline constexpr const char* kRequireKeysValue = "dwRequireDatagramKeys";
bool RequireKeys(const platform::RegistryStore& registry);

// How a request came, so its reply leaves the same way: sealed with the key that signed
// the request and carrying its nonce.
struct ReplySeal {
  DatagramKeyBytes key{};
  Nonce nonce{};
};

// The server's side of signed datagrams: the keys of "datagram-keys" (read again when the
// file changes), whether plain requests are still answered, and the count of what was
// refused. A refusal is never a journal line of its own: a flood would fill the journal.
class SignedRequests {
 public:
  struct Counts {
    uint64_t answered = 0;    // envelopes opened
    uint64_t malformed = 0;   // type 6 with a layout that does not parse
    uint64_t unknownKey = 0;  // a key id the file does not hold
    uint64_t badMac = 0;      // a known id with a MAC its key does not give
    uint64_t plain = 0;       // plain requests refused under require-keys
    uint64_t Refused() const { return malformed + unknownKey + badMac + plain; }
  };

  // The file is read again when it changes, in `watchContext`'s thread; null: read once.
  SignedRequests(const platform::RegistryStore& registry, const std::string& registryPath,
                 QObject* watchContext);
  ~SignedRequests();

  // The inner request of a valid envelope and the seal of its reply; nullopt (counted)
  // for anything else.
  struct Opened {
    const uint8_t* inner = nullptr;
    size_t length = 0;
    ReplySeal seal;
  };
  std::optional<Opened> Open(const uint8_t* frame, size_t length);
  // Whether a plain request is answered; counts it when not.
  bool TakePlain();
  // The reply envelope's payload for `type` and `payload` into `out` (kMaxPayload bytes);
  // its length, 0 on failure.
  static size_t Seal(const ReplySeal& seal, uint8_t type, const uint8_t* payload, size_t n,
                     uint8_t* out);

  // Writes the counts to the journal when refusals grew since the last time, at most once
  // in `everyMs`; `nowMs` the monotonic clock.
  void Report(uint64_t nowMs, uint64_t everyMs = 3'600'000);

  const Counts& Count() const { return counts_; }
  size_t KeyCount() const { return keys_.size(); }
  bool RequireKeys() const { return requireKeys_; }
  // Reads the file again (the watch calls this).
  void LoadKeys();

 private:
  std::string path_;
  std::vector<DatagramKey> keys_;
  std::string refusedWhy_;  // what was said of a refused file, said once
  bool requireKeys_ = false;
  Counts counts_;
  uint64_t reportedRefused_ = 0;
  std::optional<uint64_t> lastReportMs_;
  std::unique_ptr<platform::FileWatch> watch_;
};

}  // namespace trvx
