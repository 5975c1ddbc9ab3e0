#pragma once

// How trvx-config's steps end without exceptions: a value, or the refusal that ends the
// command, handed on by every caller until Run says it.

#include <optional>
#include <string>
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

}  // namespace trvx::config_tool
