#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trvx::platform {

// File format (UTF-8-safe ASCII text, one record a line, "\n" line ends; "\r\n" is read too):
//
//   # Tarvex registry store
//   [Software\Halvorn\Tarvex 3.0]
//   "sUpsClientPath"=text:"/opt/tarvex/client"
//   "dwClientLanguage"=dword:1
//
// - "[path]" opens a key; the path's parts are separated by "\". Empty parts are ignored, so
//   "\A\\B\" is the key "A\B". Every later value line belongs to the last key opened; a key
//   named twice is one key.
// - A line  "name"=text:"bytes"  is a text value, a line  "name"=dword:N  a 32-bit number
//   (decimal, or hexadecimal with "0x"; written in decimal). Blanks around "=" are allowed.
//   The empty name "" is a valid value name.
// - Inside key paths, names and texts, every byte below 0x20, 0x7F, every byte from 0x80 up
//   (the code page 1250 letters), "%" and, in names and texts, the double quote are written as
//   "%HH" (two hex digits). Any byte string therefore round-trips, and the file stays 7-bit.
// - Lines that are blank or begin with "#" or ";" are comments. A line that is none of the
//   above (a damaged or hand-mangled line) is ignored when reading but kept, in place, when
//   the file is rewritten, so a mistake can still be repaired by hand. The value lines under
//   a damaged key line are kept the same way and belong to no key.
// - A value line before the first key line belongs to no key and is kept the same way.
// - A value named twice in a key: the last line wins, the first one's position is kept.
// - Keys and value names match without regard to case (ASCII and the code page 1250
//   letters); the spelling first written is kept. Values keep the order of first writing.
// Writers lock "<path>.lock" (flock) for the whole read-modify-write and replace the file
// through a temporary file and rename, mode 0644, creating the folder when needed; readers
// take no lock (a rename is atomic). A missing file is an empty store.
//
// The registry of the original design, kept as a typed key store in one text file.
// Every operation re-reads the file, so several processes may share it; writes take
// an advisory lock and replace the file atomically. Key paths use "\" between parts
// ("Software\Halvorn\Tarvex 3.0"); keys and value names match without regard to case.
// Texts are stored as code page 1250 byte strings.
class RegistryStore {
 public:
  using Value = std::variant<std::string, uint32_t>;
  struct Entry {
    std::string name;
    Value value;
  };

  // The store at `path`; an empty path means DefaultPath().
  explicit RegistryStore(std::string path = {});

  // $TRVX_REGISTRY when set, otherwise /etc/tarvex/registry.
  static std::string DefaultPath();
  const std::string& Path() const { return path_; }

  // A value of the other type reads as absent.
  std::optional<std::string> GetString(const std::string& key, const std::string& name) const;
  std::optional<uint32_t> GetNumber(const std::string& key, const std::string& name) const;

  // Writing a value creates its key (and the keys above it) unless `createKey` is false, in
  // which case a missing key makes the write fail, as the starters require.
  bool SetString(const std::string& key, const std::string& name, const std::string& value,
                 bool createKey = true);
  bool SetNumber(const std::string& key, const std::string& name, uint32_t value,
                 bool createKey = true);
  // False when the value (or its key) does not exist.
  bool DeleteValue(const std::string& key, const std::string& name);
  // Creates the key and the keys above it; true when it exists afterwards.
  bool CreateKey(const std::string& key);
  // False when the key does not exist.
  bool DeleteKey(const std::string& key);  // with its values (sub-keys stay)
  bool KeyExists(const std::string& key) const;
  // Values of a key in the order they were first written; empty when absent.
  std::vector<Entry> Values(const std::string& key) const;

  // A line that is neither a comment, a key nor a value (and so is ignored), or a value line
  // that belongs to no key. `key`: the key it stands under, empty when none can be read.
  struct UnreadableLine {
    size_t line = 0;  // from 1
    std::string key;
    std::optional<std::string> name;  // the value's name, when that much can be read
  };
  std::vector<UnreadableLine> UnreadableLines() const;
  // The last unreadable line that names value `name` of `key`, if any.
  std::optional<UnreadableLine> UnreadableValue(const std::string& key,
                                                const std::string& name) const;
  // "registry store <path> line N cannot be read and is ignored (value "name")".
  std::string Describe(const UnreadableLine& line) const;

 private:
  std::string path_;
};

// Writes one line per unreadable line of the store to standard error (the journal), as every
// program that reads the store does at its start: "<program>: registry store ...".
void ReportUnreadableLines(const RegistryStore& store, const char* program);

// The key every program of the suite shares.
inline constexpr const char* kProductKey = "Software\\Halvorn\\Tarvex 3.0";
// Serial port map: value name = device path, data = "COMn".
inline constexpr const char* kSerialCommKey = "Hardware\\DeviceMap\\SERIALCOMM";

}  // namespace trvx::platform
