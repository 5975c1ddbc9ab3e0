/*
 * Opens signed request envelopes with the keys of a file, seals the replies and counts what it
 * refuses. Open checks layout, key id and MAC in that order and returns the inner request with a
 * ReplySeal, whose key and nonce Seal later uses for the answer. TakePlain decides on unsigned
 * requests. Both add to counts_, which Report turns into an occasional journal line.
 */
#include "server/app/signed_requests.h"

#include <sodium.h>

#include "common/datagram_keys.h"
#include "platform/file_watch.h"
#include "platform/journal.h"
#include "platform/registry_store.h"

namespace trvx {

bool RequireKeys(const platform::RegistryStore& registry) {
  return registry.GetNumber(platform::kProductKey, kRequireKeysValue).value_or(0) != 0;
}

SignedRequests::SignedRequests(const platform::RegistryStore& registry,
                               const std::string& registryPath, QObject* watchContext)
    : path_(ServerKeysPathFor(registryPath)) {
  // The qualifier is needed because the member function RequireKeys hides the free one here.
  // LoadKeys does not refresh this value.
  requireKeys_ = trvx::RequireKeys(registry);
  LoadKeys();
  if (watchContext != nullptr) {
    watch_ = std::make_unique<platform::FileWatch>(path_, watchContext, [this] { LoadKeys(); });
  }
  if (requireKeys_) {
    platform::JournalF("TrvxS: only signed requests are answered (%zu key%s in %s)\n", keys_.size(),
                       keys_.size() == 1 ? "" : "s", path_.c_str());
  }
}

SignedRequests::~SignedRequests() {
  for (DatagramKey& k : keys_) sodium_memzero(k.key.data(), k.key.size());
}

void SignedRequests::LoadKeys() {
  std::string why;
  std::optional<std::vector<DatagramKey>> loaded = LoadServerKeys(path_, &why);
  // Wipes the old keys before the assignment gives up their memory. A file that fails to load
  // leaves no keys, so well-formed signed requests then count as unknownKey until a later load
  // succeeds.
  for (DatagramKey& k : keys_) sodium_memzero(k.key.data(), k.key.size());
  keys_ = loaded ? std::move(*loaded) : std::vector<DatagramKey>{};
  if (!why.empty() && why != refusedWhy_) {
    platform::JournalF("TrvxS: %s is not used: %s; signed requests get no reply\n", path_.c_str(),
                       why.c_str());
  }
  // An empty reason is stored too, so the same failure is reported again after a good load.
  refusedWhy_ = why;
}

std::optional<SignedRequests::Opened> SignedRequests::Open(const uint8_t* frame, size_t length) {
  std::optional<SealedRequest> sealed = ParseSealedRequest(frame, length);
  if (!sealed) {
    ++counts_.malformed;
    return std::nullopt;
  }
  const DatagramKey* key = nullptr;
  for (const DatagramKey& k : keys_) {
    // The loop does not stop at a match: of two keys with the same id the last one counts.
    if (k.id == sealed->keyId) key = &k;
  }
  if (key == nullptr) {
    ++counts_.unknownKey;
    return std::nullopt;
  }
  if (!CheckSealedRequest(frame, length, key->key)) {
    ++counts_.badMac;
    return std::nullopt;
  }
  ++counts_.answered;
  Opened o{sealed->inner, sealed->innerLength, {}};
  o.seal.key = key->key;
  std::copy(sealed->nonce, sealed->nonce + kNonceSize, o.seal.nonce.begin());
  return o;
}

bool SignedRequests::TakePlain() {
  if (!requireKeys_) return true;
  ++counts_.plain;
  return false;
}

size_t SignedRequests::Seal(const ReplySeal& seal, uint8_t type, const uint8_t* payload, size_t n,
                            uint8_t* out) {
  uint8_t inner[kMaxFrame];
  const size_t length = BuildFrameInto(type, payload, n, inner);
  return length == 0 ? 0 : SealReply(seal.key, seal.nonce.data(), inner, length, out);
}

void SignedRequests::Report(uint64_t nowMs, uint64_t everyMs) {
  const uint64_t refused = counts_.Refused();
  if (refused == reportedRefused_) return;
  // Refusals inside the interval stay pending, as reportedRefused_ is unchanged. With the default
  // interval, 5 refusals reported at 0 ms and 2 more at 600,000 ms show as a total of 7 in the
  // first call from 3,600,000 ms on.
  if (lastReportMs_ && nowMs - *lastReportMs_ < everyMs) return;
  lastReportMs_ = nowMs;
  reportedRefused_ = refused;
  platform::JournalF(
      "TrvxS: signed datagrams: %llu answered; refused: %llu malformed, %llu unknown key, "
      "%llu wrong MAC, %llu plain\n",
      static_cast<unsigned long long>(counts_.answered),
      static_cast<unsigned long long>(counts_.malformed),
      static_cast<unsigned long long>(counts_.unknownKey),
      static_cast<unsigned long long>(counts_.badMac),
      static_cast<unsigned long long>(counts_.plain));
}

}  // namespace trvx
