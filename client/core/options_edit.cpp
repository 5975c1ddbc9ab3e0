#include "client/core/options_edit.h"

#include "common/single_line.h"

namespace trvx {

OptionsEdit::OptionsEdit(const CTrvxConfig& options, bool passwordSet)
    : port_(options.nPort),
      allow_(options.bLocked == 0),
      hide_(options.bHideMonitoring != 0),
      hasPassword_(passwordSet) {}

void OptionsValues::ApplyTo(CTrvxConfig& options) const {
  options.nPort = nPort;
  options.bLocked = allowChanges ? 0 : 1;
  options.bHideMonitoring = hideMonitoring ? 1 : 0;
}

OptionsValues OptionsEdit::Values() const { return {port_, allow_, hide_, std::nullopt}; }

const std::string& OptionsEdit::Placeholder() {
  static const std::string kBullets(10, '\x95');
  return kBullets;
}

std::string OptionsEdit::TypedOverPlaceholder(std::string_view edited) {
  // Whatever the edit did (typed at any place, pasted over a selection, deleted), the text
  // is the placeholder with something put in at one place: what lies between the part that
  // still matches the placeholder's start and the part that matches its end.
  const std::string& held = Placeholder();
  size_t prefix = 0;
  while (prefix < edited.size() && prefix < held.size() && edited[prefix] == held[prefix]) {
    ++prefix;
  }
  size_t suffix = 0;
  while (suffix < edited.size() - prefix && suffix < held.size() - prefix &&
         edited[edited.size() - 1 - suffix] == held[held.size() - 1 - suffix]) {
    ++suffix;
  }
  return std::string(edited.substr(prefix, edited.size() - prefix - suffix));
}

std::optional<uint32_t> OptionsEdit::ParsePort(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    // A port above the limit would make every UPS show "No communication".
    if (value > kMaxPort) return std::nullopt;
  }
  return value;
}

OptionsEdit::Error OptionsEdit::Read(std::string_view portText, bool allowChanges,
                                     bool hideMonitoring, bool passwordEdited,
                                     std::string_view password, std::string_view repeat,
                                     OptionsValues& out) const {
  if (passwordEdited && password != repeat) return Error::kPasswordsDiffer;
  if (passwordEdited && !IsSingleLine(password)) return Error::kPasswordNotOneLine;
  const std::optional<uint32_t> port = ParsePort(portText);
  if (!port) return Error::kBadPort;
  out.nPort = *port;
  out.allowChanges = allowChanges;
  out.hideMonitoring = hideMonitoring;
  if (passwordEdited || !hasPassword_) {
    out.newPassword = std::string(password);
  } else {
    out.newPassword.reset();
  }
  return Error::kNone;
}

}  // namespace trvx
