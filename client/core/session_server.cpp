#include "client/core/session_server.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <set>

#include "client/core/monitor_controller.h"
#include "client/core/options_edit.h"
#include "client/core/status_snapshot.h"
#include "client/core/ups_devices_edit.h"
#include "client/events/action_executor.h"
#include "client/events/event_log.h"
#include "client/events/warning_text.h"
#include "client/model/config_file.h"
#include "common/archive.h"
#include "common/codepage.h"
#include "common/single_line.h"
#include "common/string_table.h"
#include "platform/clock.h"

namespace trvx {

using session::ReplyCode;

namespace {

constexpr uint64_t kFirstPauseMs = 1000;
constexpr uint64_t kLongestPauseMs = 60'000;
constexpr qint64 kReadChunk = 64 * 1024;

// A warning as the sessions get it: the codes and values a window renders in its own
// language, and the service's own rendering for tools.
session::Warning WarningFrame(session::WarningKind kind, const CUPSConfig& e,
                              const platform::Clock& clock) {
  session::Warning w{kind, e.dwId, WarningTitle(e), WarningMessage(e, clock)};
  if (e.nEvent >= 0 && e.nEvent < kEventCount) {
    const CUPSEventCfg& ev = e.aEvents[static_cast<size_t>(e.nEvent)];
    w.event = e.nEvent;
    w.warnText = ev.sWarnText;
    w.countdown = ev.bShutdown != 0;
    w.secondsLeft = w.countdown ? ShutdownSecondsLeft(e, clock.NowMs()) : 0;
  }
  return w;
}

// The stored bytes of one entry, to tell whether its settings changed.
std::string StoredBytes(const CUPSConfig& entry) {
  ArchiveWriter ar;
  entry.Serialize(ar);
  return ar.Bytes();
}

std::string TaskBytes(const TaskList& tasks) {
  ArchiveWriter ar;
  for (const auto& t : tasks) t->Serialize(ar);
  return ar.Bytes();
}

std::string AddressKey(const std::string& address) {
  return ToUpper1250(UpsDevicesEdit::Trim(address));
}

const char* RoleName(session::Role role) {
  switch (role) {
    case session::Role::kRoot:
      return "root";
    case session::Role::kOwner:
      return "owner";
    case session::Role::kGroup:
      return "group member";
    case session::Role::kStranger:
      break;
  }
  return "stranger";
}

}  // namespace

struct SessionServer::Session {
  QLocalSocket* socket = nullptr;
  PeerCredentials peer;
  session::Role role = session::Role::kStranger;
  bool passwordGiven = false;
  uint8_t rightsSent = 0;
  session::FrameReader reader;
  bool dead = false;
};

SessionServer::SessionServer(CMonitorController& controller, Classifier classify, QObject* parent)
    : QObject(parent), controller_(controller), classify_(std::move(classify)) {
  if (!classify_) {
    const uid_t owner = ::geteuid();
    const std::optional<gid_t> group = SessionGroupId();
    classify_ = [owner, group](const PeerCredentials& peer) {
      return ClassifyPeer(peer, owner, group);
    };
  }
  image_ = session::SessionImage(controller_.Config());
  revision_ = 1;
}

SessionServer::~SessionServer() { Close(); }

bool SessionServer::Listen(const std::string& path, std::string& error) {
  Close();
  QLocalServer* server = ListenLocalSocket(path, kMaxSessions, this, error);
  if (server == nullptr) return false;
  server_ = server;
  path_ = path;
  connect(server_, &QLocalServer::newConnection, this, &SessionServer::OnConnection);
  return true;
}

void SessionServer::Close() {
  for (auto& s : sessions_) {
    if (s->socket != nullptr) {
      s->socket->disconnect(this);
      s->socket->abort();
      s->socket->deleteLater();
      s->socket = nullptr;
    }
  }
  sessions_.clear();
  if (server_ == nullptr) return;
  server_->close();  // removes the socket file
  delete server_;
  server_ = nullptr;
  path_.clear();
}

void SessionServer::Log(const Session* s, const std::string& line) const {
  if (s != nullptr) {
    std::fprintf(stderr, "TrvxC: session of uid %u (pid %d, %s): %s\n",
                 static_cast<unsigned>(s->peer.uid), static_cast<int>(s->peer.pid),
                 RoleName(s->role), line.c_str());
  } else {
    std::fprintf(stderr, "TrvxC: sessions: %s\n", line.c_str());
  }
}

session::Hello SessionServer::HelloFor(const Session& s) const {
  const CTrvxConfig& o = controller_.Config().options;
  session::Hello h;
  h.role = s.role;
  h.rights = RightsOf(s.role, o.bLocked != 0, s.passwordGiven);
  h.locked = o.bLocked != 0;
  h.hasPassword = o.HasPassword();
  return h;
}

std::string SessionServer::ImageFrame() const {
  session::Image m;
  m.revision = revision_;
  m.hasPassword = controller_.Config().options.HasPassword();
  m.bytes = image_;
  return session::Encode(m);
}

std::string SessionServer::StateFrame() const {
  session::State m;
  m.alarm = controller_.Alarm();
  const UpsList& ups = controller_.Config().aUps;
  m.entries.reserve(ups.size());
  for (const auto& e : ups) m.entries.push_back(session::StateOf(*e));
  return session::Encode(m);
}

std::vector<std::string> SessionServer::OpenWarnings() const {
  std::vector<std::string> out;
  for (const auto& e : controller_.Config().aUps) {
    if (e->pWarnWnd == nullptr) continue;
    out.push_back(
        session::Encode(WarningFrame(session::WarningKind::kShow, *e, controller_.Clock())));
  }
  return out;
}

void SessionServer::OnConnection() {
  while (server_ != nullptr && server_->hasPendingConnections()) {
    QLocalSocket* socket = server_->nextPendingConnection();
    auto s = std::make_unique<Session>();
    s->socket = socket;
    const bool known = ReadPeerCredentials(static_cast<int>(socket->socketDescriptor()), s->peer);
    s->role = known ? classify_(s->peer) : session::Role::kStranger;
    if (s->role == session::Role::kStranger || sessions_.size() >= kMaxSessions) {
      const std::string why = s->role == session::Role::kStranger
                                  ? "only root, the client's user and group tarvex may attach"
                                  : "too many sessions";
      Log(s.get(), "refused: " + why);
      socket->write(QByteArray::fromStdString(session::EncodeRefused(why)));
      socket->disconnectFromServer();
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      // A peer that never reads must not keep even a refused socket alive.
      QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
      continue;
    }
    Session* raw = s.get();
    sessions_.push_back(std::move(s));
    connect(socket, &QLocalSocket::readyRead, this, [this, raw] { OnReadable(raw); });
    connect(socket, &QLocalSocket::disconnected, this, [this, raw] { Drop(raw, "", false); });
    const session::Hello hello = HelloFor(*raw);
    raw->rightsSent = hello.rights;
    if (!Send(raw, session::Encode(hello)) || !Send(raw, ImageFrame()) ||
        !Send(raw, StateFrame())) {
      continue;
    }
    for (const std::string& w : OpenWarnings()) Send(raw, w);
  }
}

bool SessionServer::Send(Session* s, const std::string& frame) {
  if (s->dead || s->socket == nullptr) return false;
  // The bound leaves room for one whole image on top of the ordinary traffic, so a session
  // that reads is never dropped for a large configuration.
  const size_t limit = queueLimit_ + image_.size();
  if (static_cast<size_t>(s->socket->bytesToWrite()) + frame.size() > limit) {
    Drop(s, "dropped: it does not read what it is sent", false);
    return false;
  }
  s->socket->write(frame.data(), static_cast<qint64>(frame.size()));
  return true;
}

void SessionServer::Broadcast(const std::string& frame) {
  // Sessions may be dropped on the way; they leave the list only in Reap.
  for (size_t i = 0; i < sessions_.size(); ++i) Send(sessions_[i].get(), frame);
}

void SessionServer::Drop(Session* s, const std::string& why, bool tell) {
  if (s->dead) return;
  s->dead = true;
  if (!why.empty()) Log(s, why);
  if (s->socket != nullptr) {
    QLocalSocket* socket = s->socket;
    s->socket = nullptr;
    socket->disconnect(this);
    if (tell) {
      socket->write(QByteArray::fromStdString(session::EncodeRefused(why)));
      socket->disconnectFromServer();
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
    } else {
      socket->abort();
      socket->deleteLater();
    }
  }
  if (!reapQueued_) {
    reapQueued_ = true;
    QMetaObject::invokeMethod(
        this, [this] { Reap(); }, Qt::QueuedConnection);
  }
}

void SessionServer::Reap() {
  reapQueued_ = false;
  sessions_.erase(
      std::remove_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->dead; }),
      sessions_.end());
}

