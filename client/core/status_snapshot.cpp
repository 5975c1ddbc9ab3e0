/*
 * Publishes the client's entries as one JSON document on a local socket. ListenLocalSocket
 * prepares the folder, clears away a dead socket and returns a listening server, which
 * StatusSnapshotServer keeps in server_ until Close. OnConnection then writes what source_ returns
 * to a new peer and disconnects it, with open_ limiting how many are held at once. The path
 * functions work from the environment and the effective user id, so client and reader can arrive
 * at the same place.
 */
#include "client/core/status_snapshot.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/model/config_file.h"
#include "common/codepage.h"
#include "common/readings.h"

namespace trvx {

namespace {

// A peer that connects and never reads must not hold memory for long.
constexpr int kMaxPeers = 16;
constexpr int kPeerTimeoutMs = 5000;

// "/run/tarvex/trvxc.sock" gives "/run/tarvex", "/trvxc.sock" gives "/", and a bare "trvxc.sock"
// gives ".".
std::string Dirname(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads errno itself, so call it straight after the call that failed.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The socket's folder: created owner/group-only when missing; an existing one must be a
// real folder of ours, never a link someone else planted.
bool PrepareFolder(const std::string& folder, std::string& error) {
  // Creates the last folder of the path only; its parent must exist. EEXIST goes on to the checks
  // below.
  if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
    error = ErrnoText("cannot create", folder);
    return false;
  }
  // A folder just created is examined too: a umask of 077 would have left it 0700, which the chmod
  // below widens to 0750.
  struct stat st {};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test.
  if (::lstat(folder.c_str(), &st) != 0) {
    error = ErrnoText("cannot examine", folder);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    error = folder + " is not a folder owned by this user";
    return false;
  }
  // Exactly owner rwx, group r-x: the group must be able to reach the socket even when the
  // server made the shared folder (/run/tarvex) owner-only for its /exit endpoint first.
  if ((st.st_mode & 0777) != 0750 && ::chmod(folder.c_str(), 0750) != 0) {
    error = ErrnoText("cannot restrict", folder);
    return false;
  }
  return true;
}

void ShareWithGroup(const std::string& path) {
  struct group grp {};
  struct group* found = nullptr;
  char buf[4096];
  // A missing group is not an error for getgrnam_r: it returns 0 and leaves found null, hence both
  // tests.
  if (::getgrnam_r(kStatusSocketGroup, &grp, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return;
  }
  // Only members may then read; failing to hand it over leaves it owner-only.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0) return;
}

QString Text(const std::string& cp1250) { return QString::fromStdString(Cp1250ToUtf8(cp1250)); }

}  // namespace

std::string DefaultStatusSocketPath() {
  // A variable that is set but empty counts as not set.
  if (const char* over = std::getenv(kStatusSocketVariable); over != nullptr && *over != '\0') {
    return over;
  }
  const uid_t uid = ::geteuid();
  if (uid == 0) return "/run/tarvex/trvxc.sock";
  const std::string runtime = "/run/user/" + std::to_string(uid);
  struct stat st {};
  // The runtime folder is used only when it exists and belongs to this user: uid 1000 gets
  // /run/user/1000/tarvex/trvxc.sock, else /tmp/tarvex-1000/trvxc.sock.
  if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
    return runtime + "/tarvex/trvxc.sock";
  }
  return "/tmp/tarvex-" + std::to_string(uid) + "/trvxc.sock";
}

std::vector<std::string> StatusSocketCandidates() {
  std::vector<std::string> out{DefaultStatusSocketPath()};
  const char* over = std::getenv(kStatusSocketVariable);
  // An override is the only candidate. Root's default is already the system path, so adding it
  // would list it twice.
  if ((over == nullptr || *over == '\0') && ::geteuid() != 0) {
    out.push_back("/run/tarvex/trvxc.sock");
  }
  return out;
}

QByteArray SnapshotJson(const ClientConfig& cfg) {
  QJsonArray list;
  for (const auto& p : cfg.aUps) {
    const CUPSConfig& e = *p;
    QJsonObject o;
    // QJsonValue takes no unsigned integer; qint64 holds any 32-bit value without turning it
    // negative.
    o["id"] = static_cast<qint64>(e.dwId);
    o["address"] = Text(e.sAddress);
    o["ipAddress"] = QString::fromStdString(e.sIpAddress);
    o["local"] = e.bLocal != 0;
    o["polling"] = e.bPoll != 0;
    o["location"] = Text(e.sLocation);
    o["manufacturer"] = Text(e.sManufacturer);
    o["model"] = Text(e.sModel);
    o["version"] = Text(e.sVersion);
    o["state"] = e.nLastStatus;
    o["event"] = e.nEvent;
    o["canAutoRestart"] = e.bCanAutoRestart != 0;
    o["canSwitchOff"] = e.bCanSwitchOff != 0;
    // The reading's own name becomes the JSON key, so a reading added to that list appears here
    // unasked, and one named like a key above would replace it.
    ForEachReading([&](const auto& f) {
      o[QLatin1String(f.name.data(), static_cast<qsizetype>(f.name.size()))] =
          static_cast<qint64>(e.readings.*f.member);
    });
    o["nShutdownLeft"] = static_cast<qint64>(e.nShutdownLeft);
    // The key is left out when there is no cause, so readers must treat it as optional.
    if (!e.sNoCommCause.empty()) o["noCommCause"] = Text(e.sNoCommCause);
    list.append(o);
  }
  QJsonObject root;
  root["format"] = kSnapshotFormat;
  root["serverPort"] = static_cast<qint64>(cfg.options.nPort);
  root["selected"] = cfg.options.nSelected;
  root["ups"] = list;
  return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

StatusSnapshotServer::StatusSnapshotServer(Source source, QObject* parent)
    : QObject(parent), source_(std::move(source)) {}

StatusSnapshotServer::~StatusSnapshotServer() { Close(); }

QLocalServer* ListenLocalSocket(const std::string& path, int maxPending, QObject* parent,
                                std::string& error) {
  const std::string folder = Dirname(path);
  if (!PrepareFolder(folder, error)) return nullptr;

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Anything but a socket is left in place and reported, so a mistaken path cannot delete a
    // file.
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return nullptr;
    }
    // A connection made within 500 ms means a live owner; otherwise the socket is taken as stale
    // and removed.
    QLocalSocket probe;
    probe.connectToServer(QString::fromStdString(path));
    if (probe.waitForConnected(500)) {
      error = "another program already answers on " + path;
      return nullptr;
    }
    if (::unlink(path.c_str()) != 0) {
      error = ErrnoText("cannot remove the stale", path);
      return nullptr;
    }
  }

