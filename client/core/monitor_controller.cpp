#include "client/core/monitor_controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QHostInfo>
#include <algorithm>
#include <cerrno>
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
#include "common/single_line.h"
#include "common/string_table.h"
#include "common/ups_status_record.h"
#include "platform/boot_id.h"
#include "platform/clock.h"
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

template <class... Params, class... Args>
void CMonitorController::Tell(void (MonitorNews::*news)(Params...), Args&&... args) {
  (view_.*news)(args...);
  if (SessionServer* sessions = servers_.Sessions()) (sessions->*news)(args...);
}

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
      log_(settings_.folder),
      saving_(this, file_, cfg_,
              {.writable = [this] { return failure_ != StartFailure::kConfigUnreadable; },
               .live = [this] { return !life_.Closed(); },
               .saved =
                   [this] {
                     if (Sessions()) Sessions()->OnConfigSaved();
                   },
               .apply = [this](const ConfigChanges& changes, ClientConfig& proposed,
                               bool password) { TakeFileChange(changes, proposed, password); }}),
      local_(
          this, settings_, cfg_.options.aLocalAddr, [this] { return !life_.Closed(); },
          [this] { UpdateLocality(); }),
      starts_(this, clock_,
              [this](uint32_t id, const std::string& program) { OnProgramStarted(id, program); }),
      lookups_(this, clock_, settings_.startLookup,
               [this](const QHostInfo& info) { OnLookupDone(info); }) {
  log_.SetClock(&clock_);
  log_.SetNotice([this](const std::string& text) {
    ShowMessage(text, MonitorView::Icon::kStop, CEventLog::kIncorrectEntriesId);
  });
  // The log itself has said it on standard error; the people watching hear it too.
  log_.SetWaitingNotice([this](const std::string& text) {
    if (Sessions()) Sessions()->OnMessageBox(text, session::Icon::kStop, CEventLog::kLinesWaitId);
  });
  mail_ = std::make_unique<CMailSender>(cfg_.aUps, log_, clock_, settings_.mailPort, this);
  mail_->SetEventListProvider([this](const CUPSConfig& entry) -> EventList* {
    CUPSConfig* shown = Monitored();
    return servers_.LogListFor(entry, shown == &entry ? view_.MonitoredEventList() : nullptr);
  });
  timer_.setTimerType(Qt::CoarseTimer);
  connect(&timer_, &QTimer::timeout, this, &CMonitorController::OnMonitorTimer);
}

CMonitorController::~CMonitorController() {
  if (link_ != nullptr) link_->WindowEnded();
  OnDestroy();
}

int CMonitorController::DoModal() {
  result_.reset();
  OnInitDialog();
  if (!Ended()) loop_.exec();
  OnDestroy();
  return Result();
}

void CMonitorController::EndDialog(int code) {
  const bool first = !Ended();
  result_ = code;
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
  if (!life_.MoveTo(LifeStage::kStarting)) return false;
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
    failure_ = StartFailure::kConfigUnreadable;
    platform::JournalF("TrvxC: cannot read %s: %s; the file is left as it is\n",
                       file_.CfgPath().c_str(), readError.c_str());
    const std::string text = LoadStr(57348);
    view_.MessageBox(text.substr(0, text.find('\n')), MonitorView::Icon::kStop);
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

  saving_.Watch();
  signed_ = std::make_unique<SignedEntries>(ClientKeysPathIn(settings_.folder), this, [this] {
    signed_->MarkEntries(cfg_.aUps);
    Tell(&MonitorNews::ListChanged);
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

  local_.Start();
  for (auto& entry : cfg_.aUps) ResolveAddress(*entry);
  // Whatever the start found, the tasks stay: the lookups may not have ended yet.
  UpdateLocalUps(*this, true, false);
}

void CMonitorController::SetLocality(CUPSConfig& entry) {
  if (local_.IsLocal(entry.sIpAddress)) {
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
    if (local_.IsLocal(entry->sIpAddress)) {
      entry->bLocal = 1;
      changed = true;
    }
  }
  if (!changed) return;
  UpdateLocalUps(*this, false, false);
  saving_.Queue();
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
    failure_ = StartFailure::kNoSocket;
    EndDialog(kIdCancel);
    return false;
  }
  // Without the block no switch-off request is obeyed; the server would not say why
  // either, so the requests simply go unanswered and the shutdown follows anyway.
  shm_.Create(settings_.sharedMemoryName, kSharedMemorySize);
  servers_.Listen(settings_, *this, [this] { return SnapshotJson(cfg_); });
  ReportStoreProblems();
  skip_ = kStartSkipTicks;
  alarm_ = false;
  Tell(&MonitorNews::AlarmChanged, false, true);
  lastPassMs_ = clock_.NowMs();
  if (settings_.timer) {
    // The start pause is counted in whole ticks: a coarse timer may come up to 5 % early
    // every time, and eight of them would let the first poll out well before the ninth
    // second.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.start(settings_.tick);
    if (!timer_.isActive()) {
      view_.MessageBox(LoadStr(57350), MonitorView::Icon::kStop);
      failure_ = StartFailure::kNoTimer;
      EndDialog(kIdCancel);
      return false;
    }
  }
  life_.MoveTo(LifeStage::kRunning);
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
    if (Sessions()) Sessions()->AddStandingNotice(text, kUnreadableShutdownCommandId, values);
  }
}

