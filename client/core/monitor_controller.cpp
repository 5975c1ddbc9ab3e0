#include "client/core/monitor_controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QHostInfo>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "client/core/config_changes.h"
#include "client/core/service_control.h"
#include "client/core/session_server.h"
#include "client/core/signed_entries.h"
#include "client/core/status_snapshot.h"
#include "client/events/action_executor.h"
#include "client/events/scheduler.h"
#include "client/events/shutdown_sequence.h"
#include "common/codepage.h"
#include "common/datagram_messages.h"
#include "common/monitor_state.h"
#include "common/string_table.h"
#include "common/ups_status_record.h"
#include "platform/boot_id.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/file_watch.h"
#include "platform/host_info.h"
#include "platform/journal.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "platform/shutdown.h"

namespace trvx {

namespace {

constexpr int kStartSkipTicks = 8;
constexpr int kBindAttempts = 3;
// "the shutdown command in %s line %u cannot be read: %s will run"
constexpr uint32_t kUnreadableShutdownCommandId = 57790;
constexpr uint32_t kNoReplyLimit = 3;
// A host name that did not resolve is looked up again after this pause.
constexpr uint64_t kLookupRetryMs = 30000;

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Runs `f` when the scope ends, whichever way it is left.
class AtExit {
 public:
  explicit AtExit(std::function<void()> f) : f_(std::move(f)) {}
  ~AtExit() { f_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> f_;
};

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A fixed text field of a reply up to its first NUL.
std::string ReplyText(const uint8_t* p, size_t size) {
  return FieldText(reinterpret_cast<const char*>(p), size);
}

}  // namespace

// Hands every new log line to the attached sessions as well as to the list the window shows.
class CMonitorController::LogTee final : public EventList {
 public:
  explicit LogTee(CMonitorController& owner) : owner_(owner) {}
  EventList* For(const CUPSConfig& entry, EventList* shown) {
    if (owner_.sessions_ == nullptr) return shown;
    id_ = entry.dwId;
    shown_ = shown;
    return this;
  }
  void InsertTop(const EventLogRow& row) override {
    if (shown_ != nullptr) shown_->InsertTop(row);
    if (owner_.sessions_ != nullptr) owner_.sessions_->OnLogLine(id_, row);
  }

 private:
  CMonitorController& owner_;
  uint32_t id_ = 0;
  EventList* shown_ = nullptr;
};

CMonitorController::CMonitorController(MonitorView& view, const platform::Clock& clock,
                                       platform::SystemShutdown& shutdown,
                                       const platform::RegistryStore& registry,
                                       MonitorSettings settings, ServiceLink* link,
                                       ServiceStatusReporter* reporter, int language,
                                       QObject* parent)
    : QObject(parent),
      view_(view),
      clock_(clock),
      shutdown_(shutdown),
      registry_(registry),
      settings_(std::move(settings)),
      link_(link),
      reporter_(reporter),
      language_(language),
      file_(settings_.folder, platform::FileRetry(), &registry),
      log_(settings_.folder) {
  log_.SetClock(&clock_);
  log_.SetNotice([this](const std::string& text) {
    ShowMessage(text, MonitorView::Icon::kStop, CEventLog::kIncorrectEntriesId);
  });
  // The log itself has said it on standard error; the people watching hear it too.
  log_.SetWaitingNotice([this](const std::string& text) {
    if (sessions_) sessions_->OnMessageBox(text, session::Icon::kStop, CEventLog::kLinesWaitId);
  });
  tee_ = std::make_unique<LogTee>(*this);
  starts_ = std::make_unique<platform::StartQueue>(
      this, clock_, [this](uint32_t id, const std::string& program, int error) {
        OnProgramStarted(id, program, error);
      });
  mail_ = std::make_unique<CMailSender>(cfg_.aUps, log_, clock_, settings_.mailPort, this);
  mail_->SetEventListProvider([this](const CUPSConfig& entry) -> EventList* {
    CUPSConfig* shown = Monitored();
    return tee_->For(entry, shown == &entry ? view_.MonitoredEventList() : nullptr);
  });
  timer_.setTimerType(Qt::CoarseTimer);
  connect(&timer_, &QTimer::timeout, this, &CMonitorController::OnMonitorTimer);
}

CMonitorController::~CMonitorController() {
  if (link_ != nullptr) link_->WindowEnded();
  if (!destroyed_) OnDestroy();
}

int CMonitorController::DoModal() {
  ended_ = false;
  result_ = 0;
  OnInitDialog();
  if (!ended_) loop_.exec();
  OnDestroy();
  return result_;
}

void CMonitorController::EndDialog(int code) {
  const bool first = !ended_;
  result_ = code;
  ended_ = true;
  loop_.quit();
  // A dialog's own event loop would otherwise keep the run alive until it is closed.
  if (first) view_.EndRun();
}

CUPSConfig* CMonitorController::Monitored() {
  const int32_t sel = cfg_.options.nSelected;
  if (sel < 0 || static_cast<size_t>(sel) >= cfg_.aUps.size()) return nullptr;
  return cfg_.aUps[static_cast<size_t>(sel)].get();
}

bool CMonitorController::OnInitDialog() {
  initStarted_ = true;
  if (settings_.changeDirectory) {
    if (auto path = registry_.GetString(platform::kProductKey, "sUpsClientPath")) {
      if (::chdir(path->c_str()) != 0) {
        // The relative file names then refer to wherever we were started.
      }
    }
  }
  // trvx-config edits the file under this lock when no client runs; the run holds it until
  // its last save, so neither side's write is lost whichever starts first. A lock that stays
  // taken (a tool stuck on its terminal) must not keep the computer unprotected.
  bool lockBusy = false;
  if (!configLock_.Acquire(file_.LockPath(), settings_.configLockWait, &lockBusy) && lockBusy) {
    platform::JournalF("TrvxC: TrvxC.lck stays locked; starting without it\n");
  }
  std::string readError;
  const ConfigFile::LoadResult load = file_.Load(cfg_, &readError);
  if (load == ConfigFile::LoadResult::kUnreadable) {
    // The file may hold everything the administrator set up; running on defaults would
    // watch no UPS at all. It is left as it is, and the run ends as a failure so the
    // service manager shows it (and restarts the client once the file can be read).
    configUnreadable_ = true;
    platform::JournalF("TrvxC: cannot read %s: %s; the file is left as it is\n",
                       file_.CfgPath().c_str(), readError.c_str());
    const std::string text = LoadStr(57348);
    view_.MessageBox(text.substr(0, text.find('\n')), MonitorView::Icon::kStop);
    failed_ = true;
    EndDialog(kIdCancel);
    return false;
  }
  const bool loaded = load == ConfigFile::LoadResult::kLoaded;
  file_.LoadModelTable(cfg_);
  // A client started again during a spell on battery keeps the shutdown time it set.
  std::string spellPath = settings_.spellFile;
  if (spellPath.empty() && !settings_.statusSocket.empty()) {
    spellPath = FolderOf(settings_.statusSocket) + "/trvxc.spell";
  }
  std::optional<std::string> bootId;
  if (!spellPath.empty())
    bootId = settings_.bootId ? settings_.bootId() : platform::CurrentBootId();
  spells_ = std::make_unique<BatterySpellStore>(spellPath, bootId);
  spells_->TakeOver(cfg_.aUps, clock_.NowMs());
  if (!loaded) log_.SetAsideAndClear();
  // An attached log viewer of group "tarvex" reads the events log directly.
  log_.SetGroup(settings_.logGroup ? settings_.logGroup() : SessionGroupId());

  WatchConfigFile();
  signed_ = std::make_unique<SignedEntries>(ClientKeysPathIn(settings_.folder), this, [this] {
    signed_->MarkEntries(cfg_.aUps);
    view_.ListChanged();
  });
  signed_->MarkEntries(cfg_.aUps);

  int32_t& sel = cfg_.options.nSelected;
  if (sel >= static_cast<int32_t>(cfg_.aUps.size())) sel = -1;
  if (sel < 0 && !cfg_.aUps.empty()) sel = 0;
  view_.InitDisplays(Monitored(), cfg_.options.bHideMonitoring != 0);

  StartMonitoringFirstHalf();
  if (reporter_ != nullptr) reporter_->ReportStatus(ServiceStateCode::kRunning, 0, 0);
  if (link_ != nullptr) {
    link_->WindowStarted([this] {
      QMetaObject::invokeMethod(
          this, [this] { OnServiceStop(); }, Qt::QueuedConnection);
    });
  }

  if (!loaded) view_.MessageBox(LoadStr(57348), MonitorView::Icon::kStop);
  return StartMonitoringSecondHalf();
}

void CMonitorController::StartMonitoringFirstHalf() {
  // Lets the network come up when the client starts together with the computer.
  const uint32_t wait =
      registry_.GetNumber(platform::kProductKey, "dwWaitOnStartService").value_or(0);
  if (wait != 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));

