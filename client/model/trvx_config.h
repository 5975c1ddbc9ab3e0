#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trvx {

class ArchiveReader;
class ArchiveWriter;

// General options of the client monitor.
//
// The options password is kept only as a salted one-way hash (libsodium's
// crypto_pwhash_str, interactive limits) in `sPassword`; the configuration file holds that
// hash text where older builds kept a reversibly scrambled password. Such a legacy value
// is still accepted when read: `CheckPassword` verifies against it until the next
// `UpgradeLegacyPassword` turns it into a hash.
class CTrvxConfig {
 public:
  CTrvxConfig() = default;

  // Port 8881, unlocked, monitoring tab shown, no password, nothing selected;
  // `aLocalAddr` is kept.
  void SetDefaults();

  // Replaces the password; an empty text removes it. False when hashing failed (the old
  // value is then kept).
  bool SetPassword(std::string_view plain);
  // True when `plain` is the password; with no password set only the empty text matches.
  bool CheckPassword(std::string_view plain) const;
  bool HasPassword() const { return !sPassword.empty(); }
  // True when `sPassword` still holds the scrambled form of an old file.
  bool HasLegacyPassword() const;
  // Replaces a legacy scrambled password by its hash; true when nothing was left to do
  // or the conversion succeeded.
  bool UpgradeLegacyPassword();

  void Serialize(ArchiveWriter& ar) const;
  bool Serialize(ArchiveReader& ar);

  uint32_t nPort = 8881;
  uint8_t bLocked = 0;
  uint8_t bHideMonitoring = 0;
  // Hash text ("$argon2id$..."), a legacy scrambled text read from an old file, or empty.
  std::string sPassword;
  // Not stored: dotted IPv4 addresses of this computer, filled at start-up.
  std::vector<std::string> aLocalAddr;
  int32_t nSelected = -1;
};

// The reversible scrambling older builds stored the password in: two hexadecimal
// digits per byte, each decimal digit replaced by a letter that is not a hexadecimal
// digit. Only read (to accept old files) and written by tests that build such files.
namespace legacy_password {
std::string Scramble(std::string_view plain);
std::string Unscramble(std::string_view stored);
// True when `stored` consists only of characters the scrambled form uses.
bool LooksScrambled(std::string_view stored);
}  // namespace legacy_password

}  // namespace trvx
