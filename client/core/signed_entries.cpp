/*
 * Seals the requests of entries that have a key and accepts only sealed replies that answer one of
 * them. Load fills keys_, and Find looks an entry's key up there for the other calls. Send stores
 * a fresh nonce in outstanding_ by way of For, and Take uses that nonce up when the reply comes.
 * NoteLoss shares the same record, so a loss is journaled once until Take accepts a reply.
 */
#include "client/core/signed_entries.h"

#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "client/model/ups_config.h"
#include "common/datagram_messages.h"
#include "common/datagram_socket.h"
#include "platform/file_watch.h"
#include "platform/journal.h"

namespace trvx {

SignedEntries::SignedEntries(std::string keysPath, QObject* watchContext,
                             std::function<void()> changed)
    : path_(std::move(keysPath)), changed_(std::move(changed)) {
  Load();
  if (watchContext != nullptr) {
    watch_ = std::make_unique<platform::FileWatch>(path_, watchContext, [this] {
      // The keys are replaced before the callback runs, so whatever it marks or sends already uses
      // the new ones.
      Load();
      if (changed_) changed_();
    });
  }
}

SignedEntries::~SignedEntries() {
  for (EntryKey& k : keys_) sodium_memzero(k.key.key.data(), k.key.key.size());
}

void SignedEntries::Load() {
  std::string why;
  std::optional<std::vector<EntryKey>> loaded = LoadClientKeys(path_, &why);
  // Wiped before the assignment below, which gives up the old vector's storage; sodium_memzero is
  // not dropped as a dead store.
  for (EntryKey& k : keys_) sodium_memzero(k.key.key.data(), k.key.key.size());
  // A file that fails to load leaves no keys at all, not the previous ones.
  keys_ = loaded ? std::move(*loaded) : std::vector<EntryKey>{};
  if (!why.empty() && why != refusedWhy_) {
    // Its entries then sign nothing and hear nothing from a server that requires keys:
    // communication loss, with this line to say why.
    platform::JournalF("TrvxC: %s is not used: %s; no request is signed\n", path_.c_str(),
                       why.c_str());
  }
  // Remembered so that the same refusal is journaled once; an empty reason resets it, and a later
  // refusal is told again.
  refusedWhy_ = why;
}

const EntryKey* SignedEntries::Find(const CUPSConfig& entry) const {
  // Use the result at once: Load replaces keys_, so a pointer kept across it would dangle.
  return keys_.empty() ? nullptr : FindEntryKey(keys_, entry.sAddress);
}

void SignedEntries::Mark(CUPSConfig& entry) const { entry.bSigned = Keyed(entry) ? 1 : 0; }

// Finds or creates the entry's record. A changed key is noticed here, at the entry's next use, and
// not in Load.
SignedEntries::Outstanding& SignedEntries::For(const CUPSConfig& entry, const EntryKey& key) {
  Outstanding& o = outstanding_[entry.dwId];
  if (o.key != key.key.key) {
    // Sealed under another key: what was asked then is not answered under this one.
    const bool said = o.lossSaid;
    o = Outstanding{};
    o.key = key.key.key;
    // Carried over so that a new key alone does not repeat the loss message.
    o.lossSaid = said;
  }
  return o;
}

bool SignedEntries::Send(CDatagramSocket& socket, CUPSConfig& entry, uint16_t port, uint8_t type,
                         const uint8_t* payload, size_t n) {
  const EntryKey* key = Find(entry);
  if (key == nullptr) return false;
  uint8_t inner[kMaxFrame];
  const size_t innerLength = BuildFrameInto(type, payload, n, inner);
  const Asked asked{type, NewNonce()};
  uint8_t sealed[kMaxPayload];
  const size_t length = SealRequest(key->key, asked.nonce, inner, innerLength, sealed);
  // Leaving before For keeps the nonces already outstanding as they were.
  if (innerLength == 0 || length == 0) return true;  // never sent plain instead
  Outstanding& o = For(entry, *key);
  // A command's first send starts it afresh: answers to one given up on are not its own.
  if (type == MSG_CONTROL) {
    if (entry.nControlTries <= 1) std::fill(std::begin(o.control), std::end(o.control), Asked{});
    // The slots form a ring: counts 0 to 3 fill slots 0 to 3, and count 4 overwrites slot 0, the
    // oldest send.
    o.control[o.nextControl++ % kCommandSends] = asked;
  } else if (type == MSG_SWITCH_OFF) {
    if (entry.nSwitchOffTries <= 1)
      std::fill(std::begin(o.switchOff), std::end(o.switchOff), Asked{});
    o.switchOff[o.nextSwitchOff++ % kCommandSends] = asked;
  } else {
    // A new cyclic request makes the answer to the one before late.
    o.cyclic = asked;
  }
  socket.SendFrame(entry.sIpAddress, port, MSG_SIGNED, sealed, length);
  return true;
}

std::optional<SignedEntries::Inner> SignedEntries::Take(CUPSConfig& entry, const uint8_t* frame,
                                                        size_t length) {
  const EntryKey* key = Find(entry);
  // The length is tested first, so frame[0] is not read from a frame that is too short.
  if (key == nullptr || length < kFrameOverhead || frame[0] != (MSG_SIGNED | MSG_REPLY)) {
    return std::nullopt;
  }
  std::optional<OpenedReply> opened = OpenSealedReply(frame, length, key->key.key);
  // A frame that fails to open ends here, before it can use up a nonce.
  if (!opened) return std::nullopt;
  Outstanding& o = For(entry, *key);
  const uint8_t type = opened->inner[0] & kMessageTypeMask;
  auto answers = [&](const Asked& a) {
    return a.type == type && sodium_memcmp(a.nonce.data(), opened->nonce, kNonceSize) == 0;
  };
  auto takeCommand = [&](Asked(&sends)[kCommandSends]) {
    bool hit = false;
    // answers(a) stands first so that each slot is compared even after a hit.
    for (const Asked& a : sends) hit = answers(a) || hit;
    // One answer ends the command: answers to its other sends find nothing.
    if (hit) std::fill(std::begin(sends), std::end(sends), Asked{});
    return hit;
  };
  bool taken = false;
  if (type == MSG_CONTROL) {
    taken = takeCommand(o.control);
  } else if (type == MSG_SWITCH_OFF) {
    taken = takeCommand(o.switchOff);
  } else if (answers(o.cyclic)) {
    o.cyclic = Asked{};
    taken = true;
  }
  if (!taken) return std::nullopt;
  o.lossSaid = false;
  return Inner{opened->inner, opened->innerLength};
}

void SignedEntries::NoteLoss(const CUPSConfig& entry) {
  const EntryKey* key = Find(entry);
  if (key == nullptr) return;
  Outstanding& o = For(entry, *key);
  if (o.lossSaid) return;
  o.lossSaid = true;
  platform::JournalF(
      "TrvxC: %s: no signed reply from %s: the key \"%s\" may be wrong or unknown to the "
      "server, or the server does not sign replies\n",
      entry.sAddress.c_str(), entry.sIpAddress.empty() ? "the server" : entry.sIpAddress.c_str(),
      key->key.id.c_str());
}

}  // namespace trvx
