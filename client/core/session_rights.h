#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/core/config_changes.h"
#include "client/core/session_protocol.h"

namespace trvx {

// Who is at the other end of a session socket, as the kernel recorded it at connect().
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary groups
};

// Reads the peer's user (SO_PEERCRED) and its groups (SO_PEERGROUPS: the groups the
// connecting process held at connect(), with no window for the process to go away and its
// number to be reused; kernels without it give the account's groups from getgrouplist).
bool ReadPeerCredentials(int fd, PeerCredentials& out);

// The number of group "tarvex", when it exists.
std::optional<gid_t> SessionGroupId();

// Root, the user the client runs as (`owner`), a member of `group` (primary or
// supplementary), or a stranger.
session::Role ClassifyPeer(const PeerCredentials& peer, uid_t owner, std::optional<gid_t> group);

// The rights of a role: root and the owner everything; a group member watches and makes
// display choices, and after the options password changes what root acts on, except the
// program an event runs. With no password set a member only watches and chooses its
// display. "Allow changes" is the windows' own gate (menus greyed, Options asks for the
// password) and grants nothing here.
uint8_t RightsOf(session::Role role, bool hasPassword, bool passwordGiven);

// The rights table: each kind of change and the right it needs. One place to read the
// policy; the server checks every change of a command against it.
struct RightRow {
  ChangeKind kind;
  uint8_t needs;     // session::kRight* bit
  const char* what;  // for the refusal: "... may not <what>"
};
const std::vector<RightRow>& RightsTable();
uint8_t RightNeeded(ChangeKind kind);
// The first change `rights` do not cover, or nullopt when all pass.
std::optional<Change> FirstRefused(const std::vector<Change>& changes, uint8_t rights);
// The reply to a refused change: kRunProgram for the program an event runs, else kNoRight,
// with a reason for a person.
session::ReplyCode RefusalCode(const Change& change);
std::string RefusalReason(const Change& change);

// Where the session socket lives, beside the snapshot socket:
//   root:   /run/tarvex/trvxc.session
//   others: /run/user/<uid>/tarvex/trvxc.session, or /tmp/tarvex-<uid>/trvxc.session
// $TRVX_SESSION_SOCKET overrides both.
inline constexpr const char* kSessionSocketVariable = "TRVX_SESSION_SOCKET";
std::string DefaultSessionSocketPath();
// Where a session looks: the override, else the system client's path first and, for a user
// other than root, then this user's own.
std::vector<std::string> SessionSocketCandidates();

// Whether a session may trust the server at the other end of `fd`: it runs as root or as
// this process's own user. A socket anyone else serves may be planted (a folder under /tmp
// another user made first) to collect passwords or show a false state. `why` says which
// user serves it when not.
bool TrustedServer(int fd, std::string& why);

}  // namespace trvx
