#pragma once

#include <QByteArray>
#include <QObject>
#include <functional>
#include <string>
#include <vector>

class QLocalServer;

namespace trvx {

struct ClientConfig;

// A read-only view of the UPSes a running client watches, for `trvx-status`: a Unix-domain
// socket that hands every peer one JSON document and closes. Nothing is read from the peer,
// so it cannot change anything. The socket is owner and group only (0660 in a 0750 folder);
// when a group named "tarvex" exists, both get that group so its members may read.
//
// Where it lives, derived from the user id so a reader finds it without being told:
//   root:   /run/tarvex/trvxc.sock
//   others: /run/user/<uid>/tarvex/trvxc.sock, or /tmp/tarvex-<uid>/trvxc.sock when the
//           user has no runtime folder
// $TRVX_STATUS_SOCKET overrides both (tests, several installations on one machine).
inline constexpr const char* kStatusSocketVariable = "TRVX_STATUS_SOCKET";
inline constexpr const char* kStatusSocketGroup = "tarvex";
inline constexpr int kSnapshotFormat = 1;

std::string DefaultStatusSocketPath();
// Where a reader looks, in order: the override, else this user's path and (for a user
// other than root) the system client's path.
std::vector<std::string> StatusSocketCandidates();

// The snapshot document: format number, the server port and every entry with what the
// client knows of it. Texts are converted from code page 1250 to UTF-8; numeric readings
// are the client's copies as they are (-1 unavailable, -2 not received yet).
QByteArray SnapshotJson(const ClientConfig& cfg);

// Listens on a Unix-domain socket the way both of the client's sockets do: the folder is
// created 0750 when missing (an existing one must be a real folder of this user), a stale
// socket of a dead client is replaced, one a live program answers on is left alone; the
// socket is 0660, and folder and socket get group "tarvex" when it exists. nullptr with
// `error` set on failure.
QLocalServer* ListenLocalSocket(const std::string& path, int maxPending, QObject* parent,
                                std::string& error);

class StatusSnapshotServer : public QObject {
 public:
  using Source = std::function<QByteArray()>;

  explicit StatusSnapshotServer(Source source, QObject* parent = nullptr);
  ~StatusSnapshotServer() override;

  // Creates the folder when needed and listens on `path`. A stale socket left by a client
  // that died is replaced; a socket another live program answers on is left alone. False
  // with `error` set on failure; the client runs on without the snapshot then.
  bool Listen(const std::string& path, std::string& error);
  // Stops listening and removes the socket file.
  void Close();
  const std::string& Path() const { return path_; }

 private:
  void OnConnection();

  Source source_;
  QLocalServer* server_ = nullptr;
  std::string path_;
  int open_ = 0;
};

}  // namespace trvx
