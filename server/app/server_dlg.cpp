#include "server/app/server_dlg.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <QHostAddress>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkInterface>
#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "common/string_table.h"
#include "platform/boot_id.h"
#include "platform/journal.h"
#include "server/app/tray_state.h"
#include "server/link/serial_port.h"
#include "server/link/ups_line_driver.h"

namespace trvx {
namespace {

constexpr uint32_t kIdCaption = 57344;
constexpr uint32_t kIdAlreadyRunning = 57347;
constexpr uint32_t kIdTimerError = 57346;
constexpr uint32_t kIdChangesAfterRestart = 57348;

// Clients see a switch-off countdown as long as the drivers give the UPS.
constexpr int32_t kCountdownSeconds = 60;
constexpr uint64_t kPublishMaxAgeMs = 500;
// The timed switch-off: the signal on the 60th tick, released on the 69th.
constexpr int kTicksToSignal = 60;
constexpr int kTicksToRelease = 10;

}  // namespace

bool RemoveStaleTurnOffFlag(const std::string& dir) {
  const std::string flag = TurnOffFlagPath(dir);
  if (!platform::FileExists(flag)) return false;
  std::string record;
  const std::optional<std::string> id = platform::CurrentBootId();
  const std::optional<uint64_t> now = platform::SecondsSinceBoot();
  if (platform::ReadFile(TurnOffBootPath(dir), record) && id && now &&
      platform::BootRecordIsFresh(record, *id, *now, platform::kBootRecordMaxAge)) {
    return false;  // a shutdown asked for it minutes ago and may still be under way
  }
  // Left by a shutdown that was refused, or by an earlier start: a later ordinary poweroff
  // must not switch the UPS off on its word.
  platform::RemoveFile(flag);
  platform::RemoveFile(TurnOffBootPath(dir));
  platform::JournalF("TrvxS: removed the stale switch-off flag %s\n", flag.c_str());
  return true;
}

CServerDlg::CServerDlg(ServerView& view, uint32_t language, ServerOptions options, QObject* parent)
    : QObject(parent),
      view_(view),
      language_(language),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : platform::DefaultClock()) {
  connect(&timer_, &QTimer::timeout, this, &CServerDlg::Tick);
  commandWatch_.setInterval(10);
  connect(&commandWatch_, &QTimer::timeout, this, &CServerDlg::CheckCommand);
}

CServerDlg::~CServerDlg() { Shutdown(); }

void CServerDlg::ShowError(uint32_t textId) {
  view_.ShowMessage(LoadStr(textId), LoadStr(kIdCaption), MessageIcon::kError);
}

bool CServerDlg::Init() {
  platform::RegistryStore registry(options_.registryPath);
  // The folder may have changed since start-up; the files are relative to it.
  if (auto dir = RegistryServerPath(registry)) {
    if (chdir(dir->c_str()) != 0) {
      // Best effort, as at start-up: the files are then looked for where we are.
    }
  }

  config_ = LoadServerConfig(options_.configPath, registry, options_.configRetry);
  CopyLocation(config_.sLocation, location_);
  simulation_ = config_.nPort == kSimulationPort;

  // Only one process can hold the server port: this is also the single-instance rule. With
  // socket activation the service's socket unit holds it even while the service is
  // stopped, so a server started by hand then finds it taken just the same.
  bool bound = false;
  if (options_.passedSocket >= 0) {
    bound = socket_.Adopt(this, std::exchange(options_.passedSocket, -1));
    if (!bound) platform::JournalF("TrvxS: the socket the service manager passed is unusable\n");
  }
  for (int attempt = 0; attempt < std::max(1, options_.bindAttempts) && !bound; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(options_.bindPause);
    bound = socket_.Create(this, options_.serverPort, options_.bindAddress);
  }
  if (!bound) {
    ShowError(kIdAlreadyRunning);
    return false;
  }

  if (simulation_) {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    UPSStatusRecord& r = shared_.record;
    r.Reset();
    r.bCommOK = 1;
    r.bCanSwitchOff = 1;
    r.nBatteryLow = 0;
    r.nStatus = kStatusNormal;
    savedStatus_ = 0;
  } else {
    // The serial port map lives in the same store as everything else this server reads.
    LinkOptions link = options_.link;
    if (link.registryPath.empty()) link.registryPath = options_.registryPath;
    if (!link.opener && !options_.registryPath.empty()) {
      link.opener = [path = options_.registryPath](uint32_t port) {
        return OpenMappedSerialPort(port, path);
      };
    }
    poller_ = std::make_unique<CPollingThread>(link);
    if (!poller_->Start(shared_, this, static_cast<int32_t>(config_.nPort), config_.dwLanguage)) {
      // Without the thread every command is refused and clients get no answers, as with a
      // UPS that does not reply.
      poller_.reset();
    }
  }

  RemoveStaleTurnOffFlag(options_.link.flagDir.empty() ? TurnOffFlagDir() : options_.link.flagDir);

  // The permit byte is what keeps anybody but a local client from switching the UPS off; a
  // server without its block would refuse every request in silence, so it does not run on.
  // Its service restarts it.
  if (!sharedMemory_.Create(options_.sharedMemoryName, kSharedMemorySize)) {
    platform::JournalF(
        "TrvxS: cannot own the shared-memory block %s: %s; no switch-off request could "
        "be checked, so the server ends\n",
        SharedMemoryPath(options_.sharedMemoryName).c_str(), sharedMemory_.Error().c_str());
    Shutdown();
    return false;
  }
  sharedMemory_.Fill(0, 1, kPermitOffset);

  AddTray(kStateUnknown);
  if (simulation_) {
    UpdateTrayFromRecord();
    Publish();
  }

  signed_ = std::make_unique<SignedRequests>(registry, options_.registryPath, this);
  StartNutServer(registry);
  ListenForExit();
  initialised_ = true;

  if (options_.runTimer) {
    timer_.start(1000);
    if (!timer_.isActive()) {
      ShowError(kIdTimerError);
      Shutdown();
      return false;
    }
  }
  return true;
}

