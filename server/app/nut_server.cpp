#include "server/app/nut_server.h"

#include <sys/socket.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/registry_store.h"
#include "server/link/nut_accounts.h"
#include "server/link/nut_protocol.h"

namespace trvx {

namespace {

constexpr const char* kNutPortValue = "dwNutPort";
constexpr const char* kNutListenValue = "sNutListen";

// Descriptions for GET DESC, in NUT's own words.
const std::map<std::string, std::string>& Descriptions() {
  static const std::map<std::string, std::string> d = {
      {"device.type", "Device type"},
      {"driver.name", "Driver name"},
      {"ups.status", "UPS status"},
      {"ups.mfr", "UPS manufacturer"},
      {"ups.model", "UPS model"},
      {"ups.firmware", "UPS firmware"},
      {"input.voltage", "Input voltage (V)"},
      {"output.voltage", "Output voltage (V)"},
      {"output.current", "Output current (A)"},
      {"battery.voltage", "Battery voltage (V)"},
      {"battery.charge", "Battery charge (percent of full)"},
      {"ups.load", "Load on UPS (percent of full)"},
      {"ups.power", "Current value of apparent power (Volt-Amps)"},
      {"ups.timer.shutdown", "Time before the load will be shutdown (seconds)"},
  };
  return d;
}

bool IsTextVariable(const std::string& name) {
  return name == "device.type" || name == "driver.name" || name == "ups.status" ||
         name == "ups.mfr" || name == "ups.model" || name == "ups.firmware";
}

const std::string kUps = nut::kUpsName;

// Answers not yet taken by the peer beyond which its requests wait unread: its own sends
// then stall, and a peer that never reads runs into the idle time-out.
constexpr qint64 kBackpressure = 16 * 1024;

// Addresses whose failed logins are remembered after their connections have gone; beyond
// this the oldest are forgotten (an IPv6 peer has addresses without end).
constexpr size_t kMaxRememberedPeers = 1024;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct CNutServer::Connection {
  uint64_t id = 0;
  QTcpSocket* socket = nullptr;
  QString address;
  QTimer* idle = nullptr;  // a child of the socket, so it goes when the socket goes
  QByteArray inbox;
  int64_t lastLineMs = 0;  // when its last complete line came: who is idle longest
  std::string username, password;
  bool loggedIn = false;
  bool checking = false;  // its LOGIN waits or is checked: later lines wait, so replies keep order
  bool closing = false;
  int failedLogins = 0;
};

NutServerOptions NutServerOptionsFrom(const platform::RegistryStore& registry,
                                      const std::string& registryPath, NutLimits limits) {
  NutServerOptions o;
  o.limits = limits;
  o.accountsPath = nut::AccountsPathFor(registryPath);
  auto port = registry.GetNumber(platform::kProductKey, kNutPortValue);
  if (!port || *port == 0) return o;
  if (*port > 65535) {
    std::fprintf(stderr, "TrvxS: %s %u is not a TCP port; the NUT protocol stays off\n",
                 kNutPortValue, *port);
    return o;
  }
  o.port = static_cast<uint16_t>(*port);
  std::string listen = registry.GetString(platform::kProductKey, kNutListenValue).value_or("");
  std::istringstream words(listen);
  for (std::string w; words >> w;) {
    QHostAddress a;
    if (w.size() <= 64 && a.setAddress(QString::fromStdString(w))) {
      o.listen.push_back(a);
    } else {
      std::fprintf(stderr, "TrvxS: %s: \"%.64s\" is not an address; left out\n", kNutListenValue,
                   w.c_str());
    }
  }
  if (o.listen.empty() && listen.find_first_not_of(" \t") == std::string::npos)
    o.listen.push_back(QHostAddress(QHostAddress::LocalHost));
  return o;
}

CNutServer::CNutServer(std::function<NutUpsView()> source, NutServerOptions options,
                       QObject* parent)
    : QObject(parent), source_(std::move(source)), options_(std::move(options)) {
  // One check at a time: each takes tens of milliseconds and tens of megabytes.
  checker_.setMaxThreadCount(1);
  loginTimer_ = new QTimer(this);
  loginTimer_->setSingleShot(true);
  connect(loginTimer_, &QTimer::timeout, this, &CNutServer::PumpLogins);
}

CNutServer::~CNutServer() {
  Stop();
  checker_.waitForDone();
}

bool CNutServer::Start() {
  for (const QHostAddress& a : options_.listen) {
    auto* server = new QTcpServer(this);
    if (!server->listen(a, options_.port)) {
      std::fprintf(stderr, "TrvxS: cannot listen for the NUT protocol on %s port %u: %s\n",
                   a.toString().toStdString().c_str(), options_.port,
                   server->errorString().toStdString().c_str());
      delete server;
      continue;
    }
    connect(server, &QTcpServer::newConnection, this, [this, server] { Accept(server); });
    servers_.push_back(server);
  }
  return !servers_.empty();
}

void CNutServer::Stop() {
  for (QTcpServer* s : servers_) {
    s->close();
    delete s;
  }
  servers_.clear();
  loginQueue_.clear();
  loginTimer_->stop();
  while (!connections_.empty()) {
    QTcpSocket* socket = connections_.begin()->first;
    socket->disconnect(this);
    socket->abort();
    Forget(socket);
  }
}

uint16_t CNutServer::Port() const { return servers_.empty() ? 0 : servers_.front()->serverPort(); }

void CNutServer::Accept(QTcpServer* server) {
  while (QTcpSocket* socket = server->nextPendingConnection()) {
    const QString address = socket->peerAddress().toString();
    auto known = peers_.find(address);
    const int mine = known == peers_.end() ? 0 : known->second.connections;
    // A full table makes room by closing a connection that has not logged in, so peers
    // that only connect can never keep a secondary monitor out.
    if (mine >= options_.limits.maxPerAddress ||
        (static_cast<int>(connections_.size()) >= options_.limits.maxConnections &&
         !EvictIdleGuest())) {
      // Over the cap: closed at once, before it costs anything.
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->id = nextId_++;
    c->socket = socket;
    c->address = address;
    c->lastLineMs = NowMs();
    ++peers_[address].connections;
    socket->setReadBufferSize(static_cast<qint64>(options_.limits.maxLine) * 4);
    c->idle = new QTimer(socket);
    c->idle->setSingleShot(true);
    c->idle->setInterval(options_.limits.idleTimeout);
    Connection* raw = c.get();
    // Armed once for the whole time-out and checked when it fires, rather than restarted
    // for every line.
    connect(c->idle, &QTimer::timeout, this, [this, raw] {
      const int64_t quiet = NowMs() - raw->lastLineMs;
      const int64_t limit = options_.limits.idleTimeout.count();
      if (quiet >= limit) {
        Close(*raw);
      } else {
        raw->idle->start(static_cast<int>(limit - quiet));
      }
    });
    connect(socket, &QTcpSocket::readyRead, this, [this, raw] { OnReadable(*raw); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, raw] {
      if (raw->closing && raw->socket->bytesToWrite() == 0) {
        Close(*raw);
      } else if (!raw->closing && raw->socket->bytesToWrite() <= kBackpressure / 2) {
        OnReadable(*raw);  // the peer reads again: so do we
      }
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { Forget(socket); });
    c->idle->start();
    connections_[socket] = std::move(c);
  }
}

bool CNutServer::EvictIdleGuest() {
  Connection* idlest = nullptr;
  for (auto& [socket, c] : connections_) {
    if (c->loggedIn) continue;
    if (idlest == nullptr || c->lastLineMs < idlest->lastLineMs) idlest = c.get();
  }
  if (idlest == nullptr) return false;
  Close(*idlest);
  return true;
}

void CNutServer::Forget(QTcpSocket* socket) {
  auto it = connections_.find(socket);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  if (c.loggedIn) --numLogins_;
  --peers_[c.address].connections;
  ForgetIdlePeers();
  socket->disconnect(this);
  it->second->idle->stop();
  socket->deleteLater();
  connections_.erase(it);
}

void CNutServer::Close(Connection& c) {
  QTcpSocket* socket = c.socket;
  socket->abort();  // emits disconnected only when it was connected
  Forget(socket);
}

void CNutServer::OnReadable(Connection& c) {
  if (c.closing) {
    c.socket->readAll();
    return;
  }
  if (c.socket->bytesToWrite() > kBackpressure) return;
  char buffer[2048];
  for (qint64 n; (n = c.socket->read(buffer, sizeof buffer)) > 0;) c.inbox.append(buffer, n);
  ProcessLines(c);
}

void CNutServer::ProcessLines(Connection& c) {
  QTcpSocket* socket = c.socket;
  while (!c.checking && !c.closing && socket->bytesToWrite() <= kBackpressure) {
    qsizetype nl = c.inbox.indexOf('\n');
    if (nl < 0) break;
    QByteArray line = c.inbox.left(nl);
    c.inbox.remove(0, nl + 1);
    if (line.endsWith('\r')) line.chop(1);
    if (static_cast<size_t>(line.size()) > options_.limits.maxLine) {
      Send(c, "ERR INVALID-ARGUMENT\n");
      Close(c);
      return;
    }
    c.lastLineMs = NowMs();
    Handle(c, line.toStdString());
    // The handler may have closed the connection.
    if (connections_.find(socket) == connections_.end()) return;
  }
  // A line that never ends, or lines piling up behind a password check.
  if (static_cast<size_t>(c.inbox.size()) > options_.limits.maxLine * (c.checking ? 4 : 1)) {
    Send(c, "ERR INVALID-ARGUMENT\n");
    Close(c);
  }
}

void CNutServer::Send(Connection& c, std::string_view text) {
  QTcpSocket* socket = c.socket;
  if (socket->state() != QAbstractSocket::ConnectedState) return;
  size_t sent = 0;
  if (socket->bytesToWrite() == 0) {
    // Nothing waits in the socket's own buffer: straight to the kernel, which saves a turn of
    // the event loop for every answer. What the kernel does not take goes the buffered way,
    // after it, so the order holds.
    const ssize_t n = ::send(static_cast<int>(socket->socketDescriptor()), text.data(), text.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent = static_cast<size_t>(n);
  }
  if (sent < text.size())
    socket->write(text.data() + sent, static_cast<qint64>(text.size() - sent));
  // A peer that asks without reading its answers is not allowed to fill our memory.
  if (c.socket->bytesToWrite() > options_.limits.maxPendingOutput) Close(c);
}

const CNutServer::Rendered* CNutServer::VariablesOrError(Connection& c, const std::string& ups) {
  if (ups != kUps) {
    Send(c, "ERR UNKNOWN-UPS\n");
    return nullptr;
  }
  NutUpsView view = source_();
  if (view.record.bCommOK == 0 || view.record.nStatus == kStatusUnknown) {
    Send(c, "ERR DATA-STALE\n");
    return nullptr;
  }
  Rendered& r = rendered_;
  if (!r.valid || std::memcmp(&r.view.record, &view.record, sizeof view.record) != 0 ||
      r.view.switchingOff != view.switchingOff || r.view.shutdownTimer != view.shutdownTimer) {
    r.view = view;
    r.valid = true;
    r.vars = nut::RecordVariables(view.record, view.switchingOff, view.shutdownTimer);
    r.varLines.clear();
    r.list = "BEGIN LIST VAR " + kUps + "\n";
    for (const auto& [name, value] : r.vars) {
      r.varLines.push_back("VAR " + kUps + " " + name + " " + nut::Quote(value) + "\n");
      r.list += r.varLines.back();
    }
    r.list += "END LIST VAR " + kUps + "\n";
  }
  return &r;
}

void CNutServer::Handle(Connection& c, const std::string& line) {
  auto split = nut::SplitLine(line);
  if (!split) {
    Send(c, "ERR INVALID-ARGUMENT\n");
    return;
  }
  const std::vector<std::string>& w = *split;
  if (w.empty()) return;  // an empty line is ignored, as upsd does
  const std::string& cmd = w[0];

  // The command table: what each request needs and gives. Everything that would change the
  // UPS, or make a peer the primary that decides its switch-off, is refused.
  if (cmd == "VER") {
    Send(c, "Tarvex 3.0 TrvxS - Network UPS Tools protocol 1.3\n");
  } else if (cmd == "NETVER") {
    Send(c, "1.3\n");
  } else if (cmd == "HELP") {
    Send(c, "Commands: HELP VER NETVER GET LIST USERNAME PASSWORD LOGIN LOGOUT\n");
  } else if (cmd == "LIST") {
    HandleList(c, w);
  } else if (cmd == "GET") {
    HandleGet(c, w);
  } else if (cmd == "USERNAME") {
    if (w.size() != 2) {
      Send(c, "ERR INVALID-ARGUMENT\n");
    } else if (!c.username.empty()) {
      Send(c, "ERR ALREADY-SET-USERNAME\n");
    } else if (!nut::ValidWord(w[1])) {
      Send(c, "ERR INVALID-USERNAME\n");
    } else {
      c.username = w[1];
      Send(c, "OK\n");
    }
  } else if (cmd == "PASSWORD") {
    if (w.size() != 2) {
      Send(c, "ERR INVALID-ARGUMENT\n");
    } else if (!c.password.empty()) {
      Send(c, "ERR ALREADY-SET-PASSWORD\n");
    } else if (!nut::ValidWord(w[1])) {
      Send(c, "ERR INVALID-PASSWORD\n");
    } else {
      c.password = w[1];
      Send(c, "OK\n");
    }
  } else if (cmd == "LOGIN") {
    HandleLogin(c, w);
  } else if (cmd == "LOGOUT") {
    Send(c, "OK Goodbye\n");
    c.closing = true;
    if (c.socket->bytesToWrite() == 0) Close(c);
  } else if (cmd == "PRIMARY" || cmd == "MASTER" || cmd == "SET" || cmd == "INSTCMD" ||
             cmd == "FSD") {
    Send(c, "ERR ACCESS-DENIED\n");
  } else if (cmd == "STARTTLS") {
    Send(c, "ERR FEATURE-NOT-CONFIGURED\n");
  } else {
    Send(c, "ERR UNKNOWN-COMMAND\n");
  }
}

void CNutServer::HandleList(Connection& c, const std::vector<std::string>& w) {
  if (w.size() < 2) {
    Send(c, "ERR INVALID-ARGUMENT\n");
    return;
  }
  const std::string& what = w[1];
  if (what == "UPS" && w.size() == 2) {
    Send(c, "BEGIN LIST UPS\nUPS " + kUps + " " + nut::Quote("Tarvex UPS") + "\nEND LIST UPS\n");
    return;
  }
  if (what == "VAR" && w.size() == 3) {
    if (const Rendered* r = VariablesOrError(c, w[2])) Send(c, r->list);
    return;
  }
  if ((what == "CMD" || what == "RW") && w.size() == 3) {
    if (w[2] != kUps) {
      Send(c, "ERR UNKNOWN-UPS\n");
      return;
    }
    // No writable variables and no instant commands: nothing here changes the UPS.
    Send(c, "BEGIN LIST " + what + " " + kUps + "\nEND LIST " + what + " " + kUps + "\n");
    return;
  }
  if ((what == "ENUM" || what == "RANGE") && w.size() == 4) {
    const Rendered* r = VariablesOrError(c, w[2]);
    if (r == nullptr) return;
    bool known = false;
    for (const auto& v : r->vars) known |= v.first == w[3];
    if (!known) {
      Send(c, "ERR VAR-NOT-SUPPORTED\n");
      return;
    }
    const std::string tail = what + " " + kUps + " " + w[3] + "\n";
    Send(c, "BEGIN LIST " + tail + "END LIST " + tail);
    return;
  }
  Send(c, "ERR INVALID-ARGUMENT\n");
}

void CNutServer::HandleGet(Connection& c, const std::vector<std::string>& w) {
  if (w.size() < 3) {
    Send(c, "ERR INVALID-ARGUMENT\n");
    return;
  }
  const std::string& what = w[1];
  if (what == "UPSDESC" && w.size() == 3) {
    if (w[2] != kUps) {
      Send(c, "ERR UNKNOWN-UPS\n");
    } else {
      Send(c, "UPSDESC " + kUps + " " + nut::Quote("Tarvex UPS") + "\n");
    }
    return;
  }
  if (what == "NUMLOGINS" && w.size() == 3) {
    if (w[2] != kUps) {
      Send(c, "ERR UNKNOWN-UPS\n");
    } else {
      Send(c, "NUMLOGINS " + kUps + " " + std::to_string(numLogins_) + "\n");
    }
    return;
  }
  if (what == "CMDDESC" && w.size() == 4) {
    Send(c, w[2] != kUps ? "ERR UNKNOWN-UPS\n" : "ERR CMD-NOT-SUPPORTED\n");
    return;
  }
  if ((what == "VAR" || what == "TYPE" || what == "DESC") && w.size() == 4) {
    const Rendered* r = VariablesOrError(c, w[2]);
    if (r == nullptr) return;
    const std::string& name = w[3];
    for (size_t i = 0; i < r->vars.size(); ++i) {
      if (r->vars[i].first != name) continue;
      if (what == "VAR") {
        Send(c, r->varLines[i]);
      } else if (what == "TYPE") {
        Send(c,
             "TYPE " + kUps + " " + name + (IsTextVariable(name) ? " STRING:64\n" : " NUMBER\n"));
      } else {
        auto d = Descriptions().find(name);
        Send(c, "DESC " + kUps + " " + name + " " +
                    nut::Quote(d != Descriptions().end() ? d->second : "Description unavailable") +
                    "\n");
      }
      return;
    }
    Send(c, "ERR VAR-NOT-SUPPORTED\n");
    return;
  }
  Send(c, "ERR INVALID-ARGUMENT\n");
}

void CNutServer::HandleLogin(Connection& c, const std::vector<std::string>& w) {
  if (w.size() != 2) {
    Send(c, "ERR INVALID-ARGUMENT\n");
    return;
  }
  if (c.loggedIn) {
    Send(c, "ERR ALREADY-LOGGED-IN\n");
    return;
  }
  if (c.username.empty()) {
    Send(c, "ERR USERNAME-REQUIRED\n");
    return;
  }
  if (c.password.empty()) {
    Send(c, "ERR PASSWORD-REQUIRED\n");
    return;
  }
  if (w[1] != kUps) {
    Send(c, "ERR UNKNOWN-UPS\n");
    return;
  }
  // The login waits its turn; the connection's later lines wait with it.
  c.checking = true;
  loginQueue_.push_back(c.id);
  PumpLogins();
}

void CNutServer::PumpLogins() {
  const int64_t now = NowMs();
  int64_t wake = -1;
  for (auto it = loginQueue_.begin();
       it != loginQueue_.end() && pendingLogins_ < options_.limits.maxPendingLogins;) {
    Connection* c = nullptr;
    for (auto& entry : connections_)
      if (entry.second->id == *it) c = entry.second.get();
    if (c == nullptr) {  // closed while it waited
      it = loginQueue_.erase(it);
      continue;
    }
    Peer& peer = peers_[c->address];
    if (peer.checking || peer.pausedUntilMs > now) {
      if (!peer.checking && (wake < 0 || peer.pausedUntilMs < wake)) wake = peer.pausedUntilMs;
      ++it;
      continue;
    }
    it = loginQueue_.erase(it);
    ++pendingLogins_;
    peer.checking = true;
    // The file is read for every login, so a changed account counts at once; it is read on
    // the worker, with the check.
    const uint64_t id = c->id;
    const QString address = c->address;
    const std::string path = options_.accountsPath, user = c->username, password = c->password;
    checker_.start([this, id, address, path, user, password] {
      std::string why;
      auto accounts = nut::LoadAccounts(path, &why);
      if (!accounts && !why.empty())
        std::fprintf(stderr, "TrvxS: the NUT accounts file %s is not used: %s\n", path.c_str(),
                     why.c_str());
      bool ok = accounts && nut::CheckLogin(*accounts, user, password);
      QMetaObject::invokeMethod(
          this, [this, id, address, ok] { LoginChecked(id, address, ok); }, Qt::QueuedConnection);
    });
  }
  if (wake >= 0) loginTimer_->start(static_cast<int>(std::max<int64_t>(wake - now, 1)));
}

void CNutServer::LoginChecked(uint64_t id, const QString& address, bool ok) {
  --pendingLogins_;
  Peer& peer = peers_[address];
  peer.checking = false;
  if (ok) {
    peer.failures = 0;
    peer.pausedUntilMs = 0;
  } else {
    // Guessing costs the guesser: each failure doubles the wait of its address.
    peer.failures = std::min(peer.failures + 1, 30);
    const int64_t first = options_.limits.loginPause.count();
    const int64_t most = options_.limits.maxLoginPause.count();
    int64_t pause = first;
    for (int i = 1; i < peer.failures && pause < most; ++i) pause *= 2;
    peer.pausedUntilMs = NowMs() + std::min(pause, most);
  }
  for (auto& [socket, c] : connections_) {
    if (c->id != id) continue;
    c->checking = false;
    if (ok) {
      c->loggedIn = true;
      ++numLogins_;
      Send(*c, "OK\n");
    } else {
      Send(*c, "ERR ACCESS-DENIED\n");
      if (++c->failedLogins >= options_.limits.maxFailedLogins) {
        c->closing = true;
        if (c->socket->bytesToWrite() == 0) Close(*c);
        break;
      }
      // Another try needs the name and password again.
      c->username.clear();
      c->password.clear();
    }
    if (connections_.count(socket) != 0) ProcessLines(*c);
    break;
  }
  ForgetIdlePeers();
  PumpLogins();
}

void CNutServer::ForgetIdlePeers() {
  const int64_t now = NowMs();
  const int64_t memory = options_.limits.maxLoginPause.count();
  auto unused = [](const Peer& p) { return p.connections <= 0 && !p.checking; };
  // A pause is remembered for as long again after it ends, so reconnecting does not reset it.
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Peer& p = it->second;
    if (unused(p) && (p.failures == 0 || p.pausedUntilMs + memory < now)) {
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  while (peers_.size() > kMaxRememberedPeers) {
    auto oldest = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (unused(it->second) &&
          (oldest == peers_.end() || it->second.pausedUntilMs < oldest->second.pausedUntilMs))
        oldest = it;
    }
    if (oldest == peers_.end()) break;
    peers_.erase(oldest);
  }
}

}  // namespace trvx