void SessionServer::OnReadable(Session* s) {
  char buf[kReadChunk];
  while (!s->dead && s->socket != nullptr && s->socket->bytesAvailable() > 0) {
    const qint64 n = s->socket->read(buf, sizeof buf);
    if (n <= 0) break;
    s->reader.Feed(buf, static_cast<size_t>(n));
    while (!s->dead) {
      std::optional<std::string> frame = s->reader.Next();
      if (!frame) break;
      Handle(s, *frame);
    }
    if (s->reader.Broken()) {
      Drop(s,
           "closed: a frame longer than " + std::to_string(session::kMaxFrame) +
               " bytes or of no length",
           true);
    }
  }
}

void SessionServer::Handle(Session* s, const std::string& frame) {
  const auto type = static_cast<session::Type>(static_cast<uint8_t>(frame[0]));
  const std::string_view payload = std::string_view(frame).substr(1);
  bool ok = false;
  switch (type) {
    case session::Type::kApplyImage: {
      session::ApplyImage m;
      if ((ok = session::Decode(payload, m))) ApplyImage(s, m);
      break;
    }
    case session::Type::kSetPassword: {
      session::SetPassword m;
      if ((ok = session::Decode(payload, m))) SetPassword(s, m);
      break;
    }
    case session::Type::kCheckPassword: {
      session::CheckPassword m;
      if ((ok = session::Decode(payload, m))) CheckPassword(s, m);
      break;
    }
    case session::Type::kClearLog: {
      session::EntryCommand m;
      if ((ok = session::Decode(payload, m))) ClearLog(s, m);
      break;
    }
    case session::Type::kDontShowAgain: {
      session::EntryCommand m;
      if ((ok = session::Decode(payload, m))) DontShowAgain(s, m);
      break;
    }
    case session::Type::kTestMail: {
      session::TestMail m;
      if ((ok = session::Decode(payload, m))) TestMail(s, m);
      break;
    }
    default:
      break;
  }
  if (!ok) Drop(s, "closed: a frame that does not parse", true);
}

