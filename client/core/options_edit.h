#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/model/trvx_config.h"

namespace trvx {

// What the options dialog hands back on "Apply".
struct OptionsValues {
  uint32_t nPort = 8881;
  bool allowChanges = true;
  bool hideMonitoring = false;
  // The new password (empty: none); unset: the stored one stays.
  std::optional<std::string> newPassword;

  // Port, lock and monitoring pane into the stored options; the password is the caller's, as
  // storing it may fail and must then change nothing.
  void ApplyTo(CTrvxConfig& options) const;
};

// The rules of the options dialog. The stored password is only a hash, so the dialog cannot
// show it: when one exists both fields open with a placeholder. Fields left untouched keep
// the password, two cleared fields remove it, anything typed replaces it.
class OptionsEdit {
 public:
  enum class Error { kNone, kPasswordsDiffer, kPasswordNotOneLine, kBadPort };

  // The highest port the client can send to.
  static constexpr uint32_t kMaxPort = 65535;

  explicit OptionsEdit(const CTrvxConfig& options) : OptionsEdit(options, options.HasPassword()) {}
  // `passwordSet`: whether a password is stored where the options live. A window attached to
  // the service only has the service's word for it (its image carries no hash).
  OptionsEdit(const CTrvxConfig& options, bool passwordSet);

  // What the dialog opens with. Changes are locked by any value but 0, as the client reads
  // the stored flag.
  std::string PortText() const { return std::to_string(port_); }
  bool AllowChanges() const { return allow_; }
  bool HideMonitoring() const { return hide_; }
  // Both password fields start with the placeholder when a password is set.
  bool ShowsPlaceholder() const { return hasPassword_; }
  // What stands for the stored password in a field: ten bullets (code page 1250).
  static const std::string& Placeholder();
  // What "Apply" hands back when nothing is touched: the options as they are, the password
  // kept.
  OptionsValues Values() const;
  // A field that still held the placeholder was edited into `edited`: the text the field
  // holds from now on is only what the user typed, never part of the placeholder. So a
  // click into the field and "new1" give "new1"; a Backspace gives an empty field.
  static std::string TypedOverPlaceholder(std::string_view edited);

  // "Apply": reads the typed values. `passwordEdited` tells whether the user changed
  // either password field; untouched placeholders keep the stored password. A typed
  // password must be one line (IsSingleLine), as trvx-config, which reads it as a line,
  // requires: one with a control character could never be given there.
  Error Read(std::string_view portText, bool allowChanges, bool hideMonitoring, bool passwordEdited,
             std::string_view password, std::string_view repeat, OptionsValues& out) const;

  // The port text read as the old dialog did (leading decimal digits; 0 without any);
  // nullopt when the number is above kMaxPort.
  static std::optional<uint32_t> ParsePort(std::string_view text);

 private:
  uint32_t port_;
  bool allow_;
  bool hide_;
  bool hasPassword_;
};

}  // namespace trvx
