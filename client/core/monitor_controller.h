#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include "client/core/monitor_view.h"
#include "client/core/options_edit.h"
#include "client/core/session_rights.h"
#include "client/core/ups_devices_edit.h"
#include "client/events/battery_spell_store.h"
#include "client/events/client_host.h"
#include "client/events/event_log.h"
#include "client/events/mail_sender.h"
#include "client/model/config_file.h"
#include "common/datagram_frame.h"
#include "common/datagram_socket.h"
#include "common/shared_memory.h"
#include "platform/file_lock.h"
#include "platform/host_info.h"
#include "platform/off_thread.h"
#include "platform/start_queue.h"

class QHostInfo;
class QSocketNotifier;

namespace trvx {

namespace platform {
class AddressWatch;
class Clock;
class FileWatch;
class RegistryStore;
class SystemShutdown;
}  // namespace platform
class ServiceLink;
class ServiceStatusReporter;
class SessionServer;
class SignedEntries;
class StatusSnapshotServer;

// Where and how the controller runs; production uses the defaults, tests pass a temporary
// folder, ephemeral ports and their own shared-memory name.
struct MonitorSettings {
  // Folder of "TrvxC.cfg", "TrvxC.dat" and "TrvxC.log".
  std::string folder = ".";
  // Make "sUpsClientPath" of the registry the current folder first.
  bool changeDirectory = true;
  uint16_t clientPort = kClientPort;
  // A socket of clientPort the service manager passed (socket activation), taken over in
  // place of binding one; -1: none.
  int passedSocket = -1;
  QHostAddress bindAddress = QHostAddress(QHostAddress::AnyIPv4);
  std::string sharedMemoryName = DefaultSharedMemoryName();
  std::chrono::milliseconds bindPause{400};
  // Period of the monitor timer; with `timer` false no timer runs and the caller drives
  // the passes (tests, benchmarks).
  std::chrono::milliseconds tick{1000};
  bool timer = true;
  // The addresses of this computer's network interfaces; unset: read from the system.
  std::optional<std::vector<std::string>> localAddresses;
  // The same, read afresh at every refresh (an address added while the client runs); it
  // takes the place of `localAddresses` when set.
  std::function<std::vector<std::string>()> localAddressSource;
  // Looks up this computer's host name (dotted IPv4 results); unset: the system resolver on
  // a thread of its own. Either way the result comes after the start, never holding it up.
  std::function<std::vector<std::string>(const std::string& name)> lookupHostName;
  // Starts the lookup of a UPS server's host name and returns its id; the result must
  // reach OnLookupDone under that id (QHostInfo::lookupId). Unset: the system resolver,
  // asynchronously.
  std::function<int(const std::string& name)> startLookup;
  // Every 127.x.x.x address is this computer. Tests that stand a "remote" server on
  // 127.0.0.2 turn it off.
  bool loopbackIsLocal = true;
  uint16_t mailPort = 25;
  // Where the read-only snapshot for trvx-status is served; empty: nowhere.
  std::string statusSocket;
  // Where windows and trvx-config attach to watch and change the running client; empty:
  // nowhere.
  std::string sessionSocket;
  // The group that may read the events log; unset: "tarvex" when that group exists.
  std::function<std::optional<gid_t>()> logGroup;
  // Who a session's peer is; unset: root, this process's user and group "tarvex" members.
  std::function<session::Role(PeerCredentials&)> classifyPeer;
  // How long the start-up waits for a trvx-config that is editing the file when no client
  // ran; after that the client protects the computer with what it reads.
  std::chrono::milliseconds configLockWait{30'000};
  // Where the entries' spells on battery are kept for a client started again; empty: beside
  // the status socket ("trvxc.spell" in the runtime folder), nowhere when there is none.
  std::string spellFile;
  // This start of the computer; unset: the kernel's boot id.
  std::function<std::optional<std::string>()> bootId;
};

// The client's main window without its widgets: it owns the configuration for the life
// of the run, carries the monitor engine, the action executor's host, the shutdown
// sequence and the scheduler, and talks to the screen only through a MonitorView. The
// widget window wraps one of these; a headless run uses it alone.
class CMonitorController : public QObject, public ClientHost, public DatagramOwner {
  Q_OBJECT

 public:
  CMonitorController(MonitorView& view, const platform::Clock& clock,
                     platform::SystemShutdown& shutdown, const platform::RegistryStore& registry,
                     MonitorSettings settings = {}, ServiceLink* link = nullptr,
                     ServiceStatusReporter* reporter = nullptr, int language = 0,
                     QObject* parent = nullptr);
  ~CMonitorController() override;

