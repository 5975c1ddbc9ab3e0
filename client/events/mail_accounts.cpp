/*
 * Turns the accounts file into checked records and back, and picks the record for a server name.
 * Loading takes the whole file from the owner-only reader, splits each line into words, decodes
 * them, and keeps a record only if it passes the account check and its server is not in the list
 * yet. Saving encodes the same fields so that loading gives them back. Nothing is cached here: the
 * caller holds the list, and a lookup hands out a pointer into it.
 */
#include "client/events/mail_accounts.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/string_table.h"
#include "platform/private_file.h"

namespace trvx {

namespace {

constexpr size_t kMaxFileSize = 256 * 1024;

// '%' does not count as plain, so Encode writes it as "%25" and Decode can take each '%' as the
// start of an escape.
bool Plain(unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; }

// An empty field is "-" (and a field that is "-" itself is "%2D"), so every word is there.
std::string Encode(std::string_view field) {
  if (field.empty()) return "-";
  if (field == "-") return "%2D";
  std::string out;
  for (unsigned char c : field) {
    if (Plain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += Format("%%%02X", c);
    }
  }
  return out;
}

// Undoes Encode. The result is nullopt when an escape is cut short or is not two hex digits, and
// LoadMailAccounts then drops the whole line.
std::optional<std::string> Decode(std::string_view word) {
  if (word == "-") return std::string();
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      out.push_back(word[i]);
      continue;
    }
    unsigned value = 0;
    // Both digits must lie inside the word: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
    // has size 3 and passes.
    if (i + 2 >= word.size()) return std::nullopt;
    const auto r = std::from_chars(word.data() + i + 1, word.data() + i + 3, value, 16);
    // from_chars stops at the first bad digit without an error, so "%4G" gives 4; only the end
    // pointer shows that a digit was left over.
    if (r.ec != std::errc() || r.ptr != word.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

// The views point into the text behind `line`, which must outlive them. A run of blanks is one
// separator, so an empty field needs its "-" to keep the later words in their places.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    if (pos > start) words.push_back(line.substr(start, pos - start));
  }
  return words;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a byte such as 0xB1 would be negative and so pass for one below 0x20.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace

std::string MailAccountsPath(const std::string& registryPath) {
  return platform::PathBesideRegistry(registryPath, "mail-accounts");
}

const char* SecurityName(MailSecurity security) {
  switch (security) {
    case MailSecurity::kStartTls:
      return "starttls";
    case MailSecurity::kTls:
      return "tls";
    case MailSecurity::kNone:
      return "none";
  }
  return "starttls";
}

std::optional<MailSecurity> ParseSecurity(std::string_view name) {
  // Comparing with SecurityName keeps both directions in step. The match is exact: "TLS" is not
  // accepted.
  for (MailSecurity s : {MailSecurity::kStartTls, MailSecurity::kTls, MailSecurity::kNone}) {
    if (name == SecurityName(s)) return s;
  }
  return std::nullopt;
}

// Reports the first problem only, in the order of the tests. LoadMailAccounts applies it to each
// line it has decoded.
std::string CheckMailAccount(const MailAccount& a) {
  // Every field goes into an SMTP command, a header line or a path: one line each, bounded.
  const std::pair<const char*, const std::string*> fields[] = {{"server", &a.server},
                                                               {"login", &a.login},
                                                               {"password", &a.password},
                                                               {"sender", &a.sender},
                                                               {"ca-file", &a.caFile}};
  for (const auto& [name, value] : fields) {
    if (value->size() > kMailAccountFieldMax) return std::string(name) + ": too long";
    if (HasControl(*value)) return std::string(name) + ": holds a control character";
  }
  if (a.server.empty() || a.server.find_first_of(" \t") != std::string::npos) {
    return "server: give the name as the event's SMTP field has it";
  }
  if (a.port < 1 || a.port > 65535) return "port: 1 to 65535";
  // There must be text on both sides of the first '@': "@firma.pl" gives at == 0, and "ups@" gives
  // at + 1 == size. Angle brackets are refused because the address is later written between "<"
  // and ">".
  const size_t at = a.sender.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == a.sender.size() ||
      a.sender.find_first_of(" \t<>\"") != std::string::npos) {
    return "sender: give the whole address, user@domain";
  }
  if (a.login.find_first_of(" \t") != std::string::npos) return "login: no blanks";
  if (a.login.empty() && !a.password.empty()) return "password: given without a login";
  if (!a.login.empty() && a.security == MailSecurity::kNone) {
    return "login: a password is never sent without TLS (security starttls or tls)";
  }
  if (!a.caFile.empty() && a.caFile[0] != '/') return "ca-file: give an absolute path";
  return {};
}

std::optional<std::vector<MailAccount>> LoadMailAccounts(const std::string& path,
                                                         std::string* why) {
  const std::optional<std::string> data = platform::ReadOwnerOnlyFile(path, kMaxFileSize, why);
  if (!data) return std::nullopt;
  std::vector<MailAccount> accounts;
  size_t pos = 0;
  // The limit counts accepted accounts, not lines, so comments and damaged lines use up none of
  // it.
  while (pos < data->size() && accounts.size() < kMailAccountsMax) {
    size_t end = data->find('\n', pos);
    if (end == std::string::npos) end = data->size();
    std::string_view line(data->data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> w = Words(line);
    // Seven words, or eight with a CA file. Comment lines drop out here too, since their first
    // word is not "account".
    if (w.size() < 7 || w.size() > 8 || w[0] != "account") continue;
    MailAccount a;
    const std::pair<size_t, std::string*> texts[] = {
        {1, &a.server}, {4, &a.login}, {5, &a.password}, {6, &a.sender}, {7, &a.caFile}};
    bool ok = true;
    for (const auto& [index, target] : texts) {
      if (index >= w.size()) break;
      const std::optional<std::string> text = Decode(w[index]);
      ok = ok && text;
      if (text) *target = *text;
    }
    // The port must fill its word: "587x" parses as 587 but leaves the pointer before the end, so
    // the line is dropped.
    const auto r = std::from_chars(w[2].data(), w[2].data() + w[2].size(), a.port);
    ok = ok && r.ec == std::errc() && r.ptr == w[2].data() + w[2].size();
    const auto security = ParseSecurity(w[3]);
    ok = ok && security;
    if (security) a.security = *security;
    // A damaged line is skipped: it never sends a password somewhere it was not meant for.
    if (ok && CheckMailAccount(a).empty() && !FindMailAccount(accounts, a.server)) {
      accounts.push_back(std::move(a));
    }
  }
  return accounts;
}

// Writes the accounts without checking them. One that CheckMailAccount refuses, or a second one
// for the same server, is skipped at the next load, where the first entry wins.
bool SaveMailAccounts(const std::string& path, const std::vector<MailAccount>& accounts) {
  std::string out =
      "# Tarvex mail accounts (trvx-config client mail). Keep this file mode 0600.\n"
      "#   account SERVER PORT starttls|tls|none LOGIN PASSWORD SENDER [CA-FILE]\n";
  for (const MailAccount& a : accounts) {
    out += "account " + Encode(a.server) + " " + std::to_string(a.port) + " " +
           SecurityName(a.security) + " " + Encode(a.login) + " " + Encode(a.password) + " " +
           Encode(a.sender);
    if (!a.caFile.empty()) out += " " + Encode(a.caFile);
    out += "\n";
  }
  return platform::WriteOwnerOnlyFile(path, out);
}

bool SameServer(std::string_view a, std::string_view b) {
  // Host names are the same whatever their letter case.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The pointer is into `accounts`: it holds only while that vector lives and is not changed.
const MailAccount* FindMailAccount(const std::vector<MailAccount>& accounts,
                                   std::string_view server) {
  for (const MailAccount& a : accounts) {
    if (SameServer(a.server, server)) return &a;
  }
  return nullptr;
}

}  // namespace trvx