bool CServerDlg::ListenForExit() {
  if (options_.exitEndpoint.empty()) return false;
  exitServer_ = new QLocalServer(this);
  // Only our own user may ask us to end.
  exitServer_->setSocketOptions(QLocalServer::UserAccessOption);
  QString name = QString::fromStdString(options_.exitEndpoint);
  // We hold the server port, so no other server owns this endpoint: a leftover is stale.
  QLocalServer::removeServer(name);
  if (!exitServer_->listen(name)) {
    delete exitServer_;
    exitServer_ = nullptr;
    return false;
  }
  connect(exitServer_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = exitServer_ ? exitServer_->nextPendingConnection() : nullptr) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        if (peer->readAll().startsWith("exit")) {
          peer->disconnectFromServer();
          // Not from inside the socket's own signal: ending deletes the socket.
          QMetaObject::invokeMethod(this, &CServerDlg::End, Qt::QueuedConnection);
        }
      });
    }
  });
  return true;
}

void CServerDlg::StartNutServer(const platform::RegistryStore& registry) {
  NutServerOptions o = NutServerOptionsFrom(registry, options_.registryPath, options_.nutLimits);
  if (o.port == 0) return;  // off unless asked for
  nut_ = std::make_unique<CNutServer>([this] { return NutView(); }, o);
  // Without the listener the UPS server still does its job; the reason is on standard error.
  if (!nut_->Start()) nut_.reset();
}

NutUpsView CServerDlg::NutView() {
  if (!everPublished_ || clock_.NowMs() - lastPublishMs_ > kPublishMaxAgeMs) Publish();
  NutUpsView v;
  v.record = snapshot_;
  UPSStatusRecord unused;
  v.shutdownTimer = ParseStatusPayload(status_.data(), unused);
  v.switchingOff = v.shutdownTimer >= 0;
  return v;
}

void CServerDlg::End() {
  if (ended_) return;
  ended_ = true;
  view_.CloseSimulationDialog();
  Shutdown();
  emit Ended();
}

void CServerDlg::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  timer_.stop();
  commandWatch_.stop();
  command_.reset();
  if (poller_) {
    poller_->Stop();
    poller_.reset();
  }
  nut_.reset();
  socket_.Close();
  sharedMemory_.Close();
  if (exitServer_ != nullptr) {
    exitServer_->close();
    delete exitServer_;
    exitServer_ = nullptr;
  }
  if (initialised_) view_.RemoveTray();
}

// --- Tray ------------------------------------------------------------------------------

static std::string TipFor(uint32_t id) {
  std::string tip = LoadStr(id);
  if (tip.size() > kMaxTipLength) tip.resize(kMaxTipLength);
  return tip;
}

void CServerDlg::AddTray(uint8_t state) {
  TrayLook look = TrayLookFor(state, simulation_);
  trayState_ = state;
  trayAdded_ = view_.AddTray(look.icon, TipFor(look.tipId));
}

