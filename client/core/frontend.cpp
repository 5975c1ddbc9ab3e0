#include "client/core/frontend.h"

#include <unistd.h>

#include <QLocalSocket>
#include <algorithm>
#include <cstdio>

#include "client/core/session_rights.h"
#include "client/events/client_host.h"
#include "common/codepage.h"
#include "common/monitor_state.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/journal.h"
#include "platform/registry_store.h"

namespace trvx {

namespace {

// The events log of a service folder this session cannot see: the reader would create a
// missing log, and a front-end writes no client file, so it reads below a path that can
// never hold one.
constexpr const char* kNoLogFolder = "/dev/null";

void Note(const std::string& line) { platform::JournalF("TrvxC: %s\n", line.c_str()); }

void CopyState(const session::EntryState& s, CUPSConfig& e) {
  e.nLastStatus = s.state;
  e.nEvent = s.event;
  e.bPoll = s.poll;
  e.bLocal = s.local;
  e.nRequest = s.request;
  e.nNoReply = s.noReply;
  e.sIpAddress = s.ipAddress;
  e.sLocation = s.location;
  e.sManufacturer = s.manufacturer;
  e.sModel = s.model;
  e.sVersion = s.version;
  e.bCanAutoRestart = s.canAutoRestart;
  e.bCanSwitchOff = s.canSwitchOff;
  e.bSwitchOffRequested = s.switchOffRequested;
  e.readings = s.readings;
  e.nShutdownLeft = s.shutdownLeft;
  e.nRatedBattVolt = s.ratedBattVolt;
  e.nRatedCurrent = s.ratedCurrent;
  e.nRatedPower = s.ratedPower;
  e.bSigned = s.keyed;
}

}  // namespace

void ForgetLiveState(UpsList& ups) {
  for (const auto& e : ups) {
    session::EntryState unknown;
    unknown.id = e->dwId;
    unknown.ipAddress = e->sIpAddress;
    unknown.location = e->sLocation;
    CopyState(unknown, *e);
  }
}

int StoredClientLanguage(const platform::RegistryStore& registry, bool desktopEnglish) {
  uint32_t language = 0;
  // Once: the file is root's alone for most users, and nobody waits on a refusal.
  ConfigFile file(".", platform::RetryPolicy{1, std::chrono::milliseconds(0), {}}, &registry);
  if (!file.ReadLanguage(language)) {
    const auto stored = registry.GetNumber(platform::kProductKey, "dwClientLanguage");
    if (!stored) return desktopEnglish ? 1 : 0;
    language = *stored;
  }
  return language == 1 ? 1 : 0;
}

FrontEndStart ChooseFrontEndStart(FrontEnd::AttachResult attach, bool serviceInstalled,
                                  bool autostarted) {
  switch (attach) {
    case FrontEnd::AttachResult::kAttached:
      return FrontEndStart::kShow;
    case FrontEnd::AttachResult::kNotMember:
      return autostarted ? FrontEndStart::kEndQuietly : FrontEndStart::kNotMember;
    case FrontEnd::AttachResult::kRefused:
    case FrontEnd::AttachResult::kUntrusted:
      return autostarted ? FrontEndStart::kEndQuietly : FrontEndStart::kRefused;
    case FrontEnd::AttachResult::kNoService:
      break;
  }
  // With the service installed a window that monitored by itself would fight it for the
  // client port and fail on its root-only configuration: it waits for the service instead.
  if (serviceInstalled) return FrontEndStart::kShowLost;
  // The autostart entry is the service's window; without a service it has nothing to show.
  return autostarted ? FrontEndStart::kEndQuietly : FrontEndStart::kMonitorAlone;
}

FrontEnd::FrontEnd(MonitorView& view, const platform::Clock& clock, FrontEndSettings settings,
                   int language, QObject* parent)
    : QObject(parent),
      view_(view),
      clock_(clock),
      settings_(std::move(settings)),
      language_(language),
      log_(settings_.logFolder),
      noLog_(kNoLogFolder) {
  reconnect_.setInterval(settings_.reconnect);
  connect(&reconnect_, &QTimer::timeout, this, &FrontEnd::TryAgain);
}

FrontEnd::~FrontEnd() {
  reconnect_.stop();
  if (socket_ != nullptr) {
    socket_->disconnect(this);
    socket_->abort();
    delete socket_;
  }
  CloseWarnings();
}

uint32_t FrontEnd::ServiceLanguage() const {
  uint32_t language = 0;
  return ReadConfigLanguage(image_.bytes, language) ? language : 0;
}

const CEventLog& FrontEnd::EventLog() const {
  return platform::FileExists(log_.LogPath()) ? log_ : noLog_;
}

CUPSConfig* FrontEnd::Monitored() {
  const int32_t sel = cfg_.options.nSelected;
  if (sel < 0 || static_cast<size_t>(sel) >= cfg_.aUps.size()) return nullptr;
  return cfg_.aUps[static_cast<size_t>(sel)].get();
}

// --- the connection

bool FrontEnd::Connect(const std::string& path) {
  if (socket_ != nullptr) {
    socket_->disconnect(this);
    socket_->abort();
    socket_->deleteLater();
  }
  socket_ = new QLocalSocket(this);
  reader_ = session::FrameReader();
  helloSeen_ = imageSeen_ = stateSeen_ = false;
  refused_.clear();
  untrusted_.clear();
  // Before a frame is read: a socket planted by another user would show a false state and
  // take the options password.
  connect(socket_, &QLocalSocket::connected, this, [this, socket = socket_, path] {
    std::string why;
    if (socket != socket_ || TrustedServer(static_cast<int>(socket->socketDescriptor()), why)) {
      return;
    }
    untrusted_ = "refused the session socket " + path + ": " + why;
    Note(untrusted_);
    socket->disconnect(this);
    socket->abort();
    if (attaching_ != nullptr) attaching_->quit();
  });
  connect(socket_, &QLocalSocket::readyRead, this, &FrontEnd::OnReadable);
  connect(socket_, &QLocalSocket::disconnected, this, &FrontEnd::OnGone);
  socket_->connectToServer(QString::fromStdString(path));
  return true;
}

FrontEnd::AttachResult FrontEnd::Attach(std::string& reason) {
  bool denied = false;
  std::string untrusted;
  for (size_t i = 0; i < settings_.paths.size(); ++i) {
    Connect(settings_.paths[i]);
    // An event loop of its own: the service may even live in this process (tests).
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(socket_, &QLocalSocket::errorOccurred, &loop, &QEventLoop::quit);
    connect(socket_, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
    limit.start(settings_.wait);
    attaching_ = &loop;
    if (socket_->state() != QLocalSocket::UnconnectedState && !AttachDone()) loop.exec();
    attaching_ = nullptr;
    if (!untrusted_.empty()) {
      untrusted += (untrusted.empty() ? "" : "; ") + untrusted_;
      continue;
    }
    if (!refused_.empty()) {
      reason = refused_;
      return AttachResult::kRefused;
    }
    if (AttachDone()) {
      pathIndex_ = i;
      return AttachResult::kAttached;
    }
    // The socket's folder admits group tarvex only: this user is not a member.
    if (socket_->error() == QLocalSocket::SocketAccessError) denied = true;
  }
  if (socket_ != nullptr) {
    socket_->disconnect(this);
    socket_->abort();
  }
  if (!untrusted.empty()) {
    reason = untrusted;
    return AttachResult::kUntrusted;
  }
  return denied ? AttachResult::kNotMember : AttachResult::kNoService;
}

bool FrontEnd::AttachDone() const { return helloSeen_ && imageSeen_ && stateSeen_; }

void FrontEnd::OnReadable() {
  // The socket may be replaced while a frame is handled (a reply ends a nested loop that
  // reconnects); keep reading only from the one that had data.
  QLocalSocket* socket = socket_;
  const QByteArray data = socket->readAll();
  reader_.Feed(data.constData(), static_cast<size_t>(data.size()));
  while (socket == socket_) {
    std::optional<std::string> frame = reader_.Next();
    if (!frame) break;
    Handle(*frame);
  }
  if (socket == socket_ && reader_.Broken()) {
    Note("the service sent a frame that cannot be read; calling it again");
    socket_->abort();
    OnGone();
  }
}

void FrontEnd::Handle(const std::string& frame) {
  if (frame.empty()) return;
  const auto type = static_cast<session::Type>(static_cast<uint8_t>(frame[0]));
  const std::string_view payload = std::string_view(frame).substr(1);
  bool ok = true;
  // A newer service may send more; what this window does not know it leaves alone.
  for (const Frame& row : Frames()) {
    if (row.type != type) continue;
    ok = (this->*row.run)(payload);
    break;
  }
  if (!ok) Note("a frame from the service does not decode; it is left out");
  if (attaching_ != nullptr && (AttachDone() || !refused_.empty())) attaching_->quit();
}

template <class Message, auto Handler>
bool FrontEnd::Decoded(std::string_view payload) {
  Message m;
  if (!session::Decode(payload, m)) return false;
  (this->*Handler)(std::move(m));
  return true;
}

const std::vector<FrontEnd::Frame>& FrontEnd::Frames() {
  using session::Type;
  using F = FrontEnd;
  static const std::vector<Frame> table = {
      {Type::kHello, &F::Decoded<session::Hello, &F::OnHello>},
      {Type::kImage, &F::Decoded<session::Image, &F::OnImage>},
      {Type::kState, &F::Decoded<session::State, &F::OnState>},
      {Type::kLogLine, &F::Decoded<session::LogLine, &F::OnLogLine>},
      {Type::kWarning, &F::Decoded<session::Warning, &F::OnWarning>},
      {Type::kMessageBox, &F::Decoded<session::MessageBoxFrame, &F::OnMessageBox>},
      {Type::kReply, &F::Decoded<session::Reply, &F::OnReply>},
      {Type::kRefused, &F::OnRefused},
  };
  return table;
}

void FrontEnd::OnMessageBox(const session::MessageBoxFrame& m) {
  if (!started_) return;
  view_.MessageBox(MessageBoxText(m), static_cast<MonitorView::Icon>(
                                          std::min<uint8_t>(static_cast<uint8_t>(m.icon), 2)));
}

void FrontEnd::OnReply(const session::Reply& m) {
  if (waiting_ != nullptr && m.request == waitingFor_) {
    reply_ = m;
    waiting_->quit();
  } else {
    TestMailAnswered(m);
  }
}

bool FrontEnd::OnRefused(std::string_view payload) {
  std::string reason;
  if (!session::DecodeRefused(payload, reason)) return false;
  refused_ = reason.empty() ? "refused" : reason;
  Note("the service refused this session: " + refused_);
  return true;
}

void FrontEnd::OnGone() {
  if (waiting_ != nullptr) waiting_->quit();
  // A test mail's answer can no longer come.
  auto testMails = std::move(testMails_);
  testMails_.clear();
  for (auto& [request, done] : testMails) done(false, LoadStr(kServiceLostId));
  if (!started_ || ended_) return;
  if (!lost_) {
    lost_ = true;
    Note("the service cannot be reached; calling it again every few seconds");
    ForgetLiveState(cfg_.aUps);
    ShowState();
    view_.SetServiceLost(true);
    view_.AlarmChanged(true, true);
    UpdateMenus();
  }
  if (!reconnect_.isActive()) reconnect_.start();
}

void FrontEnd::TryAgain() {
  if (ended_ || !lost_ || settings_.paths.empty()) return;
  // An attempt that has not brought an image within a whole interval is given up. The
  // path that answered last time first, then the others in turn.
  Connect(settings_.paths[pathIndex_]);
  pathIndex_ = (pathIndex_ + 1) % settings_.paths.size();
}

// --- what the service sends

void FrontEnd::OnHello(const session::Hello& h) {
  if (!helloSeen_ && socket_ != nullptr) {
    // This window shows the warnings: the service spares this user's terminals.
    const std::string frame =
        session::Encode(session::Type::kShowsWarnings, session::EntryCommand{0, 0});
    socket_->write(frame.data(), static_cast<qint64>(frame.size()));
  }
  const bool rightsChanged = !helloSeen_ || h.rights != hello_.rights;
  hello_ = h;
  helloSeen_ = true;
  if (started_ && rightsChanged) UpdateMenus();
}

void FrontEnd::OnImage(session::Image image) {
  imageSeen_ = true;
  const bool back = lost_;
  if (!started_) {
    image_ = std::move(image);
    return;
  }
  if (back) {
    // The service is back: what it shows now replaces everything, open dialogs included
    // (they were closed when it went away).
    lost_ = false;
    reconnect_.stop();
    CloseWarnings();
    Note("the service answers again");
    view_.SetServiceLost(false);
  }
  if (!back && busy_ && busy_()) {
    pending_ = std::move(image);
    return;
  }
  pending_.reset();
  image_ = std::move(image);
  ShowImage(image_);
}

void FrontEnd::ShowPendingImage() {
  if (!pending_ || (busy_ && busy_())) return;
  image_ = std::move(*pending_);
  pending_.reset();
  ShowImage(image_);
}

void FrontEnd::ShowImage(const session::Image& image) {
  if (!imageSeen_) return;
  ClientConfig fresh;
  if (!ReadConfigBytes(image.bytes, fresh)) {
    Note("the service's configuration image does not load; the window keeps the last one");
    return;
  }
  const CUPSConfig* before = Monitored();
  const uint32_t selectedId = before != nullptr ? before->dwId : 0;
  const bool first = !shown_;
  const bool hideBefore = cfg_.options.bHideMonitoring != 0;

  serviceSelected_ = fresh.options.nSelected;
  cfg_.nLanguage = fresh.nLanguage;
  cfg_.options = fresh.options;
  cfg_.aUps.swap(fresh.aUps);
  cfg_.aTasks.swap(fresh.aTasks);
  revision_ = image.revision;

  // The monitored UPS is this window's own choice; the service's is only the first one.
  int32_t sel = -1;
  if (first) {
    sel = serviceSelected_;
  } else {
    for (size_t i = 0; i < cfg_.aUps.size(); ++i) {
      if (cfg_.aUps[i]->dwId == selectedId) sel = static_cast<int32_t>(i);
    }
  }
  if (sel >= static_cast<int32_t>(cfg_.aUps.size())) sel = -1;
  if (sel < 0 && !cfg_.aUps.empty()) sel = 0;
  cfg_.options.nSelected = sel;
  baseline_ = ImageBytes();
  ApplyState(state_);

  const bool hide = cfg_.options.bHideMonitoring != 0;
  if (first) {
    shown_ = true;
    view_.InitDisplays(Monitored(), hide);
  } else {
    if (hide != hideBefore) view_.SetMonitoringShown(!hide);
    view_.ListChanged();
    // Every display lets go of the old entries here, before they are freed below.
    view_.ShowMonitored(Monitored());
  }
  ShowState();
  UpdateMenus();
}

void FrontEnd::OnState(const session::State& state) {
  stateSeen_ = true;
  state_ = state;
  if (!started_) return;
  ShowPendingImage();
  ApplyState(state_);
  if (!lost_) ShowState();
}

void FrontEnd::ApplyState(const session::State& state) {
  alarm_ = state.alarm;
  for (const session::EntryState& s : state.entries) {
    CUPSConfig* e = cfg_.FindUps(s.id);
    if (e == nullptr) continue;
    // The location arrives with the server's first answer; the lists show it by name.
    if (e->sLocation != s.location) namesChanged_ = true;
    CopyState(s, *e);
  }
}

void FrontEnd::ShowState() {
  if (namesChanged_) {
    namesChanged_ = false;
    view_.ListChanged();
  }
  // The ratings arrive with the state, so the panels' scales are renewed with it.
  for (size_t i = 0; i < cfg_.aUps.size(); ++i) {
    view_.EntryChanged(*cfg_.aUps[i], static_cast<int>(i), MonitorView::EntryChange::kRatings);
  }
  view_.AlarmChanged(alarm_ || lost_, true);
  const bool local =
      std::any_of(cfg_.aUps.begin(), cfg_.aUps.end(), [](const auto& e) { return e->bLocal != 0; });
  if (local != localUps_) {
    localUps_ = local;
    UpdateMenus();
  }
}

void FrontEnd::OnLogLine(const session::LogLine& line) {
  if (!started_) return;
  const CUPSConfig* shown = Monitored();
  if (shown == nullptr || shown->dwId != line.id) return;
  EventList* list = view_.MonitoredEventList();
  if (list == nullptr) return;
  // The line's codes, rendered with this window's texts; the service's rendering only when
  // they do not read (a line of a newer service).
  std::vector<EventLogRow> rows;
  if (!line.stored.empty() && !CEventLog::ReadLines(line.stored, line.id, rows) &&
      rows.size() == 1) {
    list->InsertTop(rows.front());
  } else {
    list->InsertTop({line.text, line.state});
  }
}

void FrontEnd::OnWarning(const session::Warning& w) {
  if (!started_) return;
  auto it = warnings_.find(w.id);
  if (w.kind == session::WarningKind::kClose) {
    if (it != warnings_.end() && it->second.entry->pWarnWnd != nullptr) {
      it->second.entry->pWarnWnd->DestroyWindow();
      view_.WarningChanged(*it->second.entry, WarningChange::kClosed);
    }
    return;
  }
  RemoteWarning& rw = warnings_[w.id];
  const CUPSConfig* known = cfg_.FindUps(w.id);
  if (!rw.entry) {
    rw.entry = std::make_unique<CUPSConfig>();
    rw.entry->dwId = w.id;
    // Opens where the service's entry says; after that where the person left it here.
    if (known != nullptr) {
      rw.entry->ptWarnPosX = known->ptWarnPosX;
      rw.entry->ptWarnPosY = known->ptWarnPosY;
    }
  }
  CUPSConfig& e = *rw.entry;
  if (known != nullptr) {
    e.sLocation = known->sLocation;
    e.sAddress = known->sAddress;
  }
  // The window renders the warning as the service's own would: the event's text with "%t"
  // counted down on this computer's clock from the seconds left the frame carries.
  e.nEvent = -1;
  if (w.event >= 0 && w.event < kEventCount) {
    CUPSEventCfg& ev = e.aEvents[static_cast<size_t>(w.event)];
    e.nEvent = w.event;
    ev.sWarnText = w.warnText;
    ev.bShutdown = w.countdown ? 1 : 0;
    ev.nShutdownDelay = static_cast<uint32_t>(std::max<int32_t>(w.secondsLeft, 0));
    e.tEventStart = clock_.NowMs();
  }
  rw.text = w.text;
  if (e.pWarnWnd != nullptr) {
    e.pWarnWnd->ShowWarning();
    view_.WarningChanged(e, WarningChange::kChanged);
    return;
  }
  const uint32_t id = w.id;
  // A window closed with "Close" opens again at the next repetition, as the service's would.
  e.pWarnWnd = view_.CreateRemoteWarning(
      e, clock_,
      [this, id] {
        auto found = warnings_.find(id);
        return found != warnings_.end() ? found->second.text : std::string();
      },
      [this, id] {
        // The service closes every window for root or its own user, only this user's for others.
        if (socket_ != nullptr && !lost_) {
          const std::string frame =
              session::Encode(session::Type::kDontShowAgain, session::EntryCommand{++request_, id});
          socket_->write(frame.data(), static_cast<qint64>(frame.size()));
        }
      });
  if (e.pWarnWnd != nullptr) view_.WarningChanged(e, WarningChange::kOpened);
}

void FrontEnd::CloseWarnings() {
  for (auto& [id, rw] : warnings_) {
    if (rw.entry && rw.entry->pWarnWnd != nullptr) {
      rw.entry->pWarnWnd->DestroyWindow();
      view_.WarningChanged(*rw.entry, WarningChange::kClosed);
    }
  }
}

CommandRights FrontEnd::Rights() const {
  CommandRights r;
  const bool change = CanChange() && !lost_;
  r.display = !lost_ && (hello_.rights & (session::kRightDisplay | session::kRightChange)) != 0;
  // Without the right, "Options" is the way to it: only where a password can unlock.
  r.options = change || (!lost_ && helloSeen_ && image_.hasPassword);
  r.language = change;
  return r;
}

void FrontEnd::UpdateMenus() {
  if (!started_) return;
  view_.SetCommandRights(Rights());
  view_.UpdateMenus(!CanChange() || lost_, cfg_.options.bHideMonitoring != 0, localUps_);
}

// --- the run

void FrontEnd::Start() {
  if (started_) return;
  started_ = true;
  localUps_ = false;
  // Started while the service does not answer: the window stands empty, saying so, until
  // the first image comes.
  if (!imageSeen_) view_.InitDisplays(nullptr, false);
  ShowImage(image_);
  if (!localUps_) UpdateMenus();
}

int FrontEnd::Run() {
  ended_ = false;
  result_ = 0;
  Start();
  if (socket_ == nullptr || socket_->state() != QLocalSocket::ConnectedState) OnGone();
  if (!ended_) loop_.exec();
  reconnect_.stop();
  CloseWarnings();
  view_.RemoveTrayIcon();
  return result_;
}

void FrontEnd::EndDialog(int code) {
  const bool first = !ended_;
  result_ = code;
  ended_ = true;
  loop_.quit();
  if (waiting_ != nullptr) waiting_->quit();
  if (first) view_.EndRun();
}

// --- commands

std::string FrontEnd::ImageBytes() {
  const int32_t own = cfg_.options.nSelected;
  cfg_.options.nSelected = serviceSelected_;
  std::string bytes = WriteConfigBytes(cfg_);
  cfg_.options.nSelected = own;
  return bytes;
}

bool FrontEnd::Call(const std::string& frame, uint32_t request, session::Reply& reply) {
  if (socket_ == nullptr || lost_ || ended_ || socket_->state() != QLocalSocket::ConnectedState) {
    return false;
  }
  socket_->write(frame.data(), static_cast<qint64>(frame.size()));
  QEventLoop loop;
  QTimer limit;
  limit.setSingleShot(true);
  connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  limit.start(settings_.wait);
  QEventLoop* outer = waiting_;
  const uint32_t outerFor = waitingFor_;
  waiting_ = &loop;
  waitingFor_ = request;
  reply_.reset();
  loop.exec();
  waiting_ = outer;
  waitingFor_ = outerFor;
  if (!reply_) return false;
  reply = *reply_;
  reply_.reset();
  return true;
}

std::string MessageBoxText(const session::MessageBoxFrame& m) {
  // A text this window's table lacks (a newer service) is shown as the service said it.
  if (m.textId == 0 || !Strings().Has(m.textId)) return m.text;
  std::string text = LoadStr(m.textId);
  for (const std::string& value : m.values) text = FormatText(text, value);
  return text;
}

std::string RefusalText(session::ReplyCode code) {
  constexpr uint32_t kGeneric = 57643;  // + code: the text of each code this window knows
  const auto n = static_cast<uint8_t>(code);
  const bool known = n >= static_cast<uint8_t>(session::ReplyCode::kStale) &&
                     n <= static_cast<uint8_t>(session::ReplyCode::kBadTask);
  return LoadStr(known ? kGeneric + n : kGeneric);
}

void FrontEnd::Refusal(const session::Reply& reply) {
  // The service's reason is English words for tools; a window says it in its own language.
  Note("the service refused: " + (reply.reason.empty() ? std::string("-") : reply.reason));
  view_.MessageBox(RefusalText(reply.code), MonitorView::Icon::kStop);
}

bool FrontEnd::SendImage() {
  std::string bytes = ImageBytes();
  if (bytes == baseline_) return true;
  session::Reply reply;
  const uint32_t request = ++request_;
  const bool answered = Call(
      session::Encode(session::ApplyImage{request, revision_, std::move(bytes)}), request, reply);
  if (answered && reply.code == session::ReplyCode::kOk) return true;
  if (answered) Refusal(reply);
  // The service's image is what holds; the window shows it again (a newer one that came
  // with a stale reply included).
  if (!lost_ && !ended_) {
    if (pending_) {
      image_ = std::move(*pending_);
      pending_.reset();
    }
    ShowImage(image_);
  }
  return false;
}

bool FrontEnd::ApplyDevices(const UpsDevicesEdit& edit) {
  if (Ended()) return false;
  // New entries take the lowest free numbers; the service treats numbers it does not know
  // as new addresses, and resolves them itself.
  const UpsDevicesEdit::Applied applied =
      edit.Apply(cfg_.aUps, cfg_.options.nSelected, [](uint32_t) {});
  if (!applied.changed) return true;  // nothing to send is nothing refused
  if (applied.selected >= 0) {
    cfg_.options.nSelected = applied.selected;
  } else {
    cfg_.options.nSelected = cfg_.aUps.empty() ? -1 : 0;
  }
  // The displays must let go of removed entries at once, whatever the service answers.
  view_.ListChanged();
  view_.ShowMonitored(Monitored());
  return SendImage();
}

bool FrontEnd::ApplyOptions(const OptionsValues& values) {
  if (Ended()) return false;
  // The password first: when the service cannot store it nothing else is sent, so a lock
  // never goes on over a password other than the one the person chose.
  if (values.newPassword) {
    session::Reply reply;
    const uint32_t request = ++request_;
    if (!Call(session::Encode(session::SetPassword{request, revision_, *values.newPassword}),
              request, reply)) {
      return false;
    }
    if (reply.code != session::ReplyCode::kOk) {
      Refusal(reply);
      return false;
    }
    // The image leaves the hash out, so no new image need follow; the flag is ours to keep.
    image_.hasPassword = !values.newPassword->empty();
    if (pending_) pending_->hasPassword = image_.hasPassword;
  }
  CTrvxConfig& o = cfg_.options;
  o.nPort = values.nPort;
  o.bLocked = values.allowChanges ? 0 : 1;
  o.bHideMonitoring = values.hideMonitoring ? 1 : 0;
  return SendImage();
}

WindowHost::PasswordAnswer FrontEnd::CheckPassword(std::string_view typed) {
  session::Reply reply;
  const uint32_t request = ++request_;
  if (!Call(session::Encode(session::CheckPassword{request, std::string(typed)}), request, reply)) {
    return PasswordAnswer::kNotChecked;
  }
  switch (reply.code) {
    case session::ReplyCode::kOk:
      // The service follows with a hello that carries the right; the options may open now.
      hello_.rights |= session::kRightChange;
      UpdateMenus();
      return PasswordAnswer::kRight;
    case session::ReplyCode::kWrongPassword:
      return PasswordAnswer::kWrong;
    default:
      Refusal(reply);
      return PasswordAnswer::kNotChecked;
  }
}

void FrontEnd::SetLanguage(uint32_t language) {
  if (Ended()) return;
  cfg_.nLanguage = language;
  SendImage();
}

void FrontEnd::SelectMonitored(int32_t index) {
  const bool valid = index >= 0 && static_cast<size_t>(index) < cfg_.aUps.size();
  cfg_.options.nSelected = valid ? index : -1;
  view_.ShowMonitored(Monitored());
  ShowState();
}

bool FrontEnd::SendTestMail(uint32_t id, int event, TestMailDone done) {
  if (socket_ == nullptr || lost_ || ended_ || socket_->state() != QLocalSocket::ConnectedState ||
      testMails_.size() >= kMaxTestMails) {
    return false;
  }
  // The answer takes as long as the mail (up to a minute): it comes when it comes, and the
  // window goes on meanwhile.
  const uint32_t request = ++request_;
  const std::string frame =
      session::Encode(session::TestMail{request, id, static_cast<uint8_t>(event)});
  socket_->write(frame.data(), static_cast<qint64>(frame.size()));
  testMails_.emplace(request, std::move(done));
  return true;
}

void FrontEnd::TestMailAnswered(const session::Reply& reply) {
  const auto it = testMails_.find(reply.request);
  if (it == testMails_.end()) return;
  const TestMailDone done = std::move(it->second);
  testMails_.erase(it);
  // The service's words: the server's answer, or the cause in English.
  done(reply.code == session::ReplyCode::kOk, Utf8ToCp1250(reply.reason));
}

bool FrontEnd::ClearLog(uint32_t id) {
  session::Reply reply;
  const uint32_t request = ++request_;
  if (!Call(session::Encode(session::Type::kClearLog, session::EntryCommand{request, id}), request,
            reply)) {
    return false;
  }
  if (reply.code == session::ReplyCode::kOk) return true;
  Refusal(reply);
  return true;  // said why already; the window's own error text would repeat it
}

}  // namespace trvx
