#include "client/core/session_server.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "client/core/monitor_controller.h"
#include "client/core/options_edit.h"
#include "client/core/status_snapshot.h"
#include "client/core/ups_devices_edit.h"
#include "client/events/action_executor.h"
#include "client/events/event_log.h"
#include "client/events/warning_text.h"
#include "client/model/config_file.h"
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

// Causes of journal lines a peer can make repeat, each written once and then summarised.
constexpr const char* kCauseAttach = "TrvxC: sessions: refused at attach";
constexpr const char* kCauseRefusals = "TrvxC: sessions: refused commands";
constexpr const char* kCauseRefusalClose = "TrvxC: sessions: closed for refused commands";
constexpr const char* kCauseBroken = "TrvxC: sessions: closed for broken frames";
constexpr const char* kCauseBudget = "TrvxC: sessions: dropped over the memory budget";
constexpr const char* kCauseNotReading = "TrvxC: sessions: dropped for not reading";
constexpr const char* kCausePassword = "TrvxC: sessions: wrong options passwords";

// A warning as the sessions get it: the codes and values a window renders in its own
// language, and the service's own rendering (never blank) for tools.
session::Warning WarningFrame(session::WarningKind kind, const CUPSConfig& e,
                              const platform::Clock& clock) {
  session::Warning w{kind, e.dwId, WarningTitle(e), WarningBody(e, clock)};
  if (const int event = WarnedEvent(e); event >= 0) {
    const CUPSEventCfg& ev = e.aEvents[static_cast<size_t>(event)];
    w.event = static_cast<int8_t>(event);
    w.warnText = ev.sWarnText;
    w.countdown = ev.bShutdown != 0;
    w.secondsLeft = w.countdown ? ShutdownSecondsLeft(e, clock.NowMs()) : 0;
  }
  return w;
}

// Rounds up, so a wait that is not over never reads as 0: 1 ms gives 1, 1001 ms gives 2.
std::string Seconds(uint64_t ms) { return std::to_string((ms + 999) / 1000); }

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
  uint64_t serial = 0;
  QLocalSocket* socket = nullptr;
  PeerCredentials peer;
  session::Role role = session::Role::kStranger;
  bool passwordGiven = false;
  bool passwordJob = false;    // a hash of this session's is queued or running
  bool imageJob = false;       // an image of this session's is being checked
  bool showsWarnings = false;  // a window that shows the warnings itself
  int refusals = 0;            // commands refused since `refusalsSince`
  uint64_t refusalsSince = 0;
  uint8_t rightsSent = 0;
  session::FrameReader reader;
  bool dead = false;
};

