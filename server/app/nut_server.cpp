#include "server/app/nut_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/registry_store.h"
#include "server/link/nut_accounts.h"
#include "server/link/nut_protocol.h"
#include "platform/journal.h"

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

// Sources whose failed logins are remembered after their connections have gone; beyond
// this the oldest are forgotten (IPv6 has networks without end).
constexpr size_t kMaxRememberedPeers = 1024;

// A non-blocking call that found nothing to do now, rather than a broken connection.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct CNutServer::Connection {
  uint64_t id = 0;
  int fd = -1;
  QString address;
  QString source;  // what its failed logins cost (LoginSourceOf)
  // Children of the server, so they go with it; a closed connection hands them to the
  // event loop to delete.
  QSocketNotifier* reader = nullptr;
  QSocketNotifier* writer = nullptr;
  QTimer* idle = nullptr;
  std::string inbox;
  std::string outbox;  // answers the kernel had no room for, from `sent` on
  size_t sent = 0;
  int64_t lastLineMs = 0;  // when its last complete line came: who is idle longest
  std::string username, password;
  bool loggedIn = false;
  bool checking = false;  // its LOGIN waits or is checked: later lines wait, so replies keep order
  bool closing = false;   // LOGOUT: ends once its answers are out
  bool broken = false;    // the peer went away or would not take its answers: ends now
  int failedLogins = 0;
  size_t Pending() const { return outbox.size() - sent; }
};

// A listener that hands over the accepted socket itself.
class CNutServer::Listener : public QTcpServer {
 public:
  explicit Listener(CNutServer* owner) : QTcpServer(owner), owner_(owner) {}

 protected:
  void incomingConnection(qintptr fd) override { owner_->Accept(static_cast<int>(fd)); }

 private:
  CNutServer* owner_;
};

