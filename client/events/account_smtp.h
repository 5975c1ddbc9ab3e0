#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "client/events/mail_accounts.h"
#include "client/events/mail_cause.h"

namespace trvx {

// One mail to be sent with an account, everything copied so a worker thread owns it.
struct AccountMail {
  MailAccount account;
  std::string helo;
  std::string recipient;
  // Header and body as the plain dialogue sends them, before dot doubling (libcurl doubles
  // leading dots itself) and ending in CR LF.
  std::string message;
  uint64_t timeLimitMs = 60000;
};

// How a mail with an account ended.
struct AccountOutcome {
  int result = 0;  // MailResult
  MailCause cause = MailCause::kNone;
  // The server's last reply before QUIT (printable, bounded); never a command we sent.
  std::string answer;
};

// Sends one mail through libcurl's SMTP: STARTTLS required when the account asks for it (no
// fall-back to plain text), implicit TLS on "tls", the certificate and host name always
// verified (against the account's CA file when it names one), login with the best of the
// mechanisms the server offers. Blocks for up to `timeLimitMs`; meant for a worker thread.
// Setting `cancel` ends it within about a second (result MAIL_STOPPED). The password goes
// to libcurl alone: it is never logged, and never sent before TLS is up.
AccountOutcome SendWithAccount(const AccountMail& mail, const std::atomic<bool>& cancel);

// Opens libcurl and runs its global set-up, once, on the thread that calls it first; other
// callers wait for that. SendWithAccount calls it itself.
void InitCurlOnce();

}  // namespace trvx
