#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The rights of a role: root and the owner may change anything; a group member watches, and
// changes when the configuration is not locked or after the options password.
uint8_t RightsOf(session::Role role, bool locked, bool passwordGiven);

// Where the session socket lives, beside the snapshot socket:
//   root:   /run/tarvex/trvxc.session
//   others: /run/user/<uid>/tarvex/trvxc.session, or /tmp/tarvex-<uid>/trvxc.session
// $TRVX_SESSION_SOCKET overrides both.
inline constexpr const char* kSessionSocketVariable = "TRVX_SESSION_SOCKET";
std::string DefaultSessionSocketPath();
// Where a session looks: the override, else this user's path and, for a user other than
// root, the system client's.
std::vector<std::string> SessionSocketCandidates();

}  // namespace trvx
