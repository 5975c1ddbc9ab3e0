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

std::vector<gid_t> AccountGroups(uid_t uid, gid_t gid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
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

session::Role ClassifyPeer(const PeerCredentials& peer, uid_t owner, std::optional<gid_t> group) {
  if (peer.uid == 0) return session::Role::kRoot;
  if (peer.uid == owner) return session::Role::kOwner;
  if (group && (peer.gid == *group ||
                std::find(peer.groups.begin(), peer.groups.end(), *group) != peer.groups.end())) {
    return session::Role::kGroup;
  }
  return session::Role::kStranger;
}

uint8_t RightsOf(session::Role role, bool locked, bool passwordGiven) {
  switch (role) {
    case session::Role::kRoot:
    case session::Role::kOwner:
      return session::kRightWatch | session::kRightChange;
    case session::Role::kGroup:
      return session::kRightWatch | (!locked || passwordGiven ? session::kRightChange : 0);
    case session::Role::kStranger:
      break;
  }
  return 0;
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
  if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
    return runtime + "/tarvex/trvxc.session";
  }
  return "/tmp/tarvex-" + std::to_string(uid) + "/trvxc.session";
}

std::vector<std::string> SessionSocketCandidates() {
  std::vector<std::string> out{DefaultSessionSocketPath()};
  const char* over = std::getenv(kSessionSocketVariable);
  if ((over == nullptr || *over == '\0') && ::geteuid() != 0) {
    out.push_back("/run/tarvex/trvxc.session");
  }
  return out;
}

}  // namespace trvx