  FindLocalAddresses();
  for (auto& entry : cfg_.aUps) ResolveAddress(*entry);
  // Whatever the start found, the tasks stay: the lookups may not have ended yet.
  UpdateLocalUps(*this, true, false);
}

void CMonitorController::FindLocalAddresses() {
  // The interfaces alone miss this computer's own name: Debian maps it to 127.0.1.1 in the
  // hosts file, and a floating address may be named there too. An entry holding the host
  // name must still count as local, or its tasks are dropped and no switch-off is asked.
  // That name goes to the resolver, which may not answer for a long time: it is looked up
  // in the background and its addresses join the list when they come.
  hostName_ = platform::HostName();
  ownNameAddresses_.clear();
  RefreshLocalAddresses();
  if (!hostName_.empty()) {
    if (settings_.lookupHostName) {
      QMetaObject::invokeMethod(
          this,
          [this] {
            if (exitDone_) return;
            ownNameAddresses_ = settings_.lookupHostName(hostName_);
            RefreshLocalAddresses();
            UpdateLocality();
          },
          Qt::QueuedConnection);
    } else {
      const std::string name = hostName_;
      ownNameLookup_ = std::make_unique<platform::OffThread<platform::HostLookupResult>>(
          [name] { return platform::LookUpHost(name); });
      ownNameNotifier_ =
          platform::WhenDone(*ownNameLookup_, this, [this] { OnOwnNameLookupDone(); });
    }
  }
  // Addresses come and go while the client runs (DHCP, a floating address taken over).
  addressWatch_ = std::make_unique<platform::AddressWatch>();
  if (addressWatch_->Fd() >= 0) {
    addressNotifier_ =
        std::make_unique<QSocketNotifier>(addressWatch_->Fd(), QSocketNotifier::Read);
    connect(addressNotifier_.get(), &QSocketNotifier::activated, this, [this] {
      if (!addressWatch_->Drain() || exitDone_) return;
      RefreshLocalAddresses();
      UpdateLocality();
    });
  }
}

void CMonitorController::OnOwnNameLookupDone() {
  std::optional<platform::HostLookupResult> result;
  if (ownNameLookup_) result = ownNameLookup_->Take();
  if (!result) return;
  platform::DropLater(ownNameNotifier_, this);
  ownNameLookup_.reset();
  if (exitDone_) return;
  ownNameAddresses_ = std::move(result->addresses);
  RefreshLocalAddresses();
  UpdateLocality();
}

void CMonitorController::RefreshLocalAddresses() {
  std::vector<std::string>& local = cfg_.options.aLocalAddr;
  if (settings_.localAddressSource) {
    local = settings_.localAddressSource();
  } else {
    local = settings_.localAddresses ? *settings_.localAddresses : platform::LocalIPv4Addresses();
  }
  auto add = [&local](const std::string& address) {
    if (std::find(local.begin(), local.end(), address) == local.end()) local.push_back(address);
  };
  for (const std::string& address : ownNameAddresses_) add(address);
  add("127.0.0.1");
}

void CMonitorController::SetLocality(CUPSConfig& entry) {
  if (IsLocalAddress(entry.sIpAddress)) {
    entry.bLocal = 1;
  } else if (entry.bLocal) {
    // Removing it would drop the scheduled tasks and the UPS's switch-off after a shutdown
    // for good; the devices list is where an administrator says it is no longer ours.
    platform::JournalF(
        "TrvxC: %s resolves to %s, which is not an address of this computer; it is "
        "still treated as the local UPS\n",
        entry.sAddress.c_str(), entry.sIpAddress.c_str());
  }
}

void CMonitorController::UpdateLocality() {
  bool changed = false;
  for (const auto& entry : cfg_.aUps) {
    if (entry->bLocal || entry->hLookup != 0 || entry->sIpAddress.empty()) continue;
    if (IsLocalAddress(entry->sIpAddress)) {
      entry->bLocal = 1;
      changed = true;
    }
  }
  if (!changed) return;
  UpdateLocalUps(*this, false, false);
  QueueSave();
}

void CMonitorController::QueueSave() {
  // Results that are already waiting are taken first and the file is written once after
  // them: a save per result would make a start with many named entries quadratic.
  if (saveQueued_) return;
  saveQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        saveQueued_ = false;
        if (!exitDone_) SaveConfig();
      },
      Qt::QueuedConnection);
}

