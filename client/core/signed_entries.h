#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/datagram_envelope.h"
#include "common/datagram_keys.h"

class QObject;

namespace trvx {

namespace platform {
class FileWatch;
}
class CDatagramSocket;
struct CUPSConfig;

// The client's side of signed datagrams: the keys of "TrvxC.keys" by entry address (read
// again when the file changes), the nonces each keyed entry has outstanding, and the
// envelopes around its requests and replies. A keyed entry takes no plain reply, and a
// reply envelope only for a nonce it sent for the same request and that is not answered
// yet: each nonce is used up by its first answer.
class SignedEntries {
 public:
  // The file is read again when it changes, in `watchContext`'s thread (null: read once),
  // and `changed` is called then.
  SignedEntries(std::string keysPath, QObject* watchContext, std::function<void()> changed = {});
  ~SignedEntries();

  // Reads the file again; entries whose key changed forget what they had outstanding.
  void Load();
  // Marks every entry that has a key (`bSigned`), for the windows.
  template <class List>
  void MarkEntries(List& entries) {
    for (auto& e : entries) Mark(*e);
  }
  void Mark(CUPSConfig& entry) const;

  bool Keyed(const CUPSConfig& entry) const { return Find(entry) != nullptr; }
  // Sends `type` with its payload sealed with the entry's key under a new nonce, which is
  // then outstanding; false (nothing sent) when the entry has no key.
  bool Send(CDatagramSocket& socket, CUPSConfig& entry, uint16_t port, uint8_t type,
            const uint8_t* payload, size_t n);
  // The plain reply inside `frame` when it is a reply envelope for this keyed entry that
  // checks under its key and answers a nonce outstanding for that request; the nonce is
  // used up. nullopt for anything else (a plain frame among them).
  struct Inner {
    const uint8_t* frame = nullptr;
    size_t length = 0;
  };
  std::optional<Inner> Take(CUPSConfig& entry, const uint8_t* frame, size_t length);
  // The entry lost communication: said once in the journal until a signed reply comes again.
  void NoteLoss(const CUPSConfig& entry);

 private:
  // What an entry has asked and not been answered: the cyclic request last sent, and each
  // send of a pending control or switch-off request (the server may answer the first of
  // them seconds later).
  static constexpr size_t kCommandSends = 4;
  struct Asked {
    uint8_t type = 0;  // 0: none
    Nonce nonce{};
  };
  struct Outstanding {
    DatagramKeyBytes key{};  // the key they were sealed with, to notice a change
    Asked cyclic;
    Asked control[kCommandSends];
    Asked switchOff[kCommandSends];
    size_t nextControl = 0, nextSwitchOff = 0;
    bool lossSaid = false;
  };
  const EntryKey* Find(const CUPSConfig& entry) const;
  Outstanding& For(const CUPSConfig& entry, const EntryKey& key);

  std::string path_;
  std::vector<EntryKey> keys_;
  std::string refusedWhy_;
  std::map<uint32_t, Outstanding> outstanding_;
  std::function<void()> changed_;
  std::unique_ptr<platform::FileWatch> watch_;
};

}  // namespace trvx