void CServerDlg::UpdateTray(uint8_t state, bool forced) {
  if (!trayAdded_) {
    AddTray(state);
    return;
  }
  if (state == trayState_ && !forced) return;
  TrayLook look = TrayLookFor(state, simulation_);
  if (!view_.ModifyTray(look.icon, TipFor(look.tipId))) {
    AddTray(state);
    return;
  }
  trayState_ = state;
}

void CServerDlg::UpdateTrayFromRecord() {
  UPSStatusRecord r = shared_.Snapshot();
  UpdateTray(DeriveSimulationState(r), false);
}

// --- Timer -----------------------------------------------------------------------------

void CServerDlg::Tick() {
  if (shutDown_) return;
  if (signed_) signed_->Report(clock_.NowMs());
  // A client on this computer hears nothing from a server without its UPS: the block tells
  // it why, when the line is held by another program.
  if (!simulation_) {
    std::string note = HeldLineNote().substr(0, kServerNoteSize - 1);
    if (note != serverNote_ && sharedMemory_.IsOpen()) {
      note.resize(kServerNoteSize, '\0');
      if (sharedMemory_.Write(note.data(), note.size(), kServerNoteOffset))
        serverNote_ = note.c_str();
    }
  }
  if (shared_.SwitchOffPending() && !sequenceRunning_) {
    sequenceRunning_ = true;
    ticksToSignal_ = kTicksToSignal;
    ticksToRelease_ = kTicksToRelease;
  }
  if (sequenceRunning_) {
    if (ticksToSignal_ != 0) {
      --ticksToSignal_;
      if (ticksToSignal_ == 0) {
        Submit(kCmdSwitchOff, kSwitchOffSignal);
        if (simulation_) {
          {
            std::lock_guard<std::mutex> lock(shared_.mutex);
            savedStatus_ = shared_.record.nStatus;
            shared_.record.nStatus = kStatusOff;
          }
          view_.SetSimulationControlsEnabled(false);
        }
      }
    }
    if (ticksToSignal_ == 0) {
      --ticksToRelease_;
      if (ticksToRelease_ == 0) {
        Submit(kCmdSwitchOff, kSwitchOffRelease);
        if (simulation_) {
          {
            std::lock_guard<std::mutex> lock(shared_.mutex);
            shared_.bSwitchOffPending = 0;
            shared_.record.nStatus = savedStatus_;
          }
          view_.SetSimulationControlsEnabled(true);
        }
        sequenceRunning_ = false;
      }
    }
  }
  if (simulation_) {
    UpdateTrayFromRecord();
    Publish();
  } else if (!sequenceRunning_ && !shared_.SwitchOffPending()) {
    // Nothing left to count: asleep until a switch-off is pending again.
    timer_.stop();
  }
}

void CServerDlg::OnSwitchOffPending() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!shutDown_ && options_.runTimer && !timer_.isActive()) timer_.start(1000);
      },
      Qt::QueuedConnection);
}

void CServerDlg::OnUpsState(uint8_t state) {
  // From the polling thread: hand over to ours. The call is dropped if we are gone.
  QMetaObject::invokeMethod(
      this,
      [this, state] {
        if (shutDown_) return;
        UpdateTray(state, false);
        Publish();
      },
      Qt::QueuedConnection);
}

// --- Protocol --------------------------------------------------------------------------

void CServerDlg::Publish() {
  uint64_t now = clock_.NowMs();
  lastPublishMs_ = now;
  everPublished_ = true;
  snapshot_ = shared_.Snapshot();

  int32_t countdown = -1;
  if (countdownLength_ >= 0) {
    int64_t elapsed = static_cast<int64_t>(now - countdownStartMs_) / 1000;
    int64_t remaining = static_cast<int64_t>(countdownLength_) - elapsed;
    if (remaining < 0) {
      if (shared_.SwitchOffPending()) {
        countdown = 0;
      } else {
        countdown = -1;
        countdownLength_ = -1;
      }
    } else {
      countdown = static_cast<int32_t>(remaining);
    }
  }
  status_ = BuildStatusPayload(snapshot_, countdown);
}

void CServerDlg::OnFrame(const std::string& address, uint16_t port, const uint8_t* frame,
                         size_t length) {
  OnFrameTo(address, port, std::string(), frame, length);
}