bool CMonitorController::IsLocalAddress(const std::string& address) const {
  if (settings_.loopbackIsLocal && platform::IsLoopbackAddress(address)) return true;
  const auto& local = cfg_.options.aLocalAddr;
  return std::find(local.begin(), local.end(), address) != local.end();
}

bool CMonitorController::StartMonitoringSecondHalf() {
  // As in the server, the port is the single-instance rule; a passed socket is the
  // service's own, held by its socket unit even while no client runs.
  bool bound = false;
  if (settings_.passedSocket >= 0) {
    bound = socket_.Adopt(this, std::exchange(settings_.passedSocket, -1));
    if (!bound) platform::JournalF("TrvxC: the socket the service manager passed is unusable\n");
  }
  for (int attempt = 0; attempt < kBindAttempts && !bound; ++attempt) {
    bound = socket_.Create(this, settings_.clientPort, settings_.bindAddress);
    if (!bound && attempt + 1 < kBindAttempts) std::this_thread::sleep_for(settings_.bindPause);
  }
  if (!bound) {
    view_.MessageBox(LoadStr(57349), MonitorView::Icon::kStop);
    failed_ = true;
    EndDialog(kIdCancel);
    return false;
  }
  // Without the block no switch-off request is obeyed; the server would not say why
  // either, so the requests simply go unanswered and the shutdown follows anyway.
  shm_.Create(settings_.sharedMemoryName, kSharedMemorySize);
  if (!settings_.statusSocket.empty()) {
    // Monitoring does not depend on it: a failure is only reported.
    snapshot_ = std::make_unique<StatusSnapshotServer>([this] { return SnapshotJson(cfg_); });
    std::string error;
    if (!snapshot_->Listen(settings_.statusSocket, error)) {
      platform::JournalF("TrvxC: no status snapshot for trvx-status: %s\n", error.c_str());
      snapshot_.reset();
    }
  }
  if (!settings_.sessionSocket.empty()) {
    sessions_ = std::make_unique<SessionServer>(*this, settings_.classifyPeer);
    std::string error;
    if (!sessions_->Listen(settings_.sessionSocket, error)) {
      platform::JournalF("TrvxC: no session socket for windows and trvx-config: %s\n",
                         error.c_str());
      sessions_.reset();
    }
  }
  ReportStoreProblems();
  skip_ = kStartSkipTicks;
  alarm_ = false;
  view_.AlarmChanged(false, true);
  lastPassMs_ = clock_.NowMs();
  if (settings_.timer) {
    // The start pause is counted in whole ticks: a coarse timer may come up to 5 % early
    // every time, and eight of them would let the first poll out well before the ninth
    // second.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.start(settings_.tick);
    if (!timer_.isActive()) {
      view_.MessageBox(LoadStr(57350), MonitorView::Icon::kStop);
      failed_ = true;
      EndDialog(kIdCancel);
      return false;
    }
  }
  for (size_t i = 0; i < cfg_.aUps.size(); ++i) {
    StartEvent(*this, *cfg_.aUps[i], EVENT_PROGRAM_STARTUP);
    RunActions(*this, *cfg_.aUps[i], static_cast<int>(i));
  }
  return true;
}

void CMonitorController::ReportStoreProblems() {
  // The default protects a computer whose own command cannot be read, but whoever wrote
  // that command believes it runs: every start says otherwise, wherever someone may look.
  for (const platform::UnreadableShutdownCommand& c :
       platform::UnreadableShutdownCommands(registry_)) {
    std::vector<std::string> values = {Utf8ToCp1250(c.store), std::to_string(c.line),
                                       Utf8ToCp1250(c.runs)};
    std::string text = LoadStr(kUnreadableShutdownCommandId);
    for (const std::string& v : values) text = FormatText(text, v);
    view_.Notice(text);
    if (sessions_) sessions_->AddStandingNotice(text, kUnreadableShutdownCommandId, values);
  }
}

void CMonitorController::ResolveAddress(CUPSConfig& entry) {
  lookupRetryAt_.erase(entry.dwId);
  in_addr addr{};
  if (!entry.sAddress.empty() && ::inet_aton(entry.sAddress.c_str(), &addr) != 0) {
    // Short forms ("127.1") are written out, so replies match the address byte for byte.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    entry.sIpAddress = text;
    entry.bPoll = 1;
    SetLocality(entry);
    return;
  }
  // bLocal keeps its stored value until the lookup ends, so the scheduler knows at once
  // whether a local UPS is listed.
  StartLookup(entry);
  entry.bPoll = 0;
}