  // Runs the window: initialisation, the event loop until EndDialog, destruction.
  // Returns the code the run was ended with (1 OK, 2 cancel).
  int DoModal();
  // The initialisation in its fixed order; false when it ended the run (socket or timer).
  bool OnInitDialog();
  // Destruction: the exit sequence, then every list emptied.
  void OnDestroy();
  bool Ended() const { return ended_; }
  // The run ended because it could not work (client port taken, no timer, configuration
  // file unreadable): the process then exits with an error.
  bool Failed() const { return failed_; }
  int Result() const { return result_; }
  // The service stop message: ends the run as the Exit command does, without asking.
  void OnServiceStop() { EndDialog(kIdOk); }

  // --- monitor engine
  void OnMonitorTimer();
  void OnDatagram(const std::string& address, uint16_t port, const uint8_t* frame, size_t length);
  bool TakeReply(const uint8_t* frame, size_t length, CUPSConfig& entry, int index);
  bool LookupRatings(CUPSConfig& entry);
  void RefreshUps(CUPSConfig* entry, int index, bool statusChanged, bool ratingsChanged);
  void ResolveAddress(CUPSConfig& entry);
  void OnLookupDone(const QHostInfo& info);
  bool SaveConfig();
  // While held, SaveConfig only notes that a save is due: a session's change that touches
  // several parts is written once, by the SaveConfig after the hold ends.
  void HoldSaves(bool hold) { holdSaves_ = hold; }

  ClientConfig& Config() { return cfg_; }
  // The language in effect for this run (0 Polish, 1 English).
  int Language() const { return language_; }
  const CEventLog& EventLog() const { return log_; }
  CMailSender& MailSender() { return *mail_; }
  uint16_t BoundPort() const { return socket_.LocalPort(); }
  int SkipCounter() const { return skip_; }
  bool Alarm() const { return alarm_; }
  bool TimerActive() const { return timer_.isActive(); }
  bool ExitSequenceDone() const { return exitDone_; }
  // The monitored entry, or nullptr.
  CUPSConfig* Monitored();
  // The attached sessions, or nullptr when there is no session socket.
  SessionServer* Sessions() { return sessions_.get(); }

  // --- commands of the main window's dialogs; the controller keeps the alarm, the
  // schedule and the file in step, the window only shows the result.
  // "Apply" of the UPS devices dialog: removed devices lose their log lines and queued
  // mail, new ones are resolved. True when the list changed.
  bool ApplyDevices(const UpsDevicesEdit& edit);
  // "Apply" of the options dialog. False when the new password could not be stored: then
  // nothing changes (the old password, lock and other options stay).
  bool ApplyOptions(const OptionsValues& values);
  // The password gate in front of the options.
  bool CheckPassword(std::string_view typed) const { return cfg_.options.CheckPassword(typed); }
  // The language for the next start.
  void SetLanguage(uint32_t language);
  // The user chose another monitored UPS (-1: none).
  void SelectMonitored(int32_t index);
  // The scheduler dialog changed the task list.
  void TasksChanged();
  // The events and actions, readouts or panels settings of an entry changed.
  void EntrySettingsChanged() { SaveConfig(); }

  // --- ClientHost
  const platform::Clock& Clock() const override { return clock_; }
  UpsList& Entries() override { return cfg_.aUps; }
  TaskList& Tasks() override { return cfg_.aTasks; }
  SchedulerState& Scheduler() override { return scheduler_; }
  void WriteEvent(CUPSConfig& entry, int index, int state, int code,
                  const std::optional<std::string>& param = std::nullopt) override;
  void CreateWarning(CUPSConfig& entry, int index) override;
  void SendMail(CUPSConfig& entry) override;
  void StartProgram(CUPSConfig& entry, int index, const std::string& program) override;
  void RefreshCountdown(CUPSConfig& entry, int index) override;
  std::string HostName() const override { return hostName_; }
  platform::SystemShutdown& SystemShutdown() override { return shutdown_; }
  void CloseMonitor() override;
  void EndDialog(int code) override;
  bool& ShutdownStarted() override { return shutdownStarted_; }
  ShutdownRetry& PendingShutdown() override { return shutdownRetry_; }
  void UpdateMenus() override;

  // --- DatagramOwner
  void OnFrame(const std::string& address, uint16_t port, const uint8_t* frame,
               size_t length) override {
    OnDatagram(address, port, frame, length);
  }

