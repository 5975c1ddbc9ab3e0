#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The NUT accounts file beside the registry store ("nut-accounts", mode 0600, owned by the
// user of the server, root in an installation). One record a line, words separated by blanks:
//
//   # Tarvex NUT accounts
//   user nas1 $argon2id$v=19$m=65536,t=2,p=1$...
//   upstream rack@10.0.0.5:3493 tarvex s3cret
//
// - "user NAME HASH": a NUT secondary monitor that may log in to TrvxS; the password is kept
//   only as its libsodium hash (crypto_pwhash_str).
// - "upstream UPS@HOST:PORT NAME PASSWORD": what TrvxS sends to the NUT server of a "nut:" port
//   before an instant command. That password must be sent in clear, so it is stored as NUT's
//   own upsmon.conf stores it, in a file only its owner can read.
// Names and passwords are 1 to 64 printable ASCII characters without blanks or quotes.
// A file that anyone but its owner may read or write, that is a link, or that belongs to
// another user is not used at all.
namespace trvx::nut {

struct User {
  std::string name;
  std::string hash;
};
struct Upstream {
  std::string target;  // "UPS@HOST:PORT", as Target::Text() writes it
  std::string name;
  std::string password;
};
struct Accounts {
  std::vector<User> users;
  std::vector<Upstream> upstreams;
};

// "<folder of the store>/nut-accounts"; `registryPath` empty: the default store.
std::string AccountsPathFor(const std::string& registryPath);

// Reads the file; nullopt when it is missing, unsafe (see above) or unreadable. `why`
// receives the reason for a file that exists but is refused.
std::optional<Accounts> LoadAccounts(const std::string& path, std::string* why = nullptr);
// Writes the file anew (temporary file, renamed), mode 0600.
bool SaveAccounts(const std::string& path, const Accounts& accounts);

// A name or password fit for the file and the protocol.
bool ValidWord(std::string_view word);
// The libsodium hash of a password; empty on failure.
std::string HashPassword(std::string_view password);
// Whether `password` belongs to `name`. Costs one password hash whether or not the name is
// known, so the time does not tell names apart. Slow (tens of milliseconds): never call it on
// a thread that serves the network.
bool CheckLogin(const Accounts& accounts, std::string_view name, std::string_view password);
// The credentials for a NUT server, or nullopt.
std::optional<Upstream> FindUpstream(const Accounts& accounts, const std::string& target);

}  // namespace trvx::nut