void CMonitorController::StartLookup(CUPSConfig& entry) {
  entry.CancelLookup();
  entry.szLookupHost = entry.sAddress.substr(0, 256);
  if (settings_.startLookup) {
    entry.hLookup = settings_.startLookup(entry.szLookupHost);
  } else {
    // On a thread of our own rather than Qt's lookup pool, which the program's end waits
    // for: a resolver that does not answer must not hold up a stop. Negative ids never
    // meet the ids Qt gives its own lookups (the mail sender's).
    nextLookupId_ = nextLookupId_ <= -1'000'000 ? -1 : nextLookupId_ - 1;
    const int id = nextLookupId_;
    const std::string name = entry.szLookupHost;
    PendingLookup& pending = lookups_[id];
    pending.job = std::make_unique<platform::OffThread<platform::HostLookupResult>>(
        [name] { return platform::LookUpHost(name); });
    pending.notifier = platform::WhenDone(*pending.job, this, [this, id] { FinishLookup(id); });
    entry.hLookup = id;
  }
}

void CMonitorController::TakeBackgroundResults() {
  // Their notices wake the loop as soon as they are done; this pass only catches one whose
  // notice could not be set up (no descriptor left).
  OnOwnNameLookupDone();
  starts_->Poll();
  std::vector<int> ids;
  for (const auto& [id, pending] : lookups_) ids.push_back(id);
  for (int id : ids) FinishLookup(id);
}

void CMonitorController::FinishLookup(int id) {
  auto it = lookups_.find(id);
  if (it == lookups_.end()) return;
  const std::optional<platform::HostLookupResult> result = it->second.job->Take();
  if (!result) return;
  platform::DropLater(it->second.notifier, this);
  lookups_.erase(it);
  QHostInfo info(id);
  if (result->addresses.empty()) {
    info.setError(QHostInfo::HostNotFound);
  } else {
    QList<QHostAddress> addresses;
    for (const std::string& a : result->addresses) {
      addresses.append(QHostAddress(QString::fromStdString(a)));
    }
    info.setAddresses(addresses);
  }
  OnLookupDone(info);
}

void CMonitorController::RetryDueLookups() {
  if (lookupRetryAt_.empty()) return;
  const uint64_t now = clock_.NowMs();
  for (const auto& entry : cfg_.aUps) {
    auto due = lookupRetryAt_.find(entry->dwId);
    if (due == lookupRetryAt_.end() || entry->hLookup != 0 || now < due->second) continue;
    lookupRetryAt_.erase(due);
    // The entry goes on being polled meanwhile (it stays "No communication"), so an armed
    // switch-off request keeps counting its tries.
    StartLookup(*entry);
  }
}

void CMonitorController::OnLookupDone(const QHostInfo& info) {
  CUPSConfig* entry = nullptr;
  for (size_t i = cfg_.aUps.size(); i-- > 0;) {
    if (cfg_.aUps[i]->hLookup != 0 && cfg_.aUps[i]->hLookup == info.lookupId()) {
      entry = cfg_.aUps[i].get();
      break;
    }
  }
  if (entry == nullptr) return;
  entry->hLookup = 0;
  entry->bPoll = 1;
  entry->sIpAddress.clear();
  // The address may have been added to this computer since the last look.
  RefreshLocalAddresses();
  if (info.error() == QHostInfo::NoError) {
    for (const QHostAddress& a : info.addresses()) {
      if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        entry->sIpAddress = a.toString().toStdString();
        break;
      }
    }
  }
  if (entry->sIpAddress.empty()) {
    // Most often the name service is not up yet (a start at boot). What the entry was
    // stays as stored, so a local UPS keeps its scheduled tasks; the name is looked up
    // again until it resolves, and the entry is polled without an address meanwhile.
    lookupRetryAt_[entry->dwId] = clock_.NowMs() + kLookupRetryMs;
    return;
  }
  SetLocality(*entry);
  UpdateLocalUps(*this, false, false);
  // bLocal is stored.
  QueueSave();
}

void CMonitorController::SendRequest(CUPSConfig& entry, uint8_t type, const uint8_t* payload,
                                     size_t n) {
  const auto port = static_cast<uint16_t>(cfg_.options.nPort);
  if (signed_ && signed_->Send(socket_, entry, port, type, payload, n)) return;
  socket_.SendFrame(entry.sIpAddress, port, type, payload, n);
}

void CMonitorController::SendWithPermit(CUPSConfig& entry, uint8_t type, const uint8_t* payload,
                                        size_t n) {
  // Opened afresh for every request: the block found at start may have been refused (the
  // server had not made its folder yet) or the server may have been restarted since, and a
  // permit written into a stale view would never reach it.
  const uint8_t permit = kPermitValue;
  if (!shm_.Create(settings_.sharedMemoryName, kSharedMemorySize) ||
      !shm_.Write(&permit, 1, kPermitOffset)) {
    platform::JournalF(
        "TrvxC: cannot write the permit into the shared-memory block %s: %s; the "
        "server will not obey this switch-off request\n",
        SharedMemoryPath(settings_.sharedMemoryName).c_str(), shm_.Error().c_str());
  }
  SendRequest(entry, type, payload, n);
}

void CMonitorController::SendPoll(CUPSConfig& entry) {
  SendRequest(entry, entry.nRequest, nullptr, 0);
  if (entry.nPending < kMaxPendingPolls) entry.nPending += 1;
}