void CServerDlg::OnFrameTo(const std::string& address, uint16_t port,
                           const std::string& localAddress, const uint8_t* frame, size_t length) {
  DatagramSource source;
  source.port = port;
  source.hasLocal = !localAddress.empty();
  if (inet_pton(AF_INET, address.c_str(), &source.sender) != 1 ||
      (source.hasLocal && inet_pton(AF_INET, localAddress.c_str(), &source.local) != 1)) {
    ++framesSeen_;  // seen, but there is no one to answer
    return;
  }
  OnFrameFrom(source, frame, length);
}

void CServerDlg::OnFrameFrom(const DatagramSource& source, const uint8_t* frame, size_t length) {
  ++framesSeen_;
  if (source.port != options_.clientPort || !signed_) return;
  Requester from{source, std::nullopt};
  if (FrameType(frame) == MSG_SIGNED) {
    // Opened before anything else is looked at: an envelope that does not check costs no
    // publish and tells nothing of the UPS.
    std::optional<SignedRequests::Opened> opened = signed_->Open(frame, length);
    if (!opened) return;
    from.seal = opened->seal;
    HandleRequest(from, opened->inner, opened->length);
    return;
  }
  if ((FrameType(frame) & MSG_REPLY) != 0 || !signed_->TakePlain()) return;
  HandleRequest(from, frame, length);
}

void CServerDlg::HandleRequest(const Requester& from, const uint8_t* frame, size_t length) {
  if (shutDown_ || (FrameType(frame) & MSG_REPLY) != 0) return;
  if (!everPublished_ || clock_.NowMs() - lastPublishMs_ > kPublishMaxAgeMs) Publish();
  // Without communication to the UPS the server stays silent, so clients notice.
  if (snapshot_.bCommOK == 0) return;

  const uint8_t* payload = FramePayload(frame);
  switch (FrameType(frame) & kMessageTypeMask) {
    case MSG_GET_INFO:
      if (length == kRequestFrameLength) {
        InfoPayload p =
            BuildInfoPayload(location_, snapshot_.bCanAutoRestart, snapshot_.bCanSwitchOff);
        Reply(from, MSG_GET_INFO | MSG_REPLY, p.data(), p.size());
      }
      break;
    case MSG_GET_IDENT:
      if (length == kRequestFrameLength) {
        IdentPayload p = BuildIdentPayload(snapshot_);
        Reply(from, MSG_GET_IDENT | MSG_REPLY, p.data(), p.size());
      }
      break;
    case MSG_GET_STATUS:
      if (length == kRequestFrameLength) {
        Reply(from, MSG_GET_STATUS | MSG_REPLY, status_.data(), status_.size());
      }
      break;
    case MSG_CONTROL:
      if (length == kControlFrameLength) HandleControl(from, payload);
      break;
    case MSG_SWITCH_OFF:
      if (length == kSwitchOffFrameLength) HandleSwitchOff(from, payload);
      break;
    default:
      break;
  }
}

namespace {

// Switch-off requests are a local client's business: the permit byte proves that a process
// on this computer asked, but not that this datagram is the one it sent. A request from
// any other address must neither be obeyed nor spend the local client's permit. The kernel
// drops datagrams from outside that claim one of our own addresses as their source.
bool IsOwnAddress(const in_addr& address) {
  const QHostAddress sender(static_cast<quint32>(ntohl(address.s_addr)));
  if (sender.isLoopback()) return true;
  const QList<QHostAddress> own = QNetworkInterface::allAddresses();
  return std::any_of(own.begin(), own.end(),
                     [&](const QHostAddress& a) { return a.isEqual(sender); });
}

}  // namespace

bool CServerDlg::ConsumePermit() {
  // Read and clear as two locked steps; the byte is cleared whatever it held.
  uint8_t permit = 0;
  bool read = sharedMemory_.Read(&permit, 1, kPermitOffset);
  sharedMemory_.Fill(0, 1, kPermitOffset);
  return read && permit == kPermitValue;
}

uint32_t CServerDlg::Submit(uint8_t code, int32_t argument) {
  // Without a polling thread (simulation mode) the mailbox refuses every command.
  return poller_ ? poller_->Submit(code, argument) : 0;
}

void CServerDlg::Reply(const Requester& to, uint8_t type, const uint8_t* payload, size_t n) {
  const in_addr* from = to.hasLocal ? &to.local : nullptr;
  if (!to.seal) {
    socket_.SendFrame(to.sender, options_.clientPort, type, payload, n, from);
    return;
  }
  uint8_t sealed[kMaxPayload];
  const size_t length = SignedRequests::Seal(*to.seal, type, payload, n, sealed);
  if (length != 0) {
    socket_.SendFrame(to.sender, options_.clientPort, MSG_SIGNED | MSG_REPLY, sealed, length, from);
  }
}

