#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/datagram_envelope.h"

// The files that keep the keys of signed datagrams, both readable by their owner alone (mode
// 0600, no link, not another user's: the rules of every file of secrets beside the store).
//
// The server's "datagram-keys" beside the registry store, one key a line:
//   # comment
//   ID BASE64-OF-32-BYTES [NOTE...]
// The client's "TrvxC.keys" in its folder, one UPS entry a line, by the address the entry
// names its server with, then the server's line as `key new` printed it:
//   ADDRESS ID BASE64-OF-32-BYTES [NOTE...]
// A damaged line is left out: it never signs anything.
namespace trvx {

// "ID BASE64 [NOTE]" (the line `trvx-config server key new` prints); nullopt when the id
// is not valid or the key is not 32 bytes of base64.
std::optional<DatagramKey> ParseKeyLine(std::string_view line);
std::string KeyLine(const DatagramKey& key);

// "<folder of the store>/datagram-keys"; `registryPath` empty: the default store.
std::string ServerKeysPathFor(const std::string& registryPath);
// The keys; nullopt when the file is missing or refused (`why` then says why; empty for a
// missing file).
std::optional<std::vector<DatagramKey>> LoadServerKeys(const std::string& path,
                                                       std::string* why = nullptr);
bool SaveServerKeys(const std::string& path, const std::vector<DatagramKey>& keys);

// The key an entry's requests are signed with, by the entry's address.
struct EntryKey {
  std::string address;
  DatagramKey key;
};
inline constexpr const char* kClientKeysFile = "TrvxC.keys";
std::string ClientKeysPathIn(const std::string& folder);
std::optional<std::vector<EntryKey>> LoadClientKeys(const std::string& path,
                                                    std::string* why = nullptr);
bool SaveClientKeys(const std::string& path, const std::vector<EntryKey>& keys);
// Whether two entry addresses name the same entry (letter case ignored, as addresses are).
bool SameEntryAddress(std::string_view a, std::string_view b);
// The key of the entry with `address`; null: none.
const EntryKey* FindEntryKey(const std::vector<EntryKey>& keys, std::string_view address);

}  // namespace trvx
