#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trvx::web {

// Writes JSON text as it goes, without a document in memory: a history answer of 10,000 rows
// is written in one pass. Strings are escaped so that no text can end a string, start markup
// or break a line of the event stream: quotes, backslashes and control characters, and also
// `<`, `>`, `&`, U+2028 and U+2029. Input that is not valid UTF-8 has its bad bytes replaced by
// U+FFFD. Commas between members and elements are placed by the writer.
class JsonWriter {
 public:
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);
  void String(std::string_view utf8);
  void Int(int64_t v);
  // Finite numbers with at most `decimals` places (trailing zeros dropped); not finite: null.
  void Number(double v, int decimals = 3);
  void Bool(bool v);
  void Null();
  // A value, or null when there is none.
  void OptionalNumber(const std::optional<double>& v, int decimals = 3) {
    v ? Number(*v, decimals) : Null();
  }
  // Text written as it is (already JSON) at a value's place.
  void Raw(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Open(char c);
  void Close(char c);
  void Separate();

  std::string out_;
  bool first_ = true;
  bool afterKey_ = false;
};

// A finite number with at most `decimals` places, trailing zeros dropped ("230.1", "0").
std::string DecimalText(double v, int decimals);
// `text` escaped as a JSON string, quotes included.
std::string JsonString(std::string_view utf8);

}  // namespace trvx::web