void CMonitorController::ResolveAddress(CUPSConfig& entry) {
  lookups_.ForgetRetry(entry);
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
  lookups_.Start(entry);
  entry.bPoll = 0;
}

void CMonitorController::TakeBackgroundResults() {
  // Their notices wake the loop as soon as they are done; this pass only catches one whose
  // notice could not be set up (no descriptor left).
  local_.TakeOwnNameAnswer();
  starts_.Poll();
  lookups_.TakeAnswers();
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
  local_.Refresh();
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
    lookups_.RetryLater(*entry);
    return;
  }
  SetLocality(*entry);
  UpdateLocalUps(*this, false, false);
  // bLocal is stored.
  saving_.Queue();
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
  if (life_.Closed()) return;
  const uint64_t now = clock_.NowMs();
  NoteGap(now);
  lastPassMs_ = now;
  // Lines that could not be written yet go in first, before this pass adds any.
  log_.WritePending();
  if (skip_ > 0) {
    --skip_;
    if (Sessions()) Sessions()->OnPassDone();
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
  if (life_.Closed()) return;
  lookups_.RetryDue(cfg_.aUps);
  TakeBackgroundResults();
  Tell(&MonitorNews::AlarmChanged, alarm_, true);
  mail_->CheckMailTimeout();
  for (size_t i = cfg_.aUps.size(); i-- > 0;) {
    // The shutdown sequence may have ended the run inside this pass.
    if (life_.Closed() || i >= cfg_.aUps.size()) return;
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
    if (life_.Closed()) return;
    if (SwitchOffRequestTick(*this, entry, index) && !entry.sIpAddress.empty()) {
      SendWithPermit(entry, entry.nSwitchOffReq, entry.aSwitchOffData.data(),
                     entry.aSwitchOffData.size());
    }
    // A shutdown, warning or mail that came due during a gap waits for the answer that says
    // whether the mains are still gone.
    if (entry.nAwaitFresh == kFreshNotAwaited) RunActions(*this, entry, index);
  }
  if (life_.Closed()) return;
  CheckTaskDue(*this);
  if (Sessions()) Sessions()->OnPassDone();
}

void CMonitorController::OnDatagram(const std::string& address, uint16_t port, const uint8_t* frame,
                                    size_t length) {
  if (port != cfg_.options.nPort || length < kFrameOverhead || life_.Closed()) return;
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
      if (entry.nLastStatus != before) {
        entry.nPending = 0;
        if (Sessions()) Sessions()->OnStateChanged();
      }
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
    Tell(&MonitorNews::ListChanged);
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
    Tell(&MonitorNews::EntryChanged, *entry, index,
         ratingsChanged ? MonitorNews::EntryChange::kRatings : MonitorNews::EntryChange::kReadings);
  }
  if (statusChanged) {
    auto bad = [](uint8_t s) { return s != STATE_NORMAL && s != STATE_NONE; };
    bool alarm = entry != nullptr && bad(entry->nLastStatus);
    if (!alarm) {
      alarm = std::any_of(cfg_.aUps.begin(), cfg_.aUps.end(),
                          [&bad](const auto& e) { return bad(e->nLastStatus); });
    }
    alarm_ = alarm;
    Tell(&MonitorNews::AlarmChanged, alarm, false);
  }
}

bool CMonitorController::SaveConfig() { return saving_.Save(); }

void CMonitorController::TakeFileChange(const ConfigChanges& changes, ClientConfig& proposed,
                                        bool password) {
  if (!changes.Empty()) ApplyConfigChanges(*this, changes, proposed);
  if (password) cfg_.options.sPassword = proposed.options.sPassword;
  UpdateMenus();
}