void CServerDlg::StartCountdown() {
  countdownLength_ = kCountdownSeconds;
  countdownStartMs_ = clock_.NowMs();
}

void CServerDlg::HandleControl(const Requester& from, const uint8_t* payload) {
  if (!IsOwnAddress(from.sender) || !ConsumePermit()) return;
  ControlRequest req = ParseControlPayload(payload);
  uint8_t code;
  int32_t argument;
  if (req.bSwitchOff == 0) {
    code = req.bAutoRestart != 0 ? kCmdAutoRestartOn : kCmdAutoRestartOff;
    argument = -1;
  } else {
    code = req.bAutoRestart != 0 ? kCmdSwitchOffRestart : kCmdSwitchOff;
    argument = kSwitchOffFlagFile;
  }
  if (simulation_) {
    if (req.bAutoRestart == 0) CommandDone(from, MSG_CONTROL, req.bSwitchOff != 0);
    return;
  }
  PostCommand(from, MSG_CONTROL, code, argument, req.bSwitchOff != 0);
}

void CServerDlg::PostCommand(const Requester& from, uint8_t type, uint8_t code, int32_t argument,
                             bool countdown) {
  if (!poller_ || command_ || !poller_->Post(code, argument)) return;
  command_ = PendingCommand{from, type, countdown};
  commandWatch_.start();
}

void CServerDlg::CheckCommand() {
  std::optional<uint32_t> result = poller_ ? poller_->Result() : std::optional<uint32_t>(0);
  if (!result) return;
  commandWatch_.stop();
  const PendingCommand done = *command_;
  command_.reset();
  if (*result != 0) CommandDone(done.from, done.type, done.countdown);
}

void CServerDlg::CommandDone(const Requester& from, uint8_t type, bool countdown) {
  Reply(from, type | MSG_REPLY, nullptr, 0);
  if (countdown) {
    StartCountdown();
  } else {
    countdownLength_ = -1;
  }
  Publish();
}

void CServerDlg::HandleSwitchOff(const Requester& from, const uint8_t* payload) {
  if (!IsOwnAddress(from.sender) || !ConsumePermit()) return;
  SwitchOffRequest req = ParseSwitchOffPayload(payload);
  if (req.bMode == 2) {
    // The mailbox argument is signed: a longer delay is refused, never cut to another one.
    if (req.dwRestartDelay <= static_cast<uint32_t>(INT32_MAX)) {
      PostCommand(from, MSG_SWITCH_OFF, kCmdSwitchOffAndRestart,
                  static_cast<int32_t>(req.dwRestartDelay), true);
    }
  } else if (req.bMode == 1) {
    if (simulation_) {
      // The timer plays the switch-off the signal-line interface would give.
      if (req.bAfterShutdown == 0) shared_.SetSwitchOffPending(true);
      CommandDone(from, MSG_SWITCH_OFF, true);
    } else {
      PostCommand(from, MSG_SWITCH_OFF, kCmdSwitchOff,
                  req.bAfterShutdown != 0 ? kSwitchOffFlagFile : kSwitchOffByTimer, true);
    }
  }
}

// --- Dialog results --------------------------------------------------------------------

void CServerDlg::ApplyConfiguration(uint32_t port, const std::string& location, uint32_t language) {
  config_.nPort = port;
  config_.sLocation = location;
  config_.dwLanguage = language;
  SaveServerConfig(options_.configPath, config_, options_.configRetry);
  view_.ShowMessage(LoadStr(kIdChangesAfterRestart), LoadStr(kIdCaption), MessageIcon::kWarning);
}

CServerDlg::SimulationView CServerDlg::SimulationState() const {
  UPSStatusRecord r = shared_.Snapshot();
  SimulationView v;
  if (r.nStatus != kStatusOff) {
    v.mainsFailure = r.nStatus != 0;
  } else {
    v.mainsFailure = savedStatus_ != 0;
    v.controlsEnabled = false;
  }
  v.batteryLow = r.nBatteryLow != 0;
  v.noCommunication = r.bCommOK == 0;
  return v;
}

void CServerDlg::ApplySimulation(bool noCommunication, bool mainsFailure, bool batteryLow) {
  {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.record.bCommOK = noCommunication ? 0 : 1;
    shared_.record.nStatus = mainsFailure ? kStatusOnBattery : kStatusNormal;
    shared_.record.nBatteryLow = batteryLow ? 1 : 0;
  }
  UpdateTrayFromRecord();
  Publish();
}

}  // namespace trvx
