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

#include "client/core/controller/attached_servers.h"
#include "client/core/controller/config_saving.h"
#include "client/core/controller/host_lookups.h"
#include "client/core/controller/life_cycle.h"
#include "client/core/controller/local_addresses.h"
#include "client/core/controller/monitor_settings.h"
#include "client/core/controller/program_starts.h"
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

class QHostInfo;

namespace trvx {

namespace platform {
class Clock;
class RegistryStore;
class SystemShutdown;
}  // namespace platform
class ServiceLink;
class ServiceStatusReporter;
class SessionServer;
class SignedEntries;

// The client's main window without its widgets: it owns the configuration for the life
// of the run, carries the monitor engine, the action executor's host, the shutdown
// sequence and the scheduler, and talks to the screen only through a MonitorView. The
// widget window wraps one of these; a headless run uses it alone. What waits on the
// outside world is a part of its own (controller/): the host-name lookups, this
// computer's addresses, the program starts, the saves and the attached servers.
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
  bool Ended() const { return result_.has_value(); }
  // The run ended because it could not work (client port taken, no timer, configuration
  // file unreadable): the process then exits with an error.
  bool Failed() const { return failure_ != StartFailure::kNone; }
  int Result() const { return result_.value_or(0); }
  LifeStage Stage() const { return life_.Stage(); }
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
  void HoldSaves(bool hold) { saving_.Hold(hold); }

  ClientConfig& Config() { return cfg_; }
  // The language in effect for this run (0 Polish, 1 English).
  int Language() const { return language_; }
  const CEventLog& EventLog() const { return log_; }
  CMailSender& MailSender() { return *mail_; }
  uint16_t BoundPort() const { return socket_.LocalPort(); }
  int SkipCounter() const { return skip_; }
  bool Alarm() const { return alarm_; }
  bool TimerActive() const { return timer_.isActive(); }
  bool ExitSequenceDone() const { return life_.Closed(); }
  // The monitored entry, or nullptr.
  CUPSConfig* Monitored();
  // The attached sessions, or nullptr when there is no session socket.
  SessionServer* Sessions() { return servers_.Sessions(); }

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
  void WriteEvent(CUPSConfig& entry, int index, int state, int code,
                  const std::optional<std::string>& param = std::nullopt) override;
  void CreateWarning(CUPSConfig& entry, int index) override;
  void WarningChanged(CUPSConfig& entry, WarningChange what) override;
  void SendMail(CUPSConfig& entry) override;
  void StartProgram(CUPSConfig& entry, int index, const std::string& program) override;
  void RefreshCountdown(CUPSConfig& entry, int index) override;
  std::string HostName() const override { return local_.HostName(); }
  platform::SystemShutdown& SystemShutdown() override { return shutdown_; }
  void CloseMonitor() override;
  void EndDialog(int code) override;
  void UpdateMenus() override;

  // --- DatagramOwner
  void OnFrame(const std::string& address, uint16_t port, const uint8_t* frame,
               size_t length) override {
    OnDatagram(address, port, frame, length);
  }

 private:
  // Hands one piece of news to the view and to the session server alike.
  template <class... Params, class... Args>
  void Tell(void (MonitorNews::*news)(Params...), Args&&... args);

  // Why a start failed; kept past the stage, for the process's exit status and because a
  // file that could not be read is never written.
  enum class StartFailure { kNone, kConfigUnreadable, kNoSocket, kNoTimer };

  void StartMonitoringFirstHalf();
  bool StartMonitoringSecondHalf();
  // After a refresh: entries whose known address has become one of ours turn local.
  void UpdateLocality();
  // `bLocal` from the address an entry resolved to. A stored local entry is never made
  // remote by a lookup: the answer may be late, partial or wrong for a while.
  void SetLocality(CUPSConfig& entry);
  // Applies a change root made to TrvxC.cfg outside the client.
  void TakeFileChange(const ConfigChanges& changes, ClientConfig& proposed, bool password);
  // Tells of a shutdown command in the registry store that cannot be read.
  void ReportStoreProblems();
  // Logs the program of a "run" action that could not be started.
  void OnProgramStarted(uint32_t id, const std::string& program);
  void TakeBackgroundResults();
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

  LifeCycle life_;
  StartFailure failure_ = StartFailure::kNone;
  // The code the run ends with, once EndDialog gave one (the loop is then told to stop).
  std::optional<int> result_;

  ClientConfig cfg_;
  ConfigFile file_;
  CEventLog log_;
  std::unique_ptr<CMailSender> mail_;
  CDatagramSocket socket_;
  CSharedMemory shm_;
  AttachedServers servers_;
  // The lock file shared with trvx-config, held from before the file is read until the
  // last save of the run.
  platform::FileLock configLock_;
  QTimer timer_;
  ConfigSaving saving_;
  QEventLoop loop_;

  std::unique_ptr<BatterySpellStore> spells_;
  // When the last pass ran (monotonic clock, ms); 0 before the timer started.
  uint64_t lastPassMs_ = 0;
  // The timer was let go coarse after the start pause: a setting of the timer, not a
  // stage (the run is kRunning from before the first tick).
  bool firstPassDone_ = false;

  LocalAddresses local_;
  ProgramStarts starts_;
  HostLookups lookups_;
  // The keys of signed entries and what they have asked.
  std::unique_ptr<SignedEntries> signed_;
  int skip_ = 0;
  // Whether some entry is in trouble, as the window's alarm and the tray show it: news the
  // passes give, not a stage of the run.
  bool alarm_ = false;
};

}  // namespace trvx