void SessionServer::Reply(Session* s, uint32_t request, ReplyCode code, const std::string& reason) {
  Send(s, session::Encode(session::Reply{request, code, reason}));
}

bool SessionServer::MayChange(Session* s, uint32_t request) {
  if (HelloFor(*s).rights & session::kRightChange) return true;
  Log(s, "refused a change: the configuration is locked");
  Reply(s, request, ReplyCode::kNoRight,
        "the configuration is locked: give the options password first");
  return false;
}

bool SessionServer::Stale(Session* s, uint32_t request, uint64_t revision) {
  if (revision == revision_) return false;
  Reply(s, request, ReplyCode::kStale,
        "the configuration changed since revision " + std::to_string(revision) +
            "; the current one is revision " + std::to_string(revision_));
  Send(s, ImageFrame());
  return true;
}

void SessionServer::ApplyImage(Session* s, const session::ApplyImage& cmd) {
  if (!MayChange(s, cmd.request) || Stale(s, cmd.request, cmd.revision)) return;
  ClientConfig& cfg = controller_.Config();
  auto refuse = [&](const std::string& why) {
    Log(s, "refused an image: " + why);
    Reply(s, cmd.request, ReplyCode::kBadImage, why);
  };

  ClientConfig in;
  in.options = cfg.options;
  if (!ReadConfigBytes(cmd.bytes, in)) return refuse("the image does not load");

  // Every rule first; nothing is applied unless all of the image passes.
  std::set<uint32_t> oldIds;
  for (const auto& e : cfg.aUps) oldIds.insert(e->dwId);
  std::set<std::string> keys;
  std::set<uint32_t> ids;
  const bool full = s->role == session::Role::kRoot || s->role == session::Role::kOwner;
  const CUPSConfig defaults;
  for (const auto& e : in.aUps) {
    const std::string address = UpsDevicesEdit::Trim(e->sAddress);
    if (address.empty()) return refuse("a UPS without an address");
    if (address.size() > UpsDevicesEdit::kMaxAddress) {
      return refuse("an address longer than " + std::to_string(UpsDevicesEdit::kMaxAddress) +
                    " characters");
    }
    if (!IsSingleLine(address)) return refuse("an address with a control character");
    if (!keys.insert(AddressKey(address)).second) {
      return refuse("UPS with this address is already in list.");
    }
    if (oldIds.count(e->dwId) != 0 && !ids.insert(e->dwId).second) {
      return refuse("UPS " + std::to_string(e->dwId) + " is listed twice");
    }
    const CUPSConfig* now = oldIds.count(e->dwId) ? cfg.FindUps(e->dwId) : nullptr;
    if (now != nullptr && AddressKey(now->sAddress) != AddressKey(address)) {
      return refuse("the address of UPS " + std::to_string(e->dwId) +
                    " cannot change: remove it and add the new address");
    }
    const CUPSConfig& before = now != nullptr ? *now : defaults;
    // The single-line settings follow the dialogs' rule; a value stored before the rule
    // existed does not block other changes while it stays as it is.
    for (int ev = 0; ev < kEventCount; ++ev) {
      const CUPSEventCfg& a = e->aEvents[ev];
      const CUPSEventCfg& b = before.aEvents[ev];
      const std::pair<const std::string*, const std::string*> texts[] = {
          {&a.sProgram, &b.sProgram},
          {&a.sMailTo, &b.sMailTo},
          {&a.sSmtpServer, &b.sSmtpServer},
          {&a.sMailFrom, &b.sMailFrom},
          {&a.sSubject, &b.sSubject}};
      for (const auto& [typed, stored] : texts) {
        if (*typed != *stored && !IsSingleLine(*typed)) {
          return refuse("a control character (a line break, an escape) in a single-line setting");
        }
      }
    }
    // The service runs an event's program as root: only root and the client's own user may
    // choose it.
    if (!full) {
      for (int ev = 0; ev < kEventCount; ++ev) {
        if (e->aEvents[ev].RunDiffers(before.aEvents[ev])) {
          Log(s, "refused: a group member may not change the program an event runs");
          Reply(s, cmd.request, ReplyCode::kNoRight,
                "only root may change the program an event runs");
          return;
        }
      }
    }
  }
  if (in.options.nPort > OptionsEdit::kMaxPort) return refuse("a port above 65535");
  for (const auto& t : in.aTasks) {
    if (t->nAction < 1 || t->nAction > 2 || t->nRepeat > 2 || t->nRestartDelay < 0) {
      return refuse("a scheduled task that is not valid");
    }
  }

  applying_ = true;
  // 1. The UPS list, as the UPS devices dialog applies it.
  UpsDevicesEdit edit(cfg.aUps);
  std::set<uint32_t> kept;
  for (const auto& e : in.aUps) {
    if (oldIds.count(e->dwId)) kept.insert(e->dwId);
  }
  for (size_t i = edit.Items().size(); i-- > 0;) {
    if (kept.count(edit.Items()[i].data) == 0) edit.Remove(i);
  }
  for (const auto& e : in.aUps) {
    if (oldIds.count(e->dwId) == 0) edit.Add(e->sAddress);
  }
  // New entries are told by not being one of the kept ones: the service numbers them, and
  // may give one the number of an entry just removed.
  std::set<const CUPSConfig*> keptEntries;
  for (const auto& now : cfg.aUps) {
    if (kept.count(now->dwId)) keptEntries.insert(now.get());
  }
  controller_.ApplyDevices(edit);

  // 2. The settings of every entry, as the events and actions, readouts and panels dialogs
  // leave them.
  std::map<std::string, CUPSConfig*> added;
  for (const auto& now : cfg.aUps) {
    if (keptEntries.count(now.get()) == 0) added[AddressKey(now->sAddress)] = now.get();
  }
  bool settings = false;
  for (const auto& e : in.aUps) {
    CUPSConfig* target = nullptr;
    if (oldIds.count(e->dwId)) {
      target = cfg.FindUps(e->dwId);
    } else if (auto found = added.find(AddressKey(e->sAddress)); found != added.end()) {
      target = found->second;
    }
    if (target == nullptr) continue;
    const std::string before = StoredBytes(*target);
    target->aReadout = e->aReadout;
    target->aPanel = e->aPanel;
    target->aEvents = e->aEvents;
    target->ptWarnPosX = e->ptWarnPosX;
    target->ptWarnPosY = e->ptWarnPosY;
    settings = settings || StoredBytes(*target) != before;
  }
  if (settings) controller_.EntrySettingsChanged();

  // 3. Options (the password stays), 4. language, 5. tasks.
  const CTrvxConfig& o = cfg.options;
  if (o.nPort != in.options.nPort || o.bLocked != in.options.bLocked ||
      o.bHideMonitoring != in.options.bHideMonitoring) {
    OptionsValues values;
    values.nPort = in.options.nPort;
    values.allowChanges = in.options.bLocked == 0;
    values.hideMonitoring = in.options.bHideMonitoring != 0;
    controller_.ApplyOptions(values);
  }
  if (cfg.nLanguage != in.nLanguage) controller_.SetLanguage(in.nLanguage);
  // Tasks need a local UPS, as the scheduler's menu does; without one the client keeps none.
  if (!controller_.Scheduler().localUpsListed) in.aTasks.clear();
  if (TaskBytes(cfg.aTasks) != TaskBytes(in.aTasks)) {
    cfg.aTasks = std::move(in.aTasks);
    controller_.TasksChanged();
  }
  applying_ = false;
  const bool saved = controller_.SaveConfig();
  RefreshRights();
  Reply(s, cmd.request, saved ? ReplyCode::kOk : ReplyCode::kFailed,
        saved ? "" : "applied, but TrvxC.cfg could not be written");
}

