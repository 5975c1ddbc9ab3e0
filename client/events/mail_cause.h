#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trvx {

// Why a mail failed, beside its result code (MailResult): the events log, the journal and a
// test mail name it. In the events log it travels as a fixed keyword after the result code
// ("0x03 login"), so the same file still reads in either language: the keyword is turned
// into the reader's text when the line is shown.
enum class MailCause : uint8_t {
  kNone = 0,
  kNameNotFound,
  kCannotConnect,
  kTlsUntrusted,
  kTlsNameMismatch,
  kTlsFailed,
  kNoStartTls,
  kLoginRefused,
  kSenderRefused,
  kRecipientRefused,
  kMessageRefused,
  kServerClosed,
  kUnexpectedReply,
  kTimeout,
  kBadSettings,
};
inline constexpr int kMailCauseCount = 15;

// The log keyword ("login"); empty for kNone.
const char* MailCauseKeyword(MailCause cause);
// The cause's text in the program's language (string 57700 + cause).
std::string MailCauseText(MailCause cause);
// The same in English, for tools.
const char* MailCauseEnglish(MailCause cause);
// The events-log parameter of a failed mail: "0x%02X" of the result, then the keyword.
std::string MailLogParam(int result, MailCause cause);
// A stored parameter as it is shown: "0x03 login" becomes "0x03 (login refused)" in the
// reader's language; anything else is shown as it is.
std::string MailLogParamText(std::string_view param);
// What a server said, fit for a log line or a reply: printable ASCII only, at most 200
// characters.
std::string ServerAnswerText(std::string_view answer);

}  // namespace trvx