void CMonitorController::NoteGap(uint64_t nowMs) {
  const uint64_t limit = 2 * static_cast<uint64_t>(settings_.tick.count());
  if (lastPassMs_ == 0 || skip_ > 0 || nowMs <= lastPassMs_ || nowMs - lastPassMs_ <= limit) {
    return;
  }
  const uint64_t gap = nowMs - lastPassMs_;
  // Noticed once, whichever comes first after it: a pass or a reply.
  lastPassMs_ = nowMs;
  bool any = false;
  for (const auto& entry : cfg_.aUps) {
    // Still asking since an earlier gap (a machine starved pass after pass): what was asked
    // since then is fresh enough and stays awaited, or no answer would ever count.
    if (!entry->bPoll || entry->nAwaitFresh != kFreshNotAwaited) continue;
    // Whatever was asked before the gap tells of the world before it: its answers are not
    // taken, and the loss of communication is counted from the resumed pass.
    entry->nAwaitFresh = kFreshQuiet;
    entry->nPending = 0;
    entry->nNoReply = 0;
    any = true;
  }
  if (any) {
    platform::JournalF(
        "TrvxC: %llu ms went by between two passes; every UPS is asked again before "
        "any action is taken\n",
        static_cast<unsigned long long>(gap));
  }
}

void CMonitorController::KeepSpells() {
  if (spells_) spells_->Keep(cfg_.aUps, clock_.NowMs());
}

void CMonitorController::TakeServerCause(CUPSConfig& entry) {
  std::string cause;
  char note[kServerNoteSize] = {};
  if (entry.nLastStatus == STATE_NO_COMMUNICATION &&
      (shm_.IsOpen() || shm_.Create(settings_.sharedMemoryName, kSharedMemorySize)) &&
      shm_.Read(note, sizeof note - 1, kServerNoteOffset)) {
    for (const char* p = note; *p != '\0'; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      cause += c < 0x20 || c == 0x7F ? ' ' : *p;
    }
  }
  if (cause == entry.sNoCommCause) return;
  entry.sNoCommCause = cause;
  if (!cause.empty()) {
    platform::JournalF("TrvxC: %s: no communication with the UPS: the server says %s\n",
                       entry.sAddress.c_str(), cause.c_str());
  }
}

void CMonitorController::OnMonitorTimer() {
  if (exitDone_) return;
  const uint64_t now = clock_.NowMs();
  NoteGap(now);
  lastPassMs_ = now;
  // Lines that could not be written yet go in first, before this pass adds any.
  log_.WritePending();
  if (skip_ > 0) {
    --skip_;
    if (sessions_) sessions_->OnPassDone();
    return;
  }
  if (!firstPassDone_) {
    firstPassDone_ = true;
    // Past the start pause a tick may come a little early or late: the system may then wake
    // the client together with others.
    if (timer_.isActive()) {
      timer_.stop();
      timer_.setTimerType(Qt::CoarseTimer);
      timer_.start(settings_.tick);
    }
  }
  // Whatever this pass changed of a spell on battery is kept before anything else happens.
  const AtExit keep([this] { KeepSpells(); });
  platform::ReapChildren();
  // A refused shutdown is tried again; accepted, it ends the run here.
  ShutdownRetryTick(*this);
  if (exitDone_) return;
  RetryDueLookups();
  TakeBackgroundResults();
  view_.AlarmChanged(alarm_, true);
  mail_->CheckMailTimeout();
  for (size_t i = cfg_.aUps.size(); i-- > 0;) {
    // The shutdown sequence may have ended the run inside this pass.
    if (exitDone_ || i >= cfg_.aUps.size()) return;
    CUPSConfig& entry = *cfg_.aUps[i];
    const int index = static_cast<int>(i);
    if (signed_) signed_->Mark(entry);
    if (!entry.bPoll) {
      RunActions(*this, entry, index);
      continue;
    }
    if (entry.nAwaitFresh == kFreshQuiet) {
      // The first pass after a gap asks nothing: answers still on their way from before it
      // then find no request waiting and are dropped.
      entry.nAwaitFresh = kFreshAsking;
    } else {
      entry.nNoReply += 1;
      if (entry.nNoReply > kNoReplyLimit) {
        entry.ResetReadings();
        // Counted since the resumed pass, a loss is news of the world after the gap too.
        entry.nAwaitFresh = kFreshNotAwaited;
        if (signed_) signed_->NoteLoss(entry);
        const bool changed = OnStatusChange(*this, entry, STATE_NO_COMMUNICATION);
        RefreshUps(&entry, index, changed, false);
      }
      if (!entry.sIpAddress.empty()) SendPoll(entry);
    }
    if (entry.bLocal) TakeServerCause(entry);
    if (ControlRequestTick(*this, entry, index) && !entry.sIpAddress.empty()) {
      SendWithPermit(entry, entry.nControlReq, entry.aControlData.data(),
                     entry.aControlData.size());
    }
    if (exitDone_) return;
    if (SwitchOffRequestTick(*this, entry, index) && !entry.sIpAddress.empty()) {
      SendWithPermit(entry, entry.nSwitchOffReq, entry.aSwitchOffData.data(),
                     entry.aSwitchOffData.size());
    }
    // A shutdown, warning or mail that came due during a gap waits for the answer that says
    // whether the mains are still gone.
    if (entry.nAwaitFresh == kFreshNotAwaited) RunActions(*this, entry, index);
  }
  if (exitDone_) return;
  CheckTaskDue(*this);
  if (sessions_) sessions_->OnPassDone();
}

void CMonitorController::OnDatagram(const std::string& address, uint16_t port, const uint8_t* frame,
                                    size_t length) {
  if (port != cfg_.options.nPort || length < kFrameOverhead || exitDone_) return;
  NoteGap(clock_.NowMs());
  const AtExit keep([this] { KeepSpells(); });
  for (size_t i = cfg_.aUps.size(); i-- > 0;) {
    if (i >= cfg_.aUps.size()) return;
    CUPSConfig& entry = *cfg_.aUps[i];
    if (entry.sIpAddress != address) continue;
    const int index = static_cast<int>(i);
    if (signed_ && signed_->Keyed(entry)) {
      // A keyed entry hears only the envelopes that answer what it asked, and nothing plain.
      const std::optional<SignedEntries::Inner> inner = signed_->Take(entry, frame, length);
      if (inner && !DispatchReply(entry, index, inner->frame, inner->length)) return;
      continue;
    }
    if (!DispatchReply(entry, index, frame, length)) return;
  }
}

