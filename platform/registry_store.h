#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trvx::platform {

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

  bool SetString(const std::string& key, const std::string& name, const std::string& value);
  bool SetNumber(const std::string& key, const std::string& name, uint32_t value);
  bool DeleteValue(const std::string& key, const std::string& name);
  bool CreateKey(const std::string& key);
  bool DeleteKey(const std::string& key);  // with its values (sub-keys stay)
  bool KeyExists(const std::string& key) const;
  // Values of a key in the order they were first written; empty when absent.
  std::vector<Entry> Values(const std::string& key) const;

 private:
  std::string path_;
};

// The key every program of the suite shares.
inline constexpr const char* kProductKey = "Software\\Halvorn\\Tarvex 3.0";
// Serial port map: value name = device path, data = "COMn".
inline constexpr const char* kSerialCommKey = "Hardware\\DeviceMap\\SERIALCOMM";

}  // namespace trvx::platform
