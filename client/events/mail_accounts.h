#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The mail accounts file beside the registry store ("mail-accounts", mode 0600, owned by the
// client's user, root in an installation). A server named in an event's "SMTP" field that
// has an entry here is sent to with that account (submission port, TLS, login); every other
// server gets the plain port-25 dialogue. One record a line, words separated by blanks:
//
//   # Tarvex mail accounts
//   account smtp.example.pl 587 starttls ups-alerts s3cret%20word ups@example.pl
//   account 10.0.0.9 465 tls alerts pass alerts@firma.pl /etc/tarvex/firma-ca.pem
//
// Words: server (as in the "SMTP" field), port, security (starttls, tls or none), login,
// password, full sender address, and optionally a CA file. The password must be sent, so it
// is kept as given, as NUT keeps upstream passwords, in a file only its owner can read.
// Bytes below 0x21, 0x7F and up, and "%" are written as "%HH", so a password may hold
// blanks. A file that anyone but its owner may read or write, that is a link, or that
// belongs to another user is not used at all.
namespace trvx {

enum class MailSecurity { kStartTls, kTls, kNone };

struct MailAccount {
  std::string server;
  int port = 587;
  MailSecurity security = MailSecurity::kStartTls;
  std::string login;
  std::string password;
  std::string sender;  // the whole address, "ups@example.pl"
  std::string caFile;  // empty: the system's trusted authorities
  bool operator==(const MailAccount&) const = default;
};

inline constexpr size_t kMailAccountFieldMax = 256;
inline constexpr size_t kMailAccountsMax = 256;

// "<folder of the store>/mail-accounts"; `registryPath` empty: the default store.
std::string MailAccountsPath(const std::string& registryPath = {});

// The accounts in the file; nullopt when it is missing or refused (`why` says why, and is
// empty for a missing file). Damaged lines are skipped.
std::optional<std::vector<MailAccount>> LoadMailAccounts(const std::string& path,
                                                         std::string* why = nullptr);
bool SaveMailAccounts(const std::string& path, const std::vector<MailAccount>& accounts);
// The account of a server name (letter case ignored), or nullptr.
const MailAccount* FindMailAccount(const std::vector<MailAccount>& accounts,
                                   std::string_view server);
bool SameServer(std::string_view a, std::string_view b);

// "starttls", "tls", "none", and back (nullopt for anything else).
const char* SecurityName(MailSecurity security);
std::optional<MailSecurity> ParseSecurity(std::string_view name);
// Why an account cannot be kept ("port: ..."), or empty when it can.
std::string CheckMailAccount(const MailAccount& account);

}  // namespace trvx