void SessionServer::SetPassword(Session* s, const session::SetPassword& cmd) {
  if (!MayChange(s, cmd.request) || Stale(s, cmd.request, cmd.revision)) return;
  const CTrvxConfig& o = controller_.Config().options;
  OptionsValues values;
  values.nPort = o.nPort;
  values.allowChanges = o.bLocked == 0;
  values.hideMonitoring = o.bHideMonitoring != 0;
  values.newPassword = cmd.password;
  applying_ = true;
  const bool stored = controller_.ApplyOptions(values);
  applying_ = false;
  OnConfigSaved();
  RefreshRights();
  Reply(s, cmd.request, stored ? ReplyCode::kOk : ReplyCode::kFailed,
        stored ? "" : "the password could not be stored; the old one stays");
}

void SessionServer::CheckPassword(Session* s, const session::CheckPassword& cmd) {
  const uint64_t now = controller_.Clock().NowMs();
  Failures& f = failures_[s->peer.uid];
  if (now < f.notBeforeMs) {
    Reply(
        s, cmd.request, ReplyCode::kWait,
        "wait " + std::to_string((f.notBeforeMs - now + 999) / 1000) + " s after a wrong password");
    return;
  }
  if (!controller_.CheckPassword(cmd.password)) {
    f.count = std::min(f.count + 1, 16);
    f.notBeforeMs = now + std::min(kLongestPauseMs, kFirstPauseMs << (f.count - 1));
    Log(s, "wrong options password");
    Reply(s, cmd.request, ReplyCode::kWrongPassword, "Incorrect password.");
    return;
  }
  failures_.erase(s->peer.uid);
  s->passwordGiven = true;
  Reply(s, cmd.request, ReplyCode::kOk, "");
  RefreshRights();
}

