/*
 * Decides who is at the other end of a session socket and what that peer may do.
 * ReadPeerCredentials takes the peer's ids from the kernel, ClassifyPeer turns them into a role,
 * and RightsOf turns the role and the password state into a bit mask. FirstRefused holds that mask
 * against the rights table, and RefusalCode and RefusalReason word the answer for the change it
 * returns. The socket paths and the check of the server's user serve the connecting side. No
 * session state is kept here; the password facts come in as arguments.
 */
#include "client/core/session_rights.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "client/core/status_snapshot.h"

namespace trvx {

namespace {

// Looks the groups up by account name, so it tells what the account database lists now rather than
// what the peer process holds. An unknown uid or a failed lookup gives an empty list, which leaves
// the peer with its primary group alone.
std::vector<gid_t> AccountGroups(uid_t uid, gid_t gid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
    // On a short buffer getgrouplist puts the number it needs in n: an account in 100 groups fails
    // with room for 64, leaves n at 100 and passes on the second call. The bound keeps an absurd
    // count from sizing the buffer.
    if (n <= 0 || n > 65536) return {};
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) return {};
  }
  groups.resize(static_cast<size_t>(n));
  return groups;
}

}  // namespace

bool ReadPeerCredentials(int fd, PeerCredentials& out) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return false;
  }
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  out.groups.clear();
#ifdef SO_PEERGROUPS
  std::vector<gid_t> groups(64);
  // A peer in more than 64 groups fails the first time with ERANGE and the needed size in bytes:
  // 100 groups of 4 bytes give 400, so the second try has room for 100. Another error leaves the
  // loop for the account lookup below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      out.groups = std::move(groups);
      return true;
    }
    if (errno != ERANGE || bytes / sizeof(gid_t) > 65536) break;
    groups.resize(bytes / sizeof(gid_t));
  }
#endif
  out.groups = AccountGroups(out.uid, out.gid);
  return true;
}

std::optional<gid_t> SessionGroupId() {
  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(kStatusSocketGroup, &grp, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

// The order of the tests matters: an owner who is also in the group must come out as kOwner, or it
// would lose rights. Without a group number no peer becomes kGroup.
session::Role ClassifyPeer(const PeerCredentials& peer, uid_t owner, std::optional<gid_t> group) {
  if (peer.uid == 0) return session::Role::kRoot;
  if (peer.uid == owner) return session::Role::kOwner;
  if (group && (peer.gid == *group ||
                std::find(peer.groups.begin(), peer.groups.end(), *group) != peer.groups.end())) {
    return session::Role::kGroup;
  }
  return session::Role::kStranger;
}

uint8_t RightsOf(session::Role role, bool hasPassword, bool passwordGiven) {
  using namespace session;
  switch (role) {
    case Role::kRoot:
    case Role::kOwner:
      return kRightWatch | kRightChange | kRightDisplay | kRightRunProgram;
    case Role::kGroup:
      // A member needs both: a password must be set and this session must have given it. Removing
      // the password therefore takes kRightChange away even from a session that gave it.
      return kRightWatch | kRightDisplay | (hasPassword && passwordGiven ? kRightChange : 0);
    case Role::kStranger:
      break;
  }
  return 0;
}

const std::vector<RightRow>& RightsTable() {
  using namespace session;
  static const std::vector<RightRow> table = {
      {ChangeKind::kEntryAdded, kRightChange, "add a UPS"},
      {ChangeKind::kEntryRemoved, kRightChange, "remove a UPS"},
      {ChangeKind::kEventAction, kRightChange, "change the actions of an event"},
      {ChangeKind::kRunProgram, kRightRunProgram, "set the program an event runs"},
      {ChangeKind::kTasks, kRightChange, "change the scheduled tasks"},
      {ChangeKind::kOptions, kRightChange, "change the options"},
      {ChangeKind::kPassword, kRightChange, "change the options password"},
      {ChangeKind::kLanguage, kRightChange, "change the language"},
      {ChangeKind::kDisplay, kRightDisplay, "change the readouts and panels"},
      {ChangeKind::kDontShowAgain, kRightDisplay, "close a warning for its event"},
      {ChangeKind::kClearLog, kRightChange, "clear the events log"},
      {ChangeKind::kTestMail, kRightChange, "send a test mail"},
  };
  return table;
}

namespace {
const RightRow& RowOf(ChangeKind kind) {
  for (const RightRow& row : RightsTable()) {
    if (row.kind == kind) return row;
  }
  // Every kind has a row (the rights test walks them all); an unknown one needs everything.
  static const RightRow none{kind, 0xFF, "make this change"};
  return none;
}
}  // namespace

uint8_t RightNeeded(ChangeKind kind) { return RowOf(kind).needs; }

std::optional<Change> FirstRefused(const std::vector<Change>& changes, uint8_t rights) {
  for (const Change& c : changes) {
    const uint8_t needs = RightNeeded(c.kind);
    // Every needed bit must be present, not just one, which is what makes the 0xFF of an unknown
    // kind stricter than a single right.
    if ((rights & needs) != needs) return c;
  }
  return std::nullopt;
}

session::ReplyCode RefusalCode(const Change& change) {
  return change.kind == ChangeKind::kRunProgram ? session::ReplyCode::kRunProgram
                                                : session::ReplyCode::kNoRight;
}

std::string RefusalReason(const Change& change) {
  if (change.kind == ChangeKind::kRunProgram) {
    return "only root and the client's user set the program an event runs";
  }
  return std::string("this session may not ") + RowOf(change.kind).what +
         ": a member of group tarvex gives the options password first";
}

std::string DefaultSessionSocketPath() {
  if (const char* over = std::getenv(kSessionSocketVariable); over != nullptr && *over != '\0') {
    return over;
  }
  // The snapshot socket's rule, without its own override: the two always share a folder.
  if (::geteuid() == 0) return "/run/tarvex/trvxc.session";
  const uid_t uid = ::geteuid();
  const std::string runtime = "/run/user/" + std::to_string(uid);
  struct stat st {};
  // A runtime folder that is missing or belongs to another user is passed over for /tmp; uid 1000
  // gets /run/user/1000/tarvex/trvxc.session or /tmp/tarvex-1000/trvxc.session.
  if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
    return runtime + "/tarvex/trvxc.session";
  }
  return "/tmp/tarvex-" + std::to_string(uid) + "/trvxc.session";
}

std::vector<std::string> SessionSocketCandidates() {
  const char* over = std::getenv(kSessionSocketVariable);
  if (over != nullptr && *over != '\0') return {over};
  // The system service first: a path of the user's own may be one another user planted
  // (/tmp/tarvex-<uid> made before this user ever ran a client).
  std::vector<std::string> out{"/run/tarvex/trvxc.session"};
  // Root's default is the path already in the list, so adding it would only make the session try
  // it twice.
  if (::geteuid() != 0) out.push_back(DefaultSessionSocketPath());
  return out;
}

bool TrustedServer(int fd, std::string& why) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    why = "the credentials of its server cannot be read";
    return false;
  }
  if (cred.uid == 0 || cred.uid == ::geteuid()) return true;
  why = "its server runs as uid " + std::to_string(cred.uid) +
        ", neither root nor this user (uid " + std::to_string(::geteuid()) + ")";
  return false;
}

}  // namespace trvx