bool CMonitorController::DispatchReply(CUPSConfig& entry, int index, const uint8_t* frame,
                                       size_t length) {
  const uint8_t type = frame[0];
  // A pending byte of 0 means nothing is pending; it must never match type 0x80.
  if (entry.nRequest != 0 && type == static_cast<uint8_t>(entry.nRequest + MSG_REPLY)) {
    // One answer per request: a duplicate, or an answer to a request given up on, finds
    // none waiting.
    if (entry.nPending == 0) return true;
    const uint8_t request = entry.nRequest;
    const uint8_t before = entry.nLastStatus;
    if (!TakeReply(frame, length, entry, index)) return false;
    if (entry.nPending > 0) entry.nPending -= 1;
    if (request == MSG_GET_INFO || request == MSG_GET_IDENT) {
      // A status reply in TakeReply may have reset the readings in between.
      if (entry.nRequest == request) {
        entry.nRequest = static_cast<uint8_t>(request + 1);
        entry.nNoReply = 1;
        entry.nPending = 0;
        SendPoll(entry);
      }
    } else if (request == MSG_GET_STATUS) {
      entry.nNoReply = 0;
      // The datagrams carry no sequence number, so which request this answered is not
      // known. An answer that changed the state is the newest word there is: the requests
      // still waiting were sent before it was taken, and an answer to one of them, late
      // by the network, could only tell of the state before and turn it back.
      if (entry.nLastStatus != before) entry.nPending = 0;
    }
  } else if (entry.nControlReq != 0 &&
             type == static_cast<uint8_t>(entry.nControlReq + MSG_REPLY)) {
    if ((type & kMessageTypeMask) != MSG_CONTROL || length != kCommandReplyLength) return false;
    OnControlReply(*this, entry);
  } else if (entry.nSwitchOffReq != 0 &&
             type == static_cast<uint8_t>(entry.nSwitchOffReq + MSG_REPLY)) {
    if ((type & kMessageTypeMask) != MSG_SWITCH_OFF || length != kCommandReplyLength) return false;
    OnSwitchOffReply(*this, entry);
  }
  return true;
}

uint8_t CMonitorController::StatusFromReply(CUPSConfig& e) {
  // A status code no server sends keeps the state rather than guess.
  const uint8_t state =
      DeriveMonitorState(e.readings.nStatus, e.readings.nBatteryLow, e.readings.lSwitchOffCountdown,
                         e.bSwitchOffRequested != 0, e.nLastStatus);
  // The server has lost its UPS: what it still sends means nothing.
  if (state == STATE_NO_COMMUNICATION &&
      (e.readings.nStatus == -1 || e.readings.nBatteryLow == -1)) {
    e.ResetReadings();
  }
  return state;
}

bool CMonitorController::TakeReply(const uint8_t* frame, size_t length, CUPSConfig& entry,
                                   int index) {
  const uint8_t type = frame[0] & kMessageTypeMask;
  const uint8_t* payload = FramePayload(frame);
  if (type == MSG_GET_INFO && length == kInfoReplyLength) {
    entry.sLocation = ReplyText(payload, kLocationSize);
    entry.bCanAutoRestart = payload[32];
    entry.bCanSwitchOff = payload[33];
    view_.ListChanged();
    return true;
  }
  if (type == MSG_GET_IDENT && length == kIdentReplyLength) {
    UPSStatusRecord rec;
    ParseIdentPayload(payload, rec);
    const std::string unavailable = LoadStr(57443);
    entry.sManufacturer = rec.bHasManufacturer ? FieldText(rec.szManufacturer) : unavailable;
    entry.sModel = rec.bHasModel ? FieldText(rec.szModel) : unavailable;
    entry.sVersion = rec.bHasVersion ? FieldText(rec.szVersion) : unavailable;
    return true;
  }
  if (type == MSG_GET_STATUS && length == kStatusReplyLength) {
    entry.readings = ParseStatusReadings(payload);
    const uint8_t before = entry.nLastStatus;
    // After a gap the actions waited for this: what the world is like now.
    const bool awaited = entry.nAwaitFresh != kFreshNotAwaited;
    entry.nAwaitFresh = kFreshNotAwaited;
    const uint8_t state = StatusFromReply(entry);
    const bool changed = OnStatusChange(*this, entry, state);
    bool ratings = false;
    if (changed && entry.nLastStatus != STATE_NO_COMMUNICATION &&
        (before == STATE_NONE || before == STATE_NO_COMMUNICATION)) {
      ratings = LookupRatings(entry);
    }
    RefreshUps(&entry, index, changed, ratings);
    if (changed || awaited) RunActions(*this, entry, index);
    return true;
  }
  return false;
}

bool CMonitorController::LookupRatings(CUPSConfig& entry) {
  const std::string manufacturer = ToUpper1250(Trim(entry.sManufacturer));
  const std::string model = ToUpper1250(Trim(entry.sModel));
  const CUpsModel* row = nullptr;
  for (size_t i = cfg_.aModels.size(); i-- > 0;) {
    const CUpsModel& m = *cfg_.aModels[i];
    if (m.sManufacturer == manufacturer && m.sModel == model) {
      row = &m;
      break;
    }
  }
  bool changed = false;
  auto set = [&changed](int32_t& field, int32_t value) {
    if (field != value) {
      field = value;
      changed = true;
    }
  };
  set(entry.nRatedBattVolt, row ? row->nRatedBattVolt : 0);
  set(entry.nRatedCurrent, row ? row->nRatedCurrent : 0);
  set(entry.nRatedPower, row ? row->nRatedPower : 0);
  return changed;
}

