#pragma once

#include <QHostAddress>
#include <QObject>
#include <QThreadPool>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ups_status_record.h"

class QTcpServer;
class QTimer;

namespace trvx {

namespace platform {
class RegistryStore;
}
namespace nut {
class Words;
}

// What one peer may cost us. The defaults are the product's values; tests shorten them.
struct NutLimits {
  size_t maxLine = 256;                          // a longer request line closes the connection
  std::chrono::milliseconds idleTimeout{60000};  // no complete line for this long: closed
  int maxConnections = 64;                       // in all
  int maxPerAddress = 8;                         // from one peer address
  int64_t maxPendingOutput = 64 * 1024;          // a peer that does not read its replies
  int maxPendingLogins = 4;  // password checks waiting, in all (one per address)
  int maxFailedLogins = 3;   // on one connection, then it is closed
  // After a failed login its source (LoginSourceOf) waits this long before its next check,
  // twice as long after every further failure, up to the maximum; a login in between waits
  // its turn.
  std::chrono::milliseconds loginPause{1000};
  std::chrono::milliseconds maxLoginPause{30000};
};

// Who pays for a failed login: the network a peer is in, not its address, since one host
// holds many addresses (all of 127/8, the whole /64 of an IPv6 link). Loopback is one
// source, an IPv4 peer its /24 ("192.0.2.0/24"), an IPv6 peer its /64 ("2001:db8:1:2::/64");
// an IPv4 peer written as IPv6 counts as IPv4.
QString LoginSourceOf(const QHostAddress& peer);

// Where the listener goes and who may log in.
struct NutServerOptions {
  uint16_t port = 0;  // 0: the protocol is off
  std::vector<QHostAddress> listen;
  std::string accountsPath;
  NutLimits limits;
  // The source a peer's failed logins are counted against; empty: LoginSourceOf. Tests on
  // loopback, where every address is one source, put their peers in sources of their own.
  std::function<QString(const QHostAddress&)> loginSource;
};

// The registry values of the product key: dwNutPort (0 or missing: off) and sNutListen
// (addresses separated by blanks, default 127.0.0.1). An address that cannot be read is
// said on standard error and left out.
NutServerOptions NutServerOptionsFrom(const platform::RegistryStore& registry,
                                      const std::string& registryPath, NutLimits limits = {});

// The UPS as the protocol shows it.
struct NutUpsView {
  UPSStatusRecord record;
  bool switchingOff = false;   // a switch-off countdown runs: ups.status carries FSD
  int32_t shutdownTimer = -1;  // its seconds left
};

// The server side of the Network UPS Tools protocol (TCP, RFC 9271): our UPS as the one UPS
// "tarvex", read-only. Secondary monitors may log in with the accounts of the accounts file;
// PRIMARY and every command that would change or switch the UPS are refused, because our
// own clients decide the switch-off. Runs in the thread that owns it, next to the datagram
// server: a peer gets bounded lines, bounded output, an idle time-out and a connection cap,
// and the slow password check runs on a worker thread, so no peer ever holds up the rest.
// Connections are plain non-blocking sockets watched by the event loop: a request costs one
// read and its answer one send, without a socket object's buffers and signals in between.
class CNutServer : public QObject {
  Q_OBJECT

 public:
  CNutServer(std::function<NutUpsView()> source, NutServerOptions options,
             QObject* parent = nullptr);
  ~CNutServer() override;

  // Listens on every configured address. False when none could be bound (said on standard
  // error); the UPS server goes on without the protocol.
  bool Start();
  void Stop();
  // The port actually bound (useful with port 0 in tests).
  uint16_t Port() const;
  int Connections() const { return static_cast<int>(connections_.size()); }
  int NumLogins() const { return numLogins_; }

 private:
  struct Connection;
  // The connections of one peer address.
  struct Peer {
    int connections = 0;
  };
  // What one login source owes for its failed logins. Kept after its last connection has
  // gone while the pause is remembered.
  struct LoginSource {
    int failures = 0;           // failed logins in a row
    int64_t pausedUntilMs = 0;  // steady clock: no check for this source before then
    bool checking = false;      // one check of this source is with the worker
  };
  class Listener;
  void Accept(int fd);
  // The table is full: the longest-idle connection without a login makes room. False when
  // every connection has logged in.
  bool EvictIdleGuest();
  void OnReadable(Connection& c);
  void OnWritable(Connection& c);
  // Reads when the peer takes its answers and no login holds its lines; stops reading
  // otherwise, so a peer that does not read cannot make us queue without end.
  void UpdateReading(Connection& c);
  // What a connection's unread lines may take: a few of the longest lines.
  size_t InboxCapacity() const { return options_.limits.maxLine * 4; }
  void ProcessLines(Connection& c);
  void Handle(Connection& c, std::string_view line);
  void HandleVer(Connection& c, const nut::Words& w);
  void HandleNetVer(Connection& c, const nut::Words& w);
  void HandleHelp(Connection& c, const nut::Words& w);
  void HandleUsername(Connection& c, const nut::Words& w);
  void HandlePassword(Connection& c, const nut::Words& w);
  // USERNAME and PASSWORD: each given once per try, a word of the protocol's own.
  void SetCredential(Connection& c, const nut::Words& w, std::string& field, const char* alreadySet,
                     const char* invalid);
  void HandleLogout(Connection& c, const nut::Words& w);
  void HandleStartTls(Connection& c, const nut::Words& w);
  void HandleList(Connection& c, const nut::Words& w);
  void HandleGet(Connection& c, const nut::Words& w);
  void HandleLogin(Connection& c, const nut::Words& w);
  // Hands waiting logins to the worker: in arrival order, one per source, skipping a source
  // that is paused or already checked, within the total bound.
  void PumpLogins();
  void LoginChecked(uint64_t id, const QString& source, bool ok);
  void ForgetIdlePeers();
  void Send(Connection& c, std::string_view text);
  // Ends the connection at once (its socket closed, its entry gone).
  void Close(Connection& c);
  // Ends it once what it was sent has gone out.
  void CloseWhenSent(Connection& c);
  Connection* Find(uint64_t id);
  // What the UPS says as NUT variables, rendered once per change of the record rather than
  // for every request: the variables, a GET VAR answer line for each, the LIST VAR answer.
  struct Rendered {
    NutUpsView view;
    bool valid = false;
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<std::string> varLines;
    std::string list;
  };
  // The UPS's variables; null (with the error sent) for another UPS or stale data.
  const Rendered* VariablesOrError(Connection& c, std::string_view ups);

  std::function<NutUpsView()> source_;
  NutServerOptions options_;
  std::vector<QTcpServer*> servers_;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;  // by id
  Rendered rendered_;
  std::map<QString, Peer> peers_;  // by address
  std::map<QString, LoginSource> sources_;
  std::deque<uint64_t> loginQueue_;  // connections whose LOGIN waits for its check
  QTimer* loginTimer_ = nullptr;     // ends the earliest pause a waiting login is behind
  uint64_t nextId_ = 1;
  int numLogins_ = 0;
  int pendingLogins_ = 0;
  QThreadPool checker_;

 public:
  // One request of the protocol, as upsd's own table has it: its name, what answers it and
  // what it needs. HELP names the listed rows; a row that needs the primary's right is
  // refused whole, because no peer is ever the primary that decides our switch-off.
  struct Command {
    const char* name;
    void (CNutServer::*handler)(Connection& c, const nut::Words& w);
    bool listed;   // named by HELP
    bool primary;  // changes the UPS or makes the peer its primary: ERR ACCESS-DENIED
  };
  static const std::vector<Command>& Commands();
};

}  // namespace trvx