  auto* server = new QLocalServer(parent);
  // Set before listen, which applies these access rights as it creates the socket.
  server->setSocketOptions(QLocalServer::UserAccessOption | QLocalServer::GroupAccessOption);
  server->setMaxPendingConnections(maxPending);
  if (!server->listen(QString::fromStdString(path))) {
    error = "cannot listen on " + path + ": " + server->errorString().toStdString();
    delete server;
    return nullptr;
  }
  // Done after listen, since the socket file must exist to change its group. The folder needs the
  // group too, or members could not reach the socket.
  ShareWithGroup(folder);
  ShareWithGroup(path);
  return server;
}

bool StatusSnapshotServer::Listen(const std::string& path, std::string& error) {
  // Closes first, or the probe would find this object's own server on the same path and refuse. A
  // failed Listen therefore leaves nothing listening.
  Close();
  QLocalServer* server = ListenLocalSocket(path, kMaxPeers, this, error);
  if (server == nullptr) return false;
  server_ = server;
  path_ = path;
  connect(server_, &QLocalServer::newConnection, this, &StatusSnapshotServer::OnConnection);
  return true;
}

void StatusSnapshotServer::Close() {
  if (server_ == nullptr) return;
  server_->close();  // removes the socket file
  delete server_;
  server_ = nullptr;
  path_.clear();
  // Peers are children of the server and were deleted with it, so the count starts again from
  // zero.
  open_ = 0;
}

void StatusSnapshotServer::OnConnection() {
  while (server_ != nullptr && server_->hasPendingConnections()) {
    QLocalSocket* peer = server_->nextPendingConnection();
    // With 16 peers open, the next is dropped without data. It was not counted, and no handler is
    // connected to it yet.
    if (open_ >= kMaxPeers) {
      peer->abort();
      peer->deleteLater();
      continue;
    }
    ++open_;
    // Connected before anything is written, so that a disconnect at any later point gives the slot
    // back.
    connect(peer, &QLocalSocket::disconnected, this, [this, peer] {
      if (open_ > 0) --open_;
      peer->deleteLater();
    });
    // With the peer as context, the timer is dropped if the peer is deleted first. Otherwise abort
    // ends the connection and the handler above frees it.
    QTimer::singleShot(kPeerTimeoutMs, peer, [peer] { peer->abort(); });
    peer->write(source_());
    // Closes only after the bytes still waiting have been written, so a peer that reads gets the
    // whole document.
    peer->disconnectFromServer();
  }
}

}  // namespace trvx
