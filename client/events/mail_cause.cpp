/*
 * Gives each mail failure cause its keyword, its English text and its translated text, and makes
 * server replies fit to show. A failure is stored as the result code plus a keyword, and the
 * keyword is looked up again when the line is displayed, so one table serves both writing and
 * reading. The functions keep no state.
 */
#include "client/events/mail_cause.h"

#include "common/string_table.h"

namespace trvx {

namespace {

// Add the cause's number to get the string id: kLoginRefused is 7, so its text is string 57707.
constexpr uint32_t kCauseTextBase = 57700;
constexpr size_t kAnswerMax = 200;

struct CauseRow {
  const char* keyword;
  const char* english;
};
// Indexed by MailCause. The keywords are stored in events logs: never change one.
constexpr CauseRow kCauses[kMailCauseCount] = {
    {"", ""},
    {"name", "server name not found"},
    {"connect", "cannot connect"},
    {"tls-untrusted", "TLS failed: certificate not trusted"},
    {"tls-name", "TLS failed: the certificate names another server"},
    {"tls", "TLS failed"},
    {"no-starttls", "TLS failed: the server offers no STARTTLS"},
    {"login", "login refused"},
    {"sender", "sender refused"},
    {"recipient", "recipient refused"},
    {"message", "message refused"},
    {"closed", "the server closed the connection"},
    {"reply", "unexpected reply"},
    {"timeout", "time-out"},
    {"settings", "the mail settings hold a line break"},
};

}  // namespace

const char* MailCauseKeyword(MailCause cause) {
  const auto i = static_cast<size_t>(cause);
  return i < kMailCauseCount ? kCauses[i].keyword : "";
}

const char* MailCauseEnglish(MailCause cause) {
  const auto i = static_cast<size_t>(cause);
  return i < kMailCauseCount ? kCauses[i].english : "";
}

std::string MailCauseText(MailCause cause) {
  if (cause == MailCause::kNone) return {};
  return LoadStr(kCauseTextBase + static_cast<uint32_t>(cause));
}

std::string MailLogParam(int result, MailCause cause) {
  std::string param = Format("0x%02X", result);
  if (cause != MailCause::kNone) param += std::string(" ") + MailCauseKeyword(cause);
  return param;
}

// Only the form MailLogParam writes is translated: "0x", two digits, then the blank at index 4. An
// unknown keyword leaves the text unchanged.
std::string MailLogParamText(std::string_view param) {
  const size_t blank = param.find(' ');
  if (blank == std::string_view::npos || blank != 4 || param.compare(0, 2, "0x") != 0) {
    return std::string(param);
  }
  const std::string_view keyword = param.substr(blank + 1);
  // Starts at 1 because row 0 has an empty keyword, which would match a parameter that ends in its
  // blank.
  for (int i = 1; i < kMailCauseCount; ++i) {
    if (keyword == kCauses[i].keyword) {
      return std::string(param.substr(0, blank)) + " (" + MailCauseText(static_cast<MailCause>(i)) +
             ")";
    }
  }
  return std::string(param);
}

std::string ServerAnswerText(std::string_view answer) {
  std::string out;
  for (char c : answer) {
    if (out.size() >= kAnswerMax) break;
    const auto u = static_cast<unsigned char>(c);
    if (u == '\r' || u == '\n') {
      // One blank stands for a whole line break: "250-a\r\n250 b" becomes "250-a 250 b", as the LF
      // finds the blank that the CR left.
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(u >= 0x20 && u < 0x7F ? c : '?');
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace trvx