void SessionServer::ClearLog(Session* s, const session::EntryCommand& cmd) {
  if (!MayChange(s, cmd.request)) return;
  if (cmd.id != 0 && controller_.Config().FindUps(cmd.id) == nullptr) {
    Reply(s, cmd.request, ReplyCode::kUnknown, "no UPS " + std::to_string(cmd.id));
    return;
  }
  const bool done = controller_.EventLog().ClearEntries(cmd.id);
  Reply(s, cmd.request, done ? ReplyCode::kOk : ReplyCode::kFailed,
        done ? "" : "the events log could not be cleared");
}

void SessionServer::TestMail(Session* s, const session::TestMail& cmd) {
  if (!MayChange(s, cmd.request)) return;
  const CUPSConfig* entry = controller_.Config().FindUps(cmd.id);
  if (entry == nullptr || cmd.event >= kEventCount) {
    Reply(s, cmd.request, ReplyCode::kUnknown,
          "no UPS " + std::to_string(cmd.id) + " or no event " + std::to_string(cmd.event));
    return;
  }
  // Each waits its turn in the mail queue: a session may not fill it.
  if (testMails_ >= kMaxTestMails) {
    Reply(s, cmd.request, ReplyCode::kBusy, "test mails are waiting already; try later");
    return;
  }
  QPointer<SessionServer> self(this);
  QPointer<QLocalSocket> socket = s->socket;
  const uint32_t request = cmd.request;
  const bool queued = controller_.MailSender().SendTestMail(
      *entry, cmd.event, [self, socket, request](const MailOutcome& outcome) {
        if (!self) return;
        --self->testMails_;
        for (const auto& other : self->sessions_) {
          if (other->dead || socket.isNull() || other->socket != socket) continue;
          const bool sent = outcome.result == MAIL_DONE;
          std::string reason = outcome.answer;
          if (!sent) {
            const char* cause = MailCauseEnglish(outcome.cause);
            reason = std::string(*cause ? cause : "not sent") +
                     Format(" (0x%02X)", outcome.result) +
                     (outcome.answer.empty() ? "" : ": " + outcome.answer);
          }
          self->Reply(other.get(), request, sent ? ReplyCode::kOk : ReplyCode::kFailed, reason);
          break;
        }
      });
  if (queued) {
    ++testMails_;
  } else {
    Reply(s, cmd.request, ReplyCode::kFailed,
          "the event's mail has no recipient, SMTP server or sender");
  }
}