SessionServer::SessionServer(CMonitorController& controller, Classifier classify, QObject* parent)
    : QObject(parent),
      controller_(controller),
      classify_(std::move(classify)),
      images_(
          this, [this](ImageChecks::Result r) { OnImageChecked(std::move(r)); }, kImageQueue),
      passwords_(
          this, [this](PasswordChecks::Result r) { OnPasswordDone(std::move(r)); },
          kPasswordQueue) {
  if (!classify_) {
    const uid_t owner = ::geteuid();
    const std::optional<gid_t> group = SessionGroupId();
    classify_ = [owner, group](const PeerCredentials& peer) {
      return ClassifyPeer(peer, owner, group);
    };
  }
  image_ = session::SessionImage(controller_.Config());
  revision_ = 1;
  // Warnings opened before the sessions were heard of go out at the first pass end.
  for (const auto& e : controller_.Config().aUps) {
    if (e->pWarnWnd != nullptr) warningNews_.insert(e->dwId);
  }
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
      // What the run said last (its "Program shutdown" line) goes out before the socket
      // closes, as far as the peer's buffer takes it: the write never waits, so a peer that
      // does not read loses the rest and holds up nothing.
      s->socket->flush();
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

void SessionServer::Log(const Session* s, const std::string& line, const char* cause) {
  if (cause != nullptr && !repeated_.Admit(cause, controller_.Clock().NowMs())) return;
  if (s != nullptr) {
    platform::JournalF("TrvxC: session of uid %u (pid %d, %s): %s\n",
                       static_cast<unsigned>(s->peer.uid), static_cast<int>(s->peer.pid),
                       RoleName(s->role), line.c_str());
  } else {
    platform::JournalF("TrvxC: sessions: %s\n", line.c_str());
  }
}

void SessionServer::CountRefusal(Session* s) {
  const uint64_t now = controller_.Clock().NowMs();
  if (s->refusals == 0 || now >= s->refusalsSince + kRefusalPeriodMs) {
    s->refusals = 0;
    s->refusalsSince = now;
  }
  if (++s->refusals <= kMaxRefusals) return;
  Drop(s,
       "closed: more than " + std::to_string(kMaxRefusals) + " refused commands within " +
           std::to_string(kRefusalPeriodMs / 1000) + " s",
       true, kCauseRefusalClose);
}

void SessionServer::Refuse(QLocalSocket* socket, const std::string& why) {
  socket->write(QByteArray::fromStdString(session::EncodeRefused(why)));
  socket->flush();
  if (socket->bytesToWrite() == 0) {
    // The refusal waits in the peer's socket, which keeps it after we close ours: nothing
    // of a refused peer stays with the service, however many times it comes back.
    socket->abort();
    socket->deleteLater();
    return;
  }
  socket->disconnectFromServer();
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  // A peer that never reads must not keep even a refused socket alive.
  QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
}

// Worked out afresh at each call from the live options, so setting or removing the password
// changes a member's rights at once, without touching its session.
uint8_t SessionServer::RightsFor(const Session& s) const {
  return RightsOf(s.role, controller_.Config().options.HasPassword(), s.passwordGiven);
}

// Root and the client's user are outside the shared byte budget and may use the kept slots, so
// that group members cannot use up their room.
bool SessionServer::Exempt(const Session& s) const {
  return s.role == session::Role::kRoot || s.role == session::Role::kOwner;
}

uint32_t SessionServer::FrameCapFor(const Session& s) const {
  if (RightsFor(s) & session::kRightChange) return session::kMaxFrame;
  // A display choice comes as the current image with other readouts: never larger.
  const size_t cap = image_.size() + 64 + session::kSmallFrame;
  return static_cast<uint32_t>(std::min<size_t>(cap, session::kMaxFrame));
}

// Jobs carry a serial rather than a pointer because the session may be gone when the result comes.
// Serials are counted up for each connection, so a late result does not reach a newer session.
SessionServer::Session* SessionServer::Find(uint64_t serial) {
  for (auto& s : sessions_) {
    if (s->serial == serial && !s->dead) return s.get();
  }
  return nullptr;
}

bool SessionServer::WindowShowsWarnings(uid_t uid) const {
  return std::any_of(sessions_.begin(), sessions_.end(), [uid](const auto& s) {
    return !s->dead && s->showsWarnings && s->peer.uid == uid;
  });
}

size_t SessionServer::HeldBytes() const {
  size_t held = 0;
  for (const auto& s : sessions_) {
    if (s->dead || s->socket == nullptr) continue;
    held += s->reader.Pending() + static_cast<size_t>(s->socket->bytesToWrite());
  }
  return held;
}

bool SessionServer::OverBudget(Session* s, size_t adding) {
  if (Exempt(*s)) return false;
  size_t held = adding;
  for (const auto& other : sessions_) {
    if (other->dead || other->socket == nullptr || Exempt(*other)) continue;
    held += other->reader.Pending() + static_cast<size_t>(other->socket->bytesToWrite());
  }
  if (held <= budget_) return false;
  Drop(s, "dropped: the sessions together hold more than " + std::to_string(budget_ >> 20) + " MiB",
       true, kCauseBudget);
  return true;
}

session::Hello SessionServer::HelloFor(const Session& s) const {
  const CTrvxConfig& o = controller_.Config().options;
  session::Hello h;
  h.role = s.role;
  h.rights = RightsFor(s);
  h.locked = o.bLocked != 0;
  h.hasPassword = o.HasPassword();
  return h;
}

const std::string& SessionServer::ImageFrame() {
  // Encoded once per revision and password state: every attach and every stale reply
  // sends it, and a large image is megabytes.
  const bool hasPassword = controller_.Config().options.HasPassword();
  if (imageFrame_.empty() || imageFrameRevision_ != revision_ ||
      imageFramePassword_ != hasPassword) {
    session::Image m;
    m.revision = revision_;
    m.hasPassword = hasPassword;
    m.bytes = image_;
    imageFrame_ = session::Encode(m);
    imageFrameRevision_ = revision_;
    imageFramePassword_ = hasPassword;
  }
  return imageFrame_;
}

std::string SessionServer::StateFrame() {
  // Most entries read the same as a second ago, or differ only in a reading: comparing the
  // state is far cheaper than encoding it again.
  const UpsList& ups = controller_.Config().aUps;
  entryBlocks_.resize(ups.size());
  stateBlocks_.clear();
  for (size_t i = 0; i < ups.size(); ++i) {
    EntryBlock& block = entryBlocks_[i];
    session::EntryState now = session::StateOf(*ups[i]);
    if (block.bytes.empty() || !(now == block.state)) {
      block.bytes = session::EncodeEntryBlock(now);
      block.state = std::move(now);
    }
    stateBlocks_ += block.bytes;
  }
  return session::EncodeState(controller_.Alarm(), static_cast<uint32_t>(ups.size()), stateBlocks_);
}

std::vector<std::pair<uint32_t, std::string>> SessionServer::OpenWarnings() const {
  std::vector<std::pair<uint32_t, std::string>> out;
  for (const auto& e : controller_.Config().aUps) {
    if (e->pWarnWnd == nullptr) continue;
    out.emplace_back(e->dwId, session::Encode(WarningFrame(session::WarningKind::kShow, *e,
                                                           controller_.Clock())));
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
    s->serial = ++nextSerial_;
    // The last few slots are kept for root and the client's user, and no other user takes
    // more than a few.
    const size_t room = Exempt(*s) ? kMaxSessions : kMaxSessions - kKeptSlots;
    size_t live = 0;
    int ofUser = 0;
    for (const auto& other : sessions_) {
      if (other->dead) continue;
      ++live;
      if (other->peer.uid == s->peer.uid) ++ofUser;
    }
    std::string why;
    if (s->role == session::Role::kStranger) {
      why = "only root, the client's user and group tarvex may attach";
    } else if (live >= room) {
      why = "too many sessions";
    } else if (!Exempt(*s) && ofUser >= kSessionsPerUser) {
      why = "too many sessions of this user (at most " + std::to_string(kSessionsPerUser) + ")";
    }
    if (!why.empty()) {
      Log(s.get(), "refused: " + why, kCauseAttach);
      Refuse(socket, why);
      continue;
    }
    Session* raw = s.get();
    raw->reader.SetMax(FrameCapFor(*raw));
    sessions_.push_back(std::move(s));
    connect(socket, &QLocalSocket::readyRead, this, [this, raw] { OnReadable(raw); });
    connect(socket, &QLocalSocket::disconnected, this, [this, raw] { Drop(raw, "", false); });
    const session::Hello hello = HelloFor(*raw);
    raw->rightsSent = hello.rights;
    if (!Send(raw, session::Encode(hello)) || !Send(raw, ImageFrame()) ||
        !Send(raw, StateFrame())) {
      continue;
    }
    for (const auto& [id, w] : OpenWarnings()) {
      if (!HiddenFor(raw->peer.uid, id)) Send(raw, w);
    }
    for (const std::string& n : standingNotices_) Send(raw, n);
  }
}

bool SessionServer::Send(Session* s, const std::string& frame) {
  if (s->dead || s->socket == nullptr) return false;
  // The bound leaves room for one whole image on top of the ordinary traffic, so a session
  // that reads is never dropped for a large configuration.
  const size_t limit = queueLimit_ + image_.size();
  if (static_cast<size_t>(s->socket->bytesToWrite()) + frame.size() > limit) {
    Drop(s, "dropped: it does not read what it is sent", false, kCauseNotReading);
    return false;
  }
  if (OverBudget(s, frame.size())) return false;
  s->socket->write(frame.data(), static_cast<qint64>(frame.size()));
  return true;
}

void SessionServer::Broadcast(const std::string& frame) {
  // Sessions may be dropped on the way; they leave the list only in Reap.
  for (size_t i = 0; i < sessions_.size(); ++i) Send(sessions_[i].get(), frame);
}

void SessionServer::Drop(Session* s, const std::string& why, bool tell, const char* cause) {
  if (s->dead) return;
  s->dead = true;
  if (!why.empty()) Log(s, why, cause);
  if (s->socket != nullptr) {
    QLocalSocket* socket = s->socket;
    s->socket = nullptr;
    socket->disconnect(this);
    if (tell) {
      Refuse(socket, why);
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
    if (OverBudget(s, static_cast<size_t>(n))) return;
    s->reader.Feed(buf, static_cast<size_t>(n));
    while (!s->dead) {
      std::optional<std::string> frame = s->reader.Next();
      if (!frame) break;
      Handle(s, *frame);
    }
    if (s->reader.Broken()) {
      Drop(s,
           "closed: a frame longer than " + std::to_string(s->reader.Max()) +
               " bytes (this session's cap) or of no length",
           true, kCauseBroken);
    }
  }
}

void SessionServer::Handle(Session* s, const std::string& frame) {
  const auto type = static_cast<session::Type>(static_cast<uint8_t>(frame[0]));
  const std::string_view payload = std::string_view(frame).substr(1);
  bool ok = false;
  for (const Command& row : Commands()) {
    if (row.type != type) continue;
    ok = (this->*row.run)(s, payload, row.needs);
    break;
  }
  if (!ok) Drop(s, "closed: a frame that does not parse", true, kCauseBroken);
}

template <class Message, auto Handler>
bool SessionServer::Decoded(Session* s, std::string_view payload, std::optional<ChangeKind> needs) {
  Message m;
  if (!session::Decode(payload, m)) return false;
  if (!needs || May(s, m.request, *needs)) (this->*Handler)(s, m);
  return true;
}

const std::vector<SessionServer::Command>& SessionServer::Commands() {
  using session::Type;
  using S = SessionServer;
  static const std::vector<Command> table = {
      {Type::kApplyImage, &S::Decoded<session::ApplyImage, &S::ApplyImage>, std::nullopt},
      {Type::kSetPassword, &S::Decoded<session::SetPassword, &S::SetPassword>,
       ChangeKind::kPassword},
      {Type::kCheckPassword, &S::Decoded<session::CheckPassword, &S::CheckPassword>, std::nullopt},
      {Type::kClearLog, &S::Decoded<session::EntryCommand, &S::ClearLog>, ChangeKind::kClearLog},
      // Whoever is shown a warning may close it for the rest of its event, as at the window.
      {Type::kDontShowAgain, &S::Decoded<session::EntryCommand, &S::DontShowAgain>,
       ChangeKind::kDontShowAgain},
      {Type::kTestMail, &S::Decoded<session::TestMail, &S::TestMail>, ChangeKind::kTestMail},
      {Type::kShowsWarnings, &S::Decoded<session::EntryCommand, &S::ShowsWarnings>, std::nullopt},
  };
  return table;
}

void SessionServer::ShowsWarnings(Session* s, const session::EntryCommand& cmd) {
  // Its user's terminals are spared the warnings from now on: the window shows them.
  s->showsWarnings = true;
  Reply(s, cmd.request, ReplyCode::kOk, "");
}

void SessionServer::Reply(Session* s, uint32_t request, ReplyCode code, const std::string& reason) {
  Send(s, session::Encode(session::Reply{request, code, reason}));
}

bool SessionServer::May(Session* s, uint32_t request, ChangeKind kind) {
  const std::optional<Change> refused = FirstRefused({Change{kind}}, RightsFor(*s));
  if (!refused) return true;
  Log(s, "refused: " + RefusalReason(*refused), kCauseRefusals);
  Reply(s, request, RefusalCode(*refused), RefusalReason(*refused));
  CountRefusal(s);
  return false;
}

// True means the command was answered here. A peer that edited revision 4 while the client is at 5
// gets kStale and then the whole of revision 5, so it can redo its change on that.
bool SessionServer::Stale(Session* s, uint32_t request, uint64_t revision) {
  if (revision == revision_) return false;
  Reply(s, request, ReplyCode::kStale,
        "the configuration changed since revision " + std::to_string(revision) +
            "; the current one is revision " + std::to_string(revision_));
  Send(s, ImageFrame());
  return true;
}

void SessionServer::ApplyImage(Session* s, session::ApplyImage& cmd) {
  if (Stale(s, cmd.request, cmd.revision)) return;
  // 1. What the image changes, found by the worker against the image of this revision.
  if (s->imageJob || !images_.Submit({s->serial, cmd.request, revision_, std::move(cmd.bytes),
                                      image_, controller_.Config().options})) {
    Reply(s, cmd.request, ReplyCode::kBusy, "images are being checked: try later");
    return;
  }
  s->imageJob = true;
}

void SessionServer::OnImageChecked(ImageChecks::Result r) {
  Session* s = Find(r.session);
  if (s == nullptr) return;
  s->imageJob = false;
  // Whatever changed meanwhile (a window, another session) made the list out of date.
  if (Stale(s, r.request, r.revision)) return;
  ClientConfig& cfg = controller_.Config();
  auto refuse = [&](ReplyCode code, const std::string& why) {
    Log(s, "refused an image: " + why, kCauseRefusals);
    Reply(s, r.request, code, why);
    CountRefusal(s);
  };
  if (!r.loads) return refuse(ReplyCode::kBadImage, "the image does not load");
  ClientConfig& in = *r.proposed;
  const ConfigChanges& changes = *r.changes;
  switch (changes.Error()) {
    case ConfigChanges::Problem::kNone:
      break;
    case ConfigChanges::Problem::kTooManyEntries:
      return refuse(ReplyCode::kTooLarge, changes.Reason());
    case ConfigChanges::Problem::kBadTask:
      return refuse(ReplyCode::kBadTask, changes.Reason());
    case ConfigChanges::Problem::kBadImage:
      return refuse(ReplyCode::kBadImage, changes.Reason());
  }
  // 2. Whether this session may make every one of them.
  if (const std::optional<Change> refused = FirstRefused(changes.List(), RightsFor(*s))) {
    Log(s, "refused an image: " + RefusalReason(*refused), kCauseRefusals);
    Reply(s, r.request, RefusalCode(*refused), RefusalReason(*refused));
    CountRefusal(s);
    return;
  }
  // Tasks switch the local UPS off, as the scheduler's menu knows: without one there is
  // nothing to schedule. A UPS added by the same image is known local only once its address
  // is found; should it not be, the client drops the tasks as it does at start.
  if (changes.Has(ChangeKind::kTasks) && !in.aTasks.empty() &&
      !changes.Has(ChangeKind::kEntryAdded) &&
      std::none_of(in.aUps.begin(), in.aUps.end(), [&cfg](const auto& e) {
        const CUPSConfig* now = cfg.FindUps(e->dwId);
        return now != nullptr && now->bLocal != 0;
      })) {
    return refuse(ReplyCode::kBadTask,
                  "scheduled tasks switch the local UPS off, and no local UPS is listed");
  }
  if (changes.Empty()) {
    Reply(s, r.request, ReplyCode::kOk, "");
    return;
  }
  // 3. The change, as the dialogs apply it, saved once.
  controller_.HoldSaves(true);
  ApplyChanges(changes, in);
  controller_.HoldSaves(false);
  const bool saved = controller_.SaveConfig();
  RefreshRights();
  Reply(s, r.request, saved ? ReplyCode::kOk : ReplyCode::kFailed,
        saved ? "" : "applied, but TrvxC.cfg could not be written");
}

void SessionServer::ApplyChanges(const ConfigChanges& changes, ClientConfig& in) {
  applying_ = true;
  ApplyConfigChanges(controller_, changes, in);
  applying_ = false;
}

void SessionServer::SetPassword(Session* s, const session::SetPassword& cmd) {
  if (Stale(s, cmd.request, cmd.revision)) return;
  if (cmd.password.empty()) {
    // Nothing to hash: removed at once.
    OnPasswordDone({s->serial, cmd.request, true, false, true, std::string()});
    return;
  }
  if (s->passwordJob ||
      !passwords_.Submit({s->serial, cmd.request, true, cmd.password, CTrvxConfig(), 0})) {
    Reply(s, cmd.request, ReplyCode::kBusy, "the password checks are queued full: try later");
    return;
  }
  s->passwordJob = true;
}

// Has no test by May, since giving the password is how a member gains the right to change. The
// pause after a wrong password belongs to the server, not to a session: with 800 ms left every
// session that asks is told to wait 1 s, and attaching again does not shorten it.
void SessionServer::CheckPassword(Session* s, const session::CheckPassword& cmd) {
  const uint64_t now = controller_.Clock().NowMs();
  if (now < failures_.notBeforeMs) {
    Reply(s, cmd.request, ReplyCode::kWait,
          "wait " + Seconds(failures_.notBeforeMs - now) + " s after a wrong password");
    return;
  }
  const CTrvxConfig& o = controller_.Config().options;
  if (!o.HasPassword()) {
    Reply(s, cmd.request, ReplyCode::kNoRight,
          "no options password is set: only root and the client's user change the settings");
    return;
  }
  if (s->passwordJob || !passwords_.Submit({s->serial, cmd.request, false, cmd.password, o,
                                            passwords_.Generation()})) {
    Reply(s, cmd.request, ReplyCode::kBusy, "the password checks are queued full: try later");
    return;
  }
  s->passwordJob = true;
}

void SessionServer::OnPasswordDone(PasswordChecks::Result r) {
  Session* s = Find(r.session);
  if (s != nullptr) s->passwordJob = false;
  if (r.set) {
    // The session that asked has gone, or lost its right meanwhile (the password changed
    // under it): its password is not stored.
    if (s == nullptr || !(RightsFor(*s) & session::kRightChange)) return;
    if (!r.ok) {
      Reply(s, r.request, ReplyCode::kFailed,
            "the password could not be stored; the old one stays");
      return;
    }
    controller_.Config().options.sPassword = std::move(r.hash);
    applying_ = true;
    const bool saved = controller_.SaveConfig();
    applying_ = false;
    // Whoever gave the old password gives the new one; the session that set it knows it.
    for (auto& other : sessions_) {
      if (other.get() != s) other->passwordGiven = false;
    }
    s->passwordGiven = true;
    OnConfigSaved();
    RefreshRights();
    Reply(s, r.request, saved ? ReplyCode::kOk : ReplyCode::kFailed,
          saved ? "" : "applied, but TrvxC.cfg could not be written");
    return;
  }
  const uint64_t now = controller_.Clock().NowMs();
  if (r.skipped || (!r.ok && now < failures_.notBeforeMs)) {
    if (s != nullptr) {
      Reply(s, r.request, ReplyCode::kWait,
            "wait " + Seconds(failures_.notBeforeMs > now ? failures_.notBeforeMs - now : 0) +
                " s after a wrong password");
    }
    return;
  }
  if (!r.ok) {
    failures_.count = std::min(failures_.count + 1, 16);
    failures_.notBeforeMs = now + std::min(kLongestPauseMs, kFirstPauseMs << (failures_.count - 1));
    // Checks already waiting are not even tried during the pause.
    passwords_.SkipWaitingChecks();
    if (s != nullptr) {
      Log(s, "wrong options password", kCausePassword);
      Reply(s, r.request, ReplyCode::kWrongPassword, "Incorrect password.");
    }
    return;
  }
  failures_ = Failures{};
  if (s == nullptr) return;
  s->passwordGiven = true;
  Reply(s, r.request, ReplyCode::kOk, "");
  RefreshRights();
}

void SessionServer::ClearLog(Session* s, const session::EntryCommand& cmd) {
  if (cmd.id != 0 && controller_.Config().FindUps(cmd.id) == nullptr) {
    Reply(s, cmd.request, ReplyCode::kUnknown, "no UPS " + std::to_string(cmd.id));
    return;
  }
  const bool done = controller_.EventLog().ClearEntries(cmd.id);
  Reply(s, cmd.request, done ? ReplyCode::kOk : ReplyCode::kFailed,
        done ? "" : "the events log could not be cleared");
}

void SessionServer::TestMail(Session* s, const session::TestMail& cmd) {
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
  CUPSConfig* entry = controller_.Config().FindUps(cmd.id);
  if (entry == nullptr) {
    Reply(s, cmd.request, ReplyCode::kUnknown, "no UPS " + std::to_string(cmd.id));
    return;
  }
  if (Exempt(*s)) {
    // Root's or the client's user's choice is the service's own: its warning ends, and
    // with it every window's.
    entry->bWarnDone = 1;
    if (entry->pWarnWnd != nullptr) entry->pWarnWnd->DestroyWindow();
    Reply(s, cmd.request, ReplyCode::kOk, "");
    OnPassDone();
    return;
  }
  // Anybody else's choice is their own: their windows are spared this event's warning, while
  // root's, the terminals and the journal keep its repetitions, counting down.
  Reply(s, cmd.request, ReplyCode::kOk, "");
  if (entry->pWarnWnd == nullptr) return;
  hidden_[s->peer.uid][entry->dwId] = Hidden{entry->nEvent, entry->tEventStart};
  const std::string close =
      session::Encode(session::Warning{session::WarningKind::kClose, entry->dwId, "", ""});
  for (size_t i = 0; i < sessions_.size(); ++i) {
    if (sessions_[i]->peer.uid == s->peer.uid) Send(sessions_[i].get(), close);
  }
}

void SessionServer::ForgetEndedChoices() {
  // A choice holds for its event only: the next event of the entry warns again.
  for (auto user = hidden_.begin(); user != hidden_.end();) {
    std::erase_if(user->second, [this](const auto& item) {
      const CUPSConfig* e = controller_.Config().FindUps(item.first);
      return e == nullptr || !(Hidden{e->nEvent, e->tEventStart} == item.second);
    });
    user = user->second.empty() ? hidden_.erase(user) : std::next(user);
  }
}

bool SessionServer::HiddenFor(uid_t uid, uint32_t id) const {
  const auto user = hidden_.find(uid);
  return user != hidden_.end() && user->second.count(id) != 0;
}

void SessionServer::SendWarning(uint32_t id, const std::string& frame) {
  for (size_t i = 0; i < sessions_.size(); ++i) {
    Session* s = sessions_[i].get();
    if (!HiddenFor(s->peer.uid, id)) Send(s, frame);
  }
}

// The cap is renewed for every live session, as it follows the image's size as well as the rights;
// a hello goes out just to those whose rights differ from what they were last sent. Send may drop
// a session here, but it stays in the list until Reap, so the index holds.
void SessionServer::RefreshRights() {
  for (size_t i = 0; i < sessions_.size(); ++i) {
    Session* s = sessions_[i].get();
    if (s->dead) continue;
    s->reader.SetMax(FrameCapFor(*s));
    const session::Hello h = HelloFor(*s);
    if (h.rights == s->rightsSent) continue;
    s->rightsSent = h.rights;
    Send(s, session::Encode(h));
  }
}

// Publishes a new revision only when the saved image differs from the last one, so a save that
// changes nothing in it does not make the sessions' edits stale. While applying_ is set it does
// nothing, and whoever set it sees to the publishing afterwards.
void SessionServer::OnConfigSaved() {
  if (applying_) return;
  std::string image = session::SessionImage(controller_.Config());
  if (image == image_) return;
  image_ = std::move(image);
  ++revision_;
  Broadcast(ImageFrame());
  RefreshRights();  // and the frame caps, which follow the image's size
}

void SessionServer::WarningChanged(const CUPSConfig& entry, WarningChange /*what*/) {
  // Whatever it was, the frame is chosen at the pass end from the entry as it is then: a
  // window opened and repeated in one pass is one Show, with the next showing's time.
  warningNews_.insert(entry.dwId);
}

std::vector<std::pair<uint32_t, std::string>> SessionServer::TakeWarningFrames() {
  std::vector<std::pair<uint32_t, std::string>> frames;
  // The warnings told of, and those the sessions show: whatever changes an open warning's
  // event or text (the settings, a person at a window) shows in the entry itself.
  std::set<uint32_t> due = std::move(warningNews_);
  warningNews_.clear();
  for (const auto& [id, seen] : warnings_) due.insert(id);
  if (due.empty()) return frames;
  const auto close = [](uint32_t id) {
    return session::Encode(session::Warning{session::WarningKind::kClose, id, "", ""});
  };
  for (const auto& e : controller_.Config().aUps) {
    if (due.empty()) break;
    if (due.erase(e->dwId) == 0) continue;
    WarningSeen seen{e->pWarnWnd != nullptr, e->tNextWarn};
    if (const int event = WarnedEvent(*e); seen.open && event >= 0) {
      seen.event = static_cast<int8_t>(event);
      seen.warnText = e->aEvents[static_cast<size_t>(event)].sWarnText;
    }
    const auto before = warnings_.find(e->dwId);
    const bool wasOpen = before != warnings_.end();
    if (seen.open && (!wasOpen || !(before->second == seen))) {
      frames.emplace_back(
          e->dwId, session::Encode(WarningFrame(
                       wasOpen ? session::WarningKind::kRefresh : session::WarningKind::kShow, *e,
                       controller_.Clock())));
    } else if (!seen.open && wasOpen) {
      frames.emplace_back(e->dwId, close(e->dwId));
    }
    if (seen.open) {
      warnings_[e->dwId] = std::move(seen);
    } else if (wasOpen) {
      warnings_.erase(before);
    }
  }
  // What is left belongs to entries that are gone: their open warnings close.
  for (const uint32_t id : due) {
    if (warnings_.erase(id) != 0) frames.emplace_back(id, close(id));
  }
  return frames;
}

void SessionServer::OnPassDone() {
  const std::vector<std::pair<uint32_t, std::string>> frames = TakeWarningFrames();
  ForgetEndedChoices();
  repeated_.Flush(controller_.Clock().NowMs());
  if (sessions_.empty()) return;
  // One encoding for every session.
  Broadcast(StateFrame());
  for (const auto& [id, f] : frames) SendWarning(id, f);
}

void SessionServer::OnStateChanged() {
  if (sessions_.empty()) return;
  Broadcast(StateFrame());
}

void SessionServer::OnLogLine(uint32_t id, const EventLogRow& row) {
  if (sessions_.empty()) return;
  Broadcast(session::Encode(session::LogLine{id, row.state, row.text, row.stored}));
}

void SessionServer::OnMessageBox(const std::string& text, session::Icon icon, uint32_t textId,
                                 std::vector<std::string> values) {
  // With nobody attached the message is let go, not kept for a session that comes later.
  if (sessions_.empty()) return;
  Broadcast(session::Encode(session::MessageBoxFrame{icon, text, textId, std::move(values)}));
}

void SessionServer::AddStandingNotice(const std::string& text, uint32_t textId,
                                      std::vector<std::string> values) {
  standingNotices_.push_back(session::Encode(
      session::MessageBoxFrame{session::Icon::kStop, text, textId, std::move(values)}));
  Broadcast(standingNotices_.back());
}

}  // namespace trvx