void CMonitorController::RefreshUps(CUPSConfig* entry, int index, bool statusChanged,
                                    bool ratingsChanged) {
  if (entry != nullptr) {
    view_.EntryChanged(
        *entry, index,
        ratingsChanged ? MonitorView::EntryChange::kRatings : MonitorView::EntryChange::kReadings);
  }
  if (statusChanged) {
    auto bad = [](uint8_t s) { return s != STATE_NORMAL && s != STATE_NONE; };
    bool alarm = entry != nullptr && bad(entry->nLastStatus);
    if (!alarm) {
      alarm = std::any_of(cfg_.aUps.begin(), cfg_.aUps.end(),
                          [&bad](const auto& e) { return bad(e->nLastStatus); });
    }
    alarm_ = alarm;
    view_.AlarmChanged(alarm, false);
  }
}

bool CMonitorController::SaveConfig() {
  // Defaults never replace a file that could not be read.
  if (configUnreadable_) return false;
  if (holdSaves_) return true;
  bool saved = false;
  if (outsideUnloadable_) {
    // Root's own file stays until root mends it; what this run would have written waits
    // beside it.
    const std::string aside = file_.CfgPath() + ".new";
    saved = platform::WriteFileAtomic(aside, WriteConfigBytes(cfg_), 0600);
    std::fprintf(
        stderr, "TrvxC: %s is not the client's to replace (it does not load): %s %s\n",
        file_.CfgPath().c_str(),
        saved ? "the configuration is saved as" : "the configuration could not be saved as",
        aside.c_str());
  } else {
    saved = file_.SaveConfig(cfg_);
    if (saved) knownCfgBytes_ = WriteConfigBytes(cfg_);
  }
  if (sessions_) sessions_->OnConfigSaved();
  return saved;
}

void CMonitorController::WatchConfigFile() {
  std::string bytes;
  knownCfgBytes_ = platform::ReadFile(file_.CfgPath(), bytes) ? bytes : std::string();
  cfgWatch_ =
      std::make_unique<platform::FileWatch>(file_.CfgPath(), this, [this] { TakeOutsideChange(); });
  if (!cfgWatch_->Active()) {
    platform::JournalF("TrvxC: changes of %s made outside the client are not watched: %s\n",
                       file_.CfgPath().c_str(), std::strerror(errno));
  }
}

void CMonitorController::TakeOutsideChange() {
  if (exitDone_ || configUnreadable_) return;
  const std::string path = file_.CfgPath();
  std::string bytes;
  if (!platform::ReadFile(path, bytes)) {
    const int error = errno;
    if (error == ENOENT) {
      // Removed: the running configuration is all there is; it is written again, and said.
      platform::JournalF("TrvxC: %s was removed; the running configuration is saved again\n",
                         path.c_str());
      outsideUnloadable_ = false;
      refusedCfgBytes_.clear();
      SaveConfig();
      return;
    }
    RefuseOutsideChange(bytes, platform::FileErrorText(error != 0 ? error : EIO));
    return;
  }
  if (bytes == knownCfgBytes_) return;  // our own save, or nothing new
  // Only root (the client itself) can write the folder; a file of anyone else was not put
  // there by a person entitled to change the protection.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
    RefuseOutsideChange(bytes, "it does not belong to the client's user");
    return;
  }
  ClientConfig proposed;
  if (!ReadConfigBytes(bytes, proposed)) {
    RefuseOutsideChange(bytes, "it does not load");
    return;
  }
  proposed.options.UpgradeLegacyPassword();
  const ConfigChanges changes(cfg_, proposed);
  if (changes.Error() != ConfigChanges::Problem::kNone) {
    RefuseOutsideChange(bytes, changes.Reason());
    return;
  }
  const bool wasRefused = outsideUnloadable_;
  outsideUnloadable_ = false;
  refusedCfgBytes_.clear();
  knownCfgBytes_ = bytes;
  const bool password = proposed.options.sPassword != cfg_.options.sPassword;
  platform::JournalF("TrvxC: %s was changed outside the client: %zu change%s taken%s%s\n",
                     path.c_str(), changes.List().size(), changes.List().size() == 1 ? "" : "s",
                     password ? ", the options password too" : "",
                     wasRefused ? " (the file loads again: saves go to it again)" : "");
  // Root's change, applied the way a session of root's is, and saved once.
  HoldSaves(true);
  if (!changes.Empty()) ApplyConfigChanges(*this, changes, proposed);
  if (password) cfg_.options.sPassword = proposed.options.sPassword;
  HoldSaves(false);
  UpdateMenus();
  SaveConfig();
}

void CMonitorController::RefuseOutsideChange(const std::string& bytes, const std::string& why) {
  outsideUnloadable_ = true;
  if (!refusedCfgBytes_.empty() && bytes == refusedCfgBytes_) return;  // said once
  refusedCfgBytes_ = bytes.empty() ? std::string(1, '\0') : bytes;
  platform::JournalF(
      "TrvxC: %s was changed outside the client and is not taken: %s; it is left as it "
      "is, the running configuration stays, and saves go to %s.new until it loads\n",
      file_.CfgPath().c_str(), why.c_str(), file_.CfgPath().c_str());
}

void CMonitorController::ShowMessage(const std::string& text, MonitorView::Icon icon,
                                     uint32_t textId) {
  view_.MessageBox(text, icon);
  if (sessions_) sessions_->OnMessageBox(text, static_cast<session::Icon>(icon), textId);
}

void CMonitorController::WriteEvent(CUPSConfig& entry, int index, int state, int code,
                                    const std::optional<std::string>& param) {
  EventList* list = index == cfg_.options.nSelected ? view_.MonitoredEventList() : nullptr;
  log_.WriteEvent(entry, state, code, param, tee_->For(entry, list));
}

