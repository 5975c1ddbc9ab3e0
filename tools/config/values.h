#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace trvx::config_tool {

// A refusal: what is wrong, in one line. A command that meets one writes nothing and ends
// with it; Run says it and exits with kRefused.
struct Refusal {
  std::string text;
};

// What a step of a command came to: its value, or the refusal that ends the command. Every
// step that may refuse returns one and its caller hands the refusal on, so the way to an
// error exit is written out where it is taken.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Refusal refusal) : refusal_(std::move(refusal)) {}

  explicit operator bool() const { return !refusal_; }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  // Only for a refused result: the refusal, to hand on.
  const Refusal& Refused() const { return *refusal_; }
  const std::string& Why() const { return refusal_->text; }

 private:
  T value_{};
  std::optional<Refusal> refusal_;
};

// The value of a step that has none of its own.
struct Done {};

// How a command ends: its exit code, or a refusal.
using Outcome = Result<int>;

std::string Trim(std::string_view s);
std::string Lower(std::string s);

// Command-line text (UTF-8) as the programs store it (code page 1250); a character the code
// page lacks is refused rather than stored as "?", and so is a control character unless the
// field holds several lines.
Result<std::string> ToStored(const std::string& key, const std::string& utf8,
                             bool multiLine = false);
std::string Shown(const std::string& cp1250);

// on/yes/1/true or off/no/0/false, in any letter case.
Result<bool> ParseFlag(const std::string& key, const std::string& v);
Result<long> ParseNumber(const std::string& key, const std::string& v, long min, long max);
// pl or en (also polish/english, 0/1): the programs' language numbers.
Result<uint32_t> ParseLanguage(const std::string& v);
const char* LanguageName(uint32_t language);
const char* OnOff(bool b);

}  // namespace trvx::config_tool