void CMonitorController::ShowMessage(const std::string& text, MonitorView::Icon icon,
                                     uint32_t textId) {
  view_.MessageBox(text, icon);
  if (Sessions()) Sessions()->OnMessageBox(text, static_cast<session::Icon>(icon), textId);
}

void CMonitorController::WriteEvent(CUPSConfig& entry, int index, int state, int code,
                                    const std::optional<std::string>& param) {
  EventList* list = index == cfg_.options.nSelected ? view_.MonitoredEventList() : nullptr;
  log_.WriteEvent(entry, state, code, param, servers_.LogListFor(entry, list));
}

void CMonitorController::CreateWarning(CUPSConfig& entry, int /*index*/) {
  entry.pWarnWnd = view_.CreateWarning(entry, clock_);
  if (entry.pWarnWnd != nullptr) Tell(&MonitorNews::WarningChanged, entry, WarningChange::kOpened);
}

void CMonitorController::WarningChanged(CUPSConfig& entry, WarningChange what) {
  Tell(&MonitorNews::WarningChanged, entry, what);
}

void CMonitorController::SendMail(CUPSConfig& entry) { mail_->SendMail(entry); }

void CMonitorController::StartProgram(CUPSConfig& entry, int index, const std::string& program) {
  if (life_.Closed()) {
    // The exit sequence's own actions: the process ends right after, and a start still on
    // its way would never happen.
    ClientHost::StartProgram(entry, index, program);
    return;
  }
  // Starting waits for the program's file (a slow or hung network folder); the passes and
  // the sessions must not. The queue makes the starts in order beside them.
  starts_.Start(entry.dwId, program);
}

void CMonitorController::OnProgramStarted(uint32_t id, const std::string& program) {
  if (life_.Closed()) return;
  for (size_t i = 0; i < cfg_.aUps.size(); ++i) {
    if (cfg_.aUps[i]->dwId != id) continue;
    WriteEvent(*cfg_.aUps[i], static_cast<int>(i), STATE_NONE, LOG_RUN_ERROR,
               QuotedCommandLine(program));
    break;
  }
}

void CMonitorController::RefreshCountdown(CUPSConfig& entry, int index) {
  Tell(&MonitorNews::EntryChanged, entry, index, MonitorNews::EntryChange::kCountdown);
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
  Tell(&MonitorNews::AlarmChanged, alarm_, false);
  int32_t selected = applied.selected;
  // The monitored entry was removed (or there was none): the displays must let go of it
  // even when the list is empty now.
  const bool newlyChosen = selected < 0;
  if (selected < 0 && !cfg_.aUps.empty()) selected = 0;
  cfg_.options.nSelected = selected;
  Tell(&MonitorNews::ListChanged);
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
                    Scheduler().localUpsListed);
}

void CMonitorController::CloseMonitor() {
  if (!LifeCycle::Allowed(life_.Stage(), LifeStage::kClosed)) return;
  // A change made a moment ago must be taken, or set the final save aside, and not be
  // written over by it.
  saving_.StopWatching();
  life_.MoveTo(LifeStage::kClosed);
  timer_.stop();
  for (size_t i = 0; i < cfg_.aUps.size(); ++i) {
    StartEvent(*this, *cfg_.aUps[i], EVENT_PROGRAM_SHUTDOWN);
    RunActions(*this, *cfg_.aUps[i], static_cast<int>(i));
  }
  servers_.Close();
  socket_.Close();
  mail_->StopMail();
  shm_.Close();
  // The last chance to keep what changed in this run (bLocal, the ratings): a failure is
  // worth a line in the journal.
  errno = 0;
  if (failure_ != StartFailure::kConfigUnreadable && !SaveConfig()) {
    const int error = errno != 0 ? errno : EIO;
    platform::JournalF("TrvxC: the configuration could not be saved to %s: %s\n",
                       file_.CfgPath().c_str(), std::strerror(error));
  }
  configLock_.Release();
}

void CMonitorController::OnDestroy() {
  const LifeStage stage = life_.Stage();
  if (stage == LifeStage::kNew || stage == LifeStage::kDestroyed) return;
  CloseMonitor();
  life_.MoveTo(LifeStage::kDestroyed);
  cfg_.aModels.clear();
  cfg_.aUps.clear();  // each entry cancels its lookup and closes its warning window
  cfg_.aTasks.clear();
  cfg_.options.aLocalAddr.clear();
  local_.Stop();
  starts_.Clear();
  lookups_.Clear();
  view_.RemoveTrayIcon();
}

}  // namespace trvx
