/*
 * Holds the client's general options, checks and replaces the options password, and reads and
 * writes the stored fields. sPassword has three forms, told apart by content: empty, a hash
 * starting with kHashPrefix, or anything else, which is taken as legacy scrambled text. Checking
 * handles all three, while setting a non-empty password produces a hash. Loading keeps the text as
 * it is, so a legacy value stays until UpgradeLegacyPassword or SetPassword is called.
 */
#include "client/model/trvx_config.h"

#include <sodium.h>

#include "common/archive.h"

namespace trvx {

namespace {

// Letters standing for the decimal digits 0..9 in the old scrambled password form.
constexpr char kDigitLetters[] = "kmrtvxzgjp";
constexpr std::string_view kHashPrefix = "$argon2";

// sodium_init returns 0 on first success and 1 when already initialised, so only a negative result
// is failure. The static keeps the first outcome, and a failure is not retried.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool IsHash(std::string_view stored) { return stored.substr(0, kHashPrefix.size()) == kHashPrefix; }

int LegacyNibble(char c) {
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  for (int d = 0; d < 10; ++d) {
    if (kDigitLetters[d] == c) return d;
  }
  return 0;  // foreign characters count as 0, as the old reader did with any unknown code
}

}  // namespace

namespace legacy_password {

// The high nibble comes first: 'J' is 0x4A, so 4 becomes 'v' and 10 stays 'a', giving "va".
std::string Scramble(std::string_view plain) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(plain.size() * 2);
  for (unsigned char c : plain) {
    for (int nibble : {c >> 4, c & 0x0F}) {
      out.push_back(nibble < 10 ? kDigitLetters[nibble] : kHex[nibble]);
    }
  }
  return out;
}

std::string Unscramble(std::string_view stored) {
  std::string out;
  out.reserve(stored.size() / 2);
  // Characters are taken in pairs, and a last unpaired one is dropped. Writing the test as i + 1 <
  // size also keeps it correct for empty text.
  for (size_t i = 0; i + 1 < stored.size(); i += 2) {
    out.push_back(static_cast<char>(LegacyNibble(stored[i]) * 16 + LegacyNibble(stored[i + 1])));
  }
  return out;
}

// Length is not examined, so empty or odd-length text passes too.
bool LooksScrambled(std::string_view stored) {
  for (char c : stored) {
    if (!(c >= 'a' && c <= 'f') &&
        std::string_view(kDigitLetters).find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace legacy_password

void CTrvxConfig::SetDefaults() {
  nPort = 8881;
  bLocked = 0;
  bHideMonitoring = 0;
  sPassword.clear();
  nSelected = -1;
}

bool CTrvxConfig::SetPassword(std::string_view plain) {
  if (plain.empty()) {
    sPassword.clear();
    return true;
  }
  if (!SodiumReady()) return false;
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, plain.data(), plain.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return false;
  }
  // The hash is NUL-terminated text that carries its own salt and limits, so verification needs no
  // other stored data. Assigning only here keeps the old value on failure.
  sPassword = hash;
  return true;
}

bool CTrvxConfig::CheckPassword(std::string_view plain) const {
  if (sPassword.empty()) return plain.empty();
  if (!SodiumReady()) return false;
  if (IsHash(sPassword)) {
    return crypto_pwhash_str_verify(sPassword.c_str(), plain.data(), plain.size()) == 0;
  }
  // An old file's scrambled password, until the next save replaces it by its hash.
  std::string legacy = legacy_password::Unscramble(sPassword);
  // sodium_memcmp compares equal lengths in constant time, so the sizes must match first.
  bool same = legacy.size() == plain.size() &&
              (plain.empty() || sodium_memcmp(legacy.data(), plain.data(), plain.size()) == 0);
  // The decoded password is wiped before its buffer is released; sodium_memzero is not optimised
  // away as a plain memset could be.
  sodium_memzero(legacy.data(), legacy.size());
  return same;
}

bool CTrvxConfig::HasLegacyPassword() const { return !sPassword.empty() && !IsHash(sPassword); }

bool CTrvxConfig::UpgradeLegacyPassword() {
  if (!HasLegacyPassword()) return true;
  std::string plain = legacy_password::Unscramble(sPassword);
  bool ok = SetPassword(plain);
  if (ok && plain.empty()) sPassword.clear();  // a lone odd character decodes to nothing
  sodium_memzero(plain.data(), plain.size());
  return ok;
}

void CTrvxConfig::Serialize(ArchiveWriter& ar) const {
  ar.WriteU32(nPort);
  ar.WriteU8(bLocked);
  ar.WriteU8(bHideMonitoring);
  ar.WriteString(sPassword);
  ar.WriteI32(nSelected);
}

bool CTrvxConfig::Serialize(ArchiveReader& ar) {
  return ar.ReadU32(nPort) && ar.ReadU8(bLocked) && ar.ReadU8(bHideMonitoring) &&
         ar.ReadString(sPassword) && ar.ReadI32(nSelected);
}

}  // namespace trvx