 private:
  void StartMonitoringFirstHalf();
  bool StartMonitoringSecondHalf();
  void FindLocalAddresses();
  void OnOwnNameLookupDone();
  // Reads this computer's addresses again: the interfaces, the own name's addresses, loopback.
  void RefreshLocalAddresses();
  // After a refresh: entries whose known address has become one of ours turn local.
  void UpdateLocality();
  // `bLocal` from the address an entry resolved to. A stored local entry is never made
  // remote by a lookup: the answer may be late, partial or wrong for a while.
  void SetLocality(CUPSConfig& entry);
  void QueueSave();
  // Follows TrvxC.cfg for changes made outside the client (root replacing or editing it).
  void WatchConfigFile();
  // A file that loads is taken as a session of root's image would be; one that does not is
  // left alone, said once, and the saves go beside it until it loads.
  void TakeOutsideChange();
  void RefuseOutsideChange(const std::string& bytes, const std::string& why);
  // Tells of a shutdown command in the registry store that cannot be read.
  void ReportStoreProblems();
  // Logs the program of a "run" action that could not be started.
  void OnProgramStarted(uint32_t id, const std::string& program, int error);
  void StartLookup(CUPSConfig& entry);
  void FinishLookup(int id);
  void TakeBackgroundResults();
  void RetryDueLookups();
  bool IsLocalAddress(const std::string& address) const;
  void SendRequest(CUPSConfig& entry, uint8_t type, const uint8_t* payload, size_t n);
  void SendWithPermit(CUPSConfig& entry, uint8_t type, const uint8_t* payload, size_t n);
  // A local server without its UPS answers nothing: what it left in the shared block says
  // why, in the journal once per cause and in the snapshot.
  void TakeServerCause(CUPSConfig& entry);
  uint8_t StatusFromReply(CUPSConfig& entry);
  // The cyclic request of the entry, counted as awaiting its answer.
  void SendPoll(CUPSConfig& entry);
  // One reply for one entry; false when it ends the handling of the datagram.
  bool DispatchReply(CUPSConfig& entry, int index, const uint8_t* frame, size_t length);
  // More than two ticks since the last pass (a pause, a starved machine, a step of the
  // clock): the entries' states are old news, and each waits for a fresh answer.
  void NoteGap(uint64_t nowMs);
  void KeepSpells();
  // `textId`: the string id `text` was loaded from, for the sessions (0: none).
  void ShowMessage(const std::string& text, MonitorView::Icon icon, uint32_t textId = 0);

  MonitorView& view_;
  const platform::Clock& clock_;
  platform::SystemShutdown& shutdown_;
  const platform::RegistryStore& registry_;
  MonitorSettings settings_;
  ServiceLink* link_;
  ServiceStatusReporter* reporter_;
  int language_;

  ClientConfig cfg_;
  ConfigFile file_;
  CEventLog log_;
  std::unique_ptr<CMailSender> mail_;
  CDatagramSocket socket_;
  CSharedMemory shm_;
  std::unique_ptr<StatusSnapshotServer> snapshot_;
  std::unique_ptr<SessionServer> sessions_;
  class LogTee;
  std::unique_ptr<LogTee> tee_;
  // The lock file shared with trvx-config, held from before the file is read until the
  // last save of the run.
  platform::FileLock configLock_;
  QTimer timer_;
  bool holdSaves_ = false;
  QEventLoop loop_;

  std::unique_ptr<BatterySpellStore> spells_;
  // When the last pass ran (monotonic clock, ms); 0 before the timer started.
  uint64_t lastPassMs_ = 0;
  bool firstPassDone_ = false;

  SchedulerState scheduler_;
  ShutdownRetry shutdownRetry_;
  // Entries (by dwId) whose host name did not resolve: when their lookup is tried again
  // (monotonic clock, ms).
  std::map<uint32_t, uint64_t> lookupRetryAt_;
  std::string hostName_;
  // The addresses this computer's own name resolves to, once its lookup has ended.
  std::vector<std::string> ownNameAddresses_;
  std::unique_ptr<platform::OffThread<platform::HostLookupResult>> ownNameLookup_;
  std::unique_ptr<QSocketNotifier> ownNameNotifier_;
  std::unique_ptr<platform::AddressWatch> addressWatch_;
  std::unique_ptr<QSocketNotifier> addressNotifier_;
  std::unique_ptr<platform::FileWatch> cfgWatch_;
  // The keys of signed entries and what they have asked.
  std::unique_ptr<SignedEntries> signed_;
  // What TrvxC.cfg holds as far as this run knows (read at start, or saved last).
  std::string knownCfgBytes_;
  // The outside file that did not load, as it was said (said once).
  std::string refusedCfgBytes_;
  bool outsideUnloadable_ = false;
  // Programs of "run" actions being started, tagged with their entry's dwId.
  std::unique_ptr<platform::StartQueue> starts_;
  // The entries' name lookups under way, by the id kept in `hLookup`.
  struct PendingLookup {
    std::unique_ptr<platform::OffThread<platform::HostLookupResult>> job;
    std::unique_ptr<QSocketNotifier> notifier;
  };
  std::map<int, PendingLookup> lookups_;
  int nextLookupId_ = 0;
  int skip_ = 0;
  bool alarm_ = false;
  bool exitDone_ = false;
  bool shutdownStarted_ = false;
  bool ended_ = false;
  bool initStarted_ = false;
  bool saveQueued_ = false;
  bool destroyed_ = false;
  bool failed_ = false;
  bool configUnreadable_ = false;
  int result_ = 0;
};

}  // namespace trvx