NutServerOptions NutServerOptionsFrom(const platform::RegistryStore& registry,
                                      const std::string& registryPath, NutLimits limits) {
  NutServerOptions o;
  o.limits = limits;
  o.accountsPath = nut::AccountsPathFor(registryPath);
  auto port = registry.GetNumber(platform::kProductKey, kNutPortValue);
  if (!port || *port == 0) return o;
  if (*port > 65535) {
    platform::JournalF("TrvxS: %s %u is not a TCP port; the NUT protocol stays off\n",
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
      platform::JournalF("TrvxS: %s: \"%.64s\" is not an address; left out\n", kNutListenValue,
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
    auto* server = new Listener(this);
    if (!server->listen(a, options_.port)) {
      platform::JournalF("TrvxS: cannot listen for the NUT protocol on %s port %u: %s\n",
                   a.toString().toStdString().c_str(), options_.port,
                   server->errorString().toStdString().c_str());
      delete server;
      continue;
    }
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
  while (!connections_.empty()) Close(*connections_.begin()->second);
}

uint16_t CNutServer::Port() const { return servers_.empty() ? 0 : servers_.front()->serverPort(); }

CNutServer::Connection* CNutServer::Find(uint64_t id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void CNutServer::Accept(int fd) {
  sockaddr_storage from{};
  socklen_t length = sizeof from;
  const int flags = ::fcntl(fd, F_GETFL);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &length) != 0 || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return;
  }
  const QHostAddress host(reinterpret_cast<const sockaddr*>(&from));
  const QString address = host.toString();
  auto known = peers_.find(address);
  const int mine = known == peers_.end() ? 0 : known->second.connections;
  // A full table makes room by closing a connection that has not logged in, so peers
  // that only connect can never keep a secondary monitor out.
  if (mine >= options_.limits.maxPerAddress ||
      (static_cast<int>(connections_.size()) >= options_.limits.maxConnections &&
       !EvictIdleGuest())) {
    ::close(fd);  // over the cap: closed at once, before it costs anything
    return;
  }
  auto c = std::make_unique<Connection>();
  Connection* raw = c.get();
  c->id = nextId_++;
  c->fd = fd;
  c->address = address;
  c->source = options_.loginSource ? options_.loginSource(host) : LoginSourceOf(host);
  c->lastLineMs = NowMs();
  ++peers_[address].connections;
  c->reader = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(c->reader, &QSocketNotifier::activated, this, [this, raw] { OnReadable(*raw); });
  c->writer = new QSocketNotifier(fd, QSocketNotifier::Write, this);
  c->writer->setEnabled(false);  // only while answers wait for room in the kernel
  connect(c->writer, &QSocketNotifier::activated, this, [this, raw] { OnWritable(*raw); });
  c->idle = new QTimer(this);
  c->idle->setSingleShot(true);
  c->idle->setInterval(options_.limits.idleTimeout);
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
  c->idle->start();
  connections_[c->id] = std::move(c);
}

bool CNutServer::EvictIdleGuest() {
  Connection* idlest = nullptr;
  for (auto& [id, c] : connections_) {
    if (c->loggedIn) continue;
    if (idlest == nullptr || c->lastLineMs < idlest->lastLineMs) idlest = c.get();
  }
  if (idlest == nullptr) return false;
  Close(*idlest);
  return true;
}

void CNutServer::Close(Connection& c) {
  const uint64_t id = c.id;
  if (c.loggedIn) --numLogins_;
  --peers_[c.address].connections;
  // The watchers may be in the middle of their own signal: they go once it has returned,
  // and stay silent until then.
  for (QObject* o : {static_cast<QObject*>(c.reader), static_cast<QObject*>(c.writer),
                     static_cast<QObject*>(c.idle)}) {
    o->disconnect(this);
    o->deleteLater();
  }
  c.reader->setEnabled(false);
  c.writer->setEnabled(false);
  c.idle->stop();
  ::close(c.fd);
  connections_.erase(id);  // `c` is gone from here on
  ForgetIdlePeers();
}

void CNutServer::CloseWhenSent(Connection& c) {
  c.closing = true;
  if (c.Pending() == 0) Close(c);
}

void CNutServer::UpdateReading(Connection& c) {
  // After LOGOUT what still comes is read and dropped, so the peer is not reset before it
  // has its goodbye. Otherwise the peer's lines wait in its own socket while it does not
  // take its answers, or while its inbox is full of lines that wait for a login's check.
  c.reader->setEnabled(c.closing ||
                       (c.Pending() <= kBackpressure && c.inbox.size() < InboxCapacity()));
}

void CNutServer::OnReadable(Connection& c) {
  if (c.closing) {  // after LOGOUT: read and dropped
    char drop[512];
    const ssize_t n = ::recv(c.fd, drop, sizeof drop, 0);
    if (n == 0 || (n < 0 && !WouldBlock(errno))) Close(c);
    return;
  }
  const size_t had = c.inbox.size();
  const size_t room = InboxCapacity() - std::min(had, InboxCapacity());
  if (room == 0) {
    UpdateReading(c);
    return;
  }
  c.inbox.resize(had + room);
  const ssize_t n = ::recv(c.fd, c.inbox.data() + had, room, 0);
  c.inbox.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n > 0) {
    ProcessLines(c);
  } else if (n == 0 || !WouldBlock(errno)) {
    Close(c);  // the peer has gone, or its connection broke
  }
}

void CNutServer::OnWritable(Connection& c) {
  const ssize_t n =
      ::send(c.fd, c.outbox.data() + c.sent, c.outbox.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && WouldBlock(errno)) return;
  if (n <= 0) {
    Close(c);
    return;
  }
  c.sent += static_cast<size_t>(n);
  if (c.Pending() == 0) {
    c.outbox.clear();
    c.sent = 0;
    c.writer->setEnabled(false);
    if (c.closing) {
      Close(c);
      return;
    }
  } else if (c.sent >= c.outbox.size() / 2) {
    c.outbox.erase(0, c.sent);
    c.sent = 0;
  }
  // The peer reads again: so do we, starting with the lines that waited.
  if (!c.closing && c.Pending() <= kBackpressure / 2) ProcessLines(c);
}

void CNutServer::ProcessLines(Connection& c) {
  const uint64_t id = c.id;
  size_t start = 0;
  while (!c.checking && !c.closing && !c.broken && c.Pending() <= kBackpressure) {
    const size_t nl = c.inbox.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(c.inbox.data() + start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > options_.limits.maxLine) {
      Send(c, "ERR INVALID-ARGUMENT\n");
      Close(c);
      return;
    }
    c.lastLineMs = NowMs();
    Handle(c, line);
    // The handler may have closed the connection.
    if (Find(id) == nullptr) return;
  }
  if (c.broken) {
    Close(c);
    return;
  }
  c.inbox.erase(0, start);
  // A line that never ends, or lines piling up behind a password check.
  if ((c.inbox.size() > options_.limits.maxLine && c.inbox.find('\n') == std::string::npos) ||
      (c.checking && c.inbox.size() >= InboxCapacity())) {
    Send(c, "ERR INVALID-ARGUMENT\n");
    Close(c);
    return;
  }
  UpdateReading(c);
}

void CNutServer::Send(Connection& c, std::string_view text) {
  if (c.broken) return;
  if (c.Pending() == 0) {
    // Nothing waits: straight to the kernel. What it does not take waits in our own buffer
    // until the socket has room, after which nothing new may pass it.
    const ssize_t n = ::send(c.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(text.size())) return;
    if (n < 0 && !WouldBlock(errno)) {
      c.broken = true;  // the peer has gone; its connection ends after this request
      return;
    }
    c.outbox.clear();
    c.sent = 0;
    if (n > 0) text.remove_prefix(static_cast<size_t>(n));
  }
  // A peer that asks without reading its answers is not allowed to fill our memory.
  if (static_cast<int64_t>(c.Pending() + text.size()) > options_.limits.maxPendingOutput) {
    c.broken = true;
    return;
  }
  c.outbox.append(text);
  c.writer->setEnabled(true);
}

const CNutServer::Rendered* CNutServer::VariablesOrError(Connection& c, std::string_view ups) {
  if (ups != kUps) {
    Send(c, "ERR UNKNOWN-UPS\n");
    return nullptr;
  }
  NutUpsView view = source_();
  // What our own datagram clients would call "no communication" (a lost UPS, or one whose
  // battery-low flag is not known) is no reading a NUT peer may act on either.
  if (DeriveState(view.record) == kStateNoComm) {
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

void CNutServer::Handle(Connection& c, std::string_view line) {
  // Split in place: a request costs no allocation before its answer.
  nut::Words w;
  if (!w.Split(line)) {
    Send(c, "ERR INVALID-ARGUMENT\n");
    return;
  }
  if (w.empty()) return;  // an empty line is ignored, as upsd does
  const std::string_view cmd = w[0];

  for (const Command& row : Commands()) {
    if (cmd != row.name) continue;
    if (row.primary) {
      Send(c, "ERR ACCESS-DENIED\n");
    } else {
      (this->*row.handler)(c, w);
    }
    return;
  }
  Send(c, "ERR UNKNOWN-COMMAND\n");
}

// The command table: what each request needs and gives. Everything that would change the
// UPS, or make a peer the primary that decides its switch-off, is refused.
const std::vector<CNutServer::Command>& CNutServer::Commands() {
  static const std::vector<Command> table = {
      {"HELP", &CNutServer::HandleHelp, true, false},
      {"VER", &CNutServer::HandleVer, true, false},
      {"NETVER", &CNutServer::HandleNetVer, true, false},
      {"GET", &CNutServer::HandleGet, true, false},
      {"LIST", &CNutServer::HandleList, true, false},
      {"USERNAME", &CNutServer::HandleUsername, true, false},
      {"PASSWORD", &CNutServer::HandlePassword, true, false},
      {"LOGIN", &CNutServer::HandleLogin, true, false},
      {"LOGOUT", &CNutServer::HandleLogout, true, false},
      {"PRIMARY", nullptr, false, true},
      {"MASTER", nullptr, false, true},
      {"SET", nullptr, false, true},
      {"INSTCMD", nullptr, false, true},
      {"FSD", nullptr, false, true},
      {"STARTTLS", &CNutServer::HandleStartTls, false, false},
  };
  return table;
}

void CNutServer::HandleVer(Connection& c, const nut::Words&) {
  Send(c, "Tarvex 3.0 TrvxS - Network UPS Tools protocol 1.3\n");
}

void CNutServer::HandleNetVer(Connection& c, const nut::Words&) { Send(c, "1.3\n"); }

void CNutServer::HandleHelp(Connection& c, const nut::Words&) {
  static const std::string help = [] {
    std::string line = "Commands:";
    for (const Command& row : Commands()) {
      if (row.listed) line += std::string(" ") + row.name;
    }
    return line + "\n";
  }();
  Send(c, help);
}

void CNutServer::HandleUsername(Connection& c, const nut::Words& w) {
  SetCredential(c, w, c.username, "ERR ALREADY-SET-USERNAME\n", "ERR INVALID-USERNAME\n");
}

void CNutServer::HandlePassword(Connection& c, const nut::Words& w) {
  SetCredential(c, w, c.password, "ERR ALREADY-SET-PASSWORD\n", "ERR INVALID-PASSWORD\n");
}

void CNutServer::SetCredential(Connection& c, const nut::Words& w, std::string& field,
                               const char* alreadySet, const char* invalid) {
  if (w.size() != 2) {
    Send(c, "ERR INVALID-ARGUMENT\n");
  } else if (!field.empty()) {
    Send(c, alreadySet);
  } else if (!nut::ValidWord(w[1])) {
    Send(c, invalid);
  } else {
    field = w[1];
    Send(c, "OK\n");
  }
}

void CNutServer::HandleLogout(Connection& c, const nut::Words&) {
  Send(c, "OK Goodbye\n");
  CloseWhenSent(c);
}

void CNutServer::HandleStartTls(Connection& c, const nut::Words&) {
  Send(c, "ERR FEATURE-NOT-CONFIGURED\n");
}

void CNutServer::HandleList(Connection& c, const nut::Words& w) {
  if (w.size() < 2) {
    Send(c, "ERR INVALID-ARGUMENT\n");
    return;
  }
  const std::string_view what = w[1];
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
    const std::string kind(what);
    Send(c, "BEGIN LIST " + kind + " " + kUps + "\nEND LIST " + kind + " " + kUps + "\n");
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
    const std::string tail = std::string(what) + " " + kUps + " " + std::string(w[3]) + "\n";
    Send(c, "BEGIN LIST " + tail + "END LIST " + tail);
    return;
  }
  Send(c, "ERR INVALID-ARGUMENT\n");
}

void CNutServer::HandleGet(Connection& c, const nut::Words& w) {
  if (w.size() < 3) {
    Send(c, "ERR INVALID-ARGUMENT\n");
    return;
  }
  const std::string_view what = w[1];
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
    const std::string_view wanted = w[3];
    for (size_t i = 0; i < r->vars.size(); ++i) {
      if (r->vars[i].first != wanted) continue;
      const std::string& name = r->vars[i].first;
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

void CNutServer::HandleLogin(Connection& c, const nut::Words& w) {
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
    Connection* c = Find(*it);
    if (c == nullptr) {  // closed while it waited
      it = loginQueue_.erase(it);
      continue;
    }
    LoginSource& source = sources_[c->source];
    if (source.checking || source.pausedUntilMs > now) {
      if (!source.checking && (wake < 0 || source.pausedUntilMs < wake))
        wake = source.pausedUntilMs;
      ++it;
      continue;
    }
    it = loginQueue_.erase(it);
    ++pendingLogins_;
    source.checking = true;
    // The file is read for every login, so a changed account counts at once; it is read on
    // the worker, with the check.
    const uint64_t id = c->id;
    const QString from = c->source;
    const std::string path = options_.accountsPath, user = c->username, password = c->password;
    checker_.start([this, id, from, path, user, password] {
      std::string why;
      auto accounts = nut::LoadAccounts(path, &why);
      if (!accounts && !why.empty())
        platform::JournalF("TrvxS: the NUT accounts file %s is not used: %s\n", path.c_str(),
                     why.c_str());
      bool ok = accounts && nut::CheckLogin(*accounts, user, password);
      QMetaObject::invokeMethod(
          this, [this, id, from, ok] { LoginChecked(id, from, ok); }, Qt::QueuedConnection);
    });
  }
  if (wake >= 0) loginTimer_->start(static_cast<int>(std::max<int64_t>(wake - now, 1)));
}

void CNutServer::LoginChecked(uint64_t id, const QString& from, bool ok) {
  --pendingLogins_;
  LoginSource& source = sources_[from];
  source.checking = false;
  if (ok) {
    source.failures = 0;
    source.pausedUntilMs = 0;
  } else {
    // Guessing costs the guesser: each failure doubles the wait of its source.
    source.failures = std::min(source.failures + 1, 30);
    const int64_t first = options_.limits.loginPause.count();
    const int64_t most = options_.limits.maxLoginPause.count();
    int64_t pause = first;
    for (int i = 1; i < source.failures && pause < most; ++i) pause *= 2;
    source.pausedUntilMs = NowMs() + std::min(pause, most);
  }
  if (Connection* c = Find(id)) {
    c->checking = false;
    if (ok) {
      c->loggedIn = true;
      ++numLogins_;
      Send(*c, "OK\n");
    } else {
      Send(*c, "ERR ACCESS-DENIED\n");
      // Another try needs the name and password again.
      c->username.clear();
      c->password.clear();
      if (++c->failedLogins >= options_.limits.maxFailedLogins) c->closing = true;
    }
    if (c->broken) {
      Close(*c);
    } else if (c->closing) {
      CloseWhenSent(*c);
    } else {
      ProcessLines(*c);
    }
  }
  ForgetIdlePeers();
  PumpLogins();
}

void CNutServer::ForgetIdlePeers() {
  for (auto it = peers_.begin(); it != peers_.end();) {
    it = it->second.connections <= 0 ? peers_.erase(it) : std::next(it);
  }
  const int64_t now = NowMs();
  const int64_t memory = options_.limits.maxLoginPause.count();
  // A pause is remembered for as long again after it ends, so reconnecting does not reset it.
  for (auto it = sources_.begin(); it != sources_.end();) {
    const LoginSource& s = it->second;
    if (!s.checking && (s.failures == 0 || s.pausedUntilMs + memory < now)) {
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
  while (sources_.size() > kMaxRememberedPeers) {
    auto oldest = sources_.end();
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
      if (!it->second.checking &&
          (oldest == sources_.end() || it->second.pausedUntilMs < oldest->second.pausedUntilMs))
        oldest = it;
    }
    if (oldest == sources_.end()) break;
    sources_.erase(oldest);
  }
}

QString LoginSourceOf(const QHostAddress& peer) {
  bool v4 = false;
  const quint32 ipv4 = peer.toIPv4Address(&v4);
  if (peer.isLoopback() || (v4 && (ipv4 >> 24) == 127)) return QStringLiteral("loopback");
  if (v4) {
    return QHostAddress(ipv4 & 0xFFFFFF00u).toString() + QStringLiteral("/24");
  }
  if (peer.protocol() == QAbstractSocket::IPv6Protocol) {
    Q_IPV6ADDR network = peer.toIPv6Address();
    for (int i = 8; i < 16; ++i) network[i] = 0;
    return QHostAddress(network).toString() + QStringLiteral("/64");
  }
  return peer.toString();
}

}  // namespace trvx