void SessionServer::DontShowAgain(Session* s, const session::EntryCommand& cmd) {
  // Whoever is shown a warning may close it for the rest of its event, as at the window.
  CUPSConfig* entry = controller_.Config().FindUps(cmd.id);
  if (entry == nullptr) {
    Reply(s, cmd.request, ReplyCode::kUnknown, "no UPS " + std::to_string(cmd.id));
    return;
  }
  entry->bWarnDone = 1;
  if (entry->pWarnWnd != nullptr) entry->pWarnWnd->DestroyWindow();
  Reply(s, cmd.request, ReplyCode::kOk, "");
  OnPassDone();
}

void SessionServer::RefreshRights() {
  for (size_t i = 0; i < sessions_.size(); ++i) {
    Session* s = sessions_[i].get();
    if (s->dead) continue;
    const session::Hello h = HelloFor(*s);
    if (h.rights == s->rightsSent) continue;
    s->rightsSent = h.rights;
    Send(s, session::Encode(h));
  }
}

void SessionServer::OnConfigSaved() {
  if (applying_) return;
  std::string image = session::SessionImage(controller_.Config());
  if (image == image_) return;
  image_ = std::move(image);
  ++revision_;
  Broadcast(ImageFrame());
  RefreshRights();
}

void SessionServer::OnPassDone() {
  // Warnings are followed here rather than inside the executor: whatever opened, repeated or
  // closed one during the pass (or a person at a window) shows in the entry itself.
  std::vector<std::string> frames;
  std::map<uint32_t, WarningSeen> now;
  for (const auto& e : controller_.Config().aUps) {
    WarningSeen seen{e->pWarnWnd != nullptr, e->tNextWarn};
    if (seen.open && e->nEvent >= 0 && e->nEvent < kEventCount) {
      seen.event = e->nEvent;
      seen.warnText = e->aEvents[static_cast<size_t>(e->nEvent)].sWarnText;
    }
    const auto before = warnings_.find(e->dwId);
    const bool wasOpen = before != warnings_.end() && before->second.open;
    if (seen.open && (!wasOpen || !(before->second == seen))) {
      frames.push_back(session::Encode(
          WarningFrame(wasOpen ? session::WarningKind::kRefresh : session::WarningKind::kShow, *e,
                       controller_.Clock())));
    } else if (!seen.open && wasOpen) {
      frames.push_back(
          session::Encode(session::Warning{session::WarningKind::kClose, e->dwId, "", ""}));
    }
    if (seen.open || wasOpen) now[e->dwId] = seen;
  }
  for (const auto& [id, seen] : warnings_) {
    if (seen.open && now.count(id) == 0 && controller_.Config().FindUps(id) == nullptr) {
      frames.push_back(session::Encode(session::Warning{session::WarningKind::kClose, id, "", ""}));
    }
  }
  warnings_ = std::move(now);
  if (sessions_.empty()) return;
  // One encoding for every session.
  Broadcast(StateFrame());
  for (const std::string& f : frames) Broadcast(f);
}

void SessionServer::OnLogLine(uint32_t id, const EventLogRow& row) {
  if (sessions_.empty()) return;
  Broadcast(session::Encode(session::LogLine{id, row.state, row.text, row.stored}));
}

void SessionServer::OnMessageBox(const std::string& text, session::Icon icon) {
  if (sessions_.empty()) return;
  Broadcast(session::Encode(session::MessageBoxFrame{icon, text}));
}

}  // namespace trvx