void CMonitorController::CreateWarning(CUPSConfig& entry, int /*index*/) {
  entry.pWarnWnd = view_.CreateWarning(entry, clock_);
}

void CMonitorController::SendMail(CUPSConfig& entry) { mail_->SendMail(entry); }

void CMonitorController::StartProgram(CUPSConfig& entry, int index, const std::string& program) {
  if (exitDone_) {
    // The exit sequence's own actions: the process ends right after, and a start still on
    // its way would never happen.
    ClientHost::StartProgram(entry, index, program);
    return;
  }
  // Starting waits for the program's file (a slow or hung network folder); the passes and
  // the sessions must not. The queue makes the starts in order beside them.
  starts_->Push(entry.dwId, program, [program] {
    int error = 0;
    return RunProgram(program, &error) ? 0 : (error != 0 ? error : EINVAL);
  });
}

void CMonitorController::OnProgramStarted(uint32_t id, const std::string& program, int error) {
  if (error == 0 || exitDone_) return;
  for (size_t i = 0; i < cfg_.aUps.size(); ++i) {
    if (cfg_.aUps[i]->dwId != id) continue;
    WriteEvent(*cfg_.aUps[i], static_cast<int>(i), STATE_NONE, LOG_RUN_ERROR,
               QuotedCommandLine(program));
    break;
  }
}

void CMonitorController::RefreshCountdown(CUPSConfig& entry, int index) {
  view_.EntryChanged(entry, index, MonitorView::EntryChange::kCountdown);
}

bool CMonitorController::ApplyDevices(const UpsDevicesEdit& edit) {
  const UpsDevicesEdit::Applied applied =
      edit.Apply(cfg_.aUps, cfg_.options.nSelected, [this](uint32_t id) { mail_->CancelMail(id); });
  // One rewrite of the events log for every entry removed.
  log_.ClearEntries(applied.removedIds);
  for (CUPSConfig* entry : applied.added) ResolveAddress(*entry);
  if (!applied.changed) return false;
  alarm_ = std::any_of(cfg_.aUps.begin(), cfg_.aUps.end(), [](const auto& e) {
    return e->nLastStatus != STATE_NORMAL && e->nLastStatus != STATE_NONE;
  });
  view_.AlarmChanged(alarm_, false);
  int32_t selected = applied.selected;
  // The monitored entry was removed (or there was none): the displays must let go of it
  // even when the list is empty now.
  const bool newlyChosen = selected < 0;
  if (selected < 0 && !cfg_.aUps.empty()) selected = 0;
  cfg_.options.nSelected = selected;
  view_.ListChanged();
  if (newlyChosen) SelectMonitored(selected);
  SaveConfig();
  UpdateLocalUps(*this, false);
  return true;
}

bool CMonitorController::ApplyOptions(const OptionsValues& values) {
  CTrvxConfig& o = cfg_.options;
  // The password first: when it cannot be stored nothing changes, so a lock is never put on
  // over a password other than the one the user chose.
  if (values.newPassword && !o.SetPassword(*values.newPassword)) return false;
  const bool hideBefore = o.bHideMonitoring != 0;
  o.nPort = values.nPort;
  o.bLocked = values.allowChanges ? 0 : 1;
  o.bHideMonitoring = values.hideMonitoring ? 1 : 0;
  UpdateMenus();
  SaveConfig();
  if (hideBefore != values.hideMonitoring) view_.SetMonitoringShown(!values.hideMonitoring);
  return true;
}

void CMonitorController::SetLanguage(uint32_t language) {
  cfg_.nLanguage = language;
  SaveConfig();
}

void CMonitorController::SelectMonitored(int32_t index) {
  const bool valid = index >= 0 && static_cast<size_t>(index) < cfg_.aUps.size();
  cfg_.options.nSelected = valid ? index : -1;
  view_.ShowMonitored(Monitored());
}

void CMonitorController::TasksChanged() {
  SaveConfig();
  ScheduleNextTask(*this);
}

void CMonitorController::UpdateMenus() {
  view_.UpdateMenus(cfg_.options.bLocked != 0, cfg_.options.bHideMonitoring != 0,
                    scheduler_.localUpsListed);
}

void CMonitorController::CloseMonitor() {
  if (exitDone_) return;
  // A change made a moment ago must be taken, or set the final save aside, and not be
  // written over by it.
  if (cfgWatch_) TakeOutsideChange();
  cfgWatch_.reset();
  exitDone_ = true;
  timer_.stop();
  for (size_t i = 0; i < cfg_.aUps.size(); ++i) {
    StartEvent(*this, *cfg_.aUps[i], EVENT_PROGRAM_SHUTDOWN);
    RunActions(*this, *cfg_.aUps[i], static_cast<int>(i));
  }
  snapshot_.reset();
  sessions_.reset();
  socket_.Close();
  mail_->StopMail();
  shm_.Close();
  // The last chance to keep what changed in this run (bLocal, the ratings): a failure is
  // worth a line in the journal.
  errno = 0;
  if (!configUnreadable_ && !SaveConfig()) {
    const int error = errno != 0 ? errno : EIO;
    platform::JournalF("TrvxC: the configuration could not be saved to %s: %s\n",
                       file_.CfgPath().c_str(), std::strerror(error));
  }
  configLock_.Release();
}

void CMonitorController::OnDestroy() {
  if (destroyed_ || !initStarted_) return;
  destroyed_ = true;
  CloseMonitor();
  cfg_.aModels.clear();
  cfg_.aUps.clear();  // each entry cancels its lookup and closes its warning window
  cfg_.aTasks.clear();
  cfg_.options.aLocalAddr.clear();
  ownNameNotifier_.reset();
  ownNameLookup_.reset();
  addressNotifier_.reset();
  addressWatch_.reset();
  starts_->Clear();
  lookups_.clear();
  view_.RemoveTrayIcon();
}

}  // namespace trvx
