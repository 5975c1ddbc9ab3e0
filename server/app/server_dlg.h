#pragma once

#include <unistd.h>
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/datagram_frame.h"
#include "common/datagram_messages.h"
#include "common/datagram_socket.h"
#include "common/shared_memory.h"
#include "platform/clock.h"
#include "server/app/nut_server.h"
#include "server/app/server_config.h"
#include "server/app/server_view.h"
#include "server/app/signed_requests.h"
#include "server/link/polling_thread.h"
#include "server/link/ups_shared.h"

class QLocalServer;

namespace trvx {

// What a test or a second program on the same machine may change; the defaults are the
// product's values.
struct ServerOptions {
  uint16_t serverPort = kServerPort;
  // The only source port whose requests are answered, and where the replies go.
  uint16_t clientPort = kClientPort;
  QHostAddress bindAddress = QHostAddress(QHostAddress::AnyIPv4);
  int bindAttempts = 3;
  // A socket of serverPort the service manager passed (socket activation), taken over in
  // place of binding one; -1: none.
  int passedSocket = -1;
  std::chrono::milliseconds bindPause{400};
  std::string sharedMemoryName = DefaultSharedMemoryName();
  std::string configPath = kServerConfigFile;
  platform::RetryPolicy configRetry = platform::FileRetry();
  std::string registryPath;          // empty: the default registry store
  platform::Clock* clock = nullptr;  // empty: the system clock
  bool runTimer = true;              // tests drive Tick() themselves
  // Where the running server listens for "/exit"; empty: no listener.
  std::string exitEndpoint;
  LinkOptions link;
  // What one peer of the NUT protocol may cost; whether it is on is the store's business.
  NutLimits nutLimits;
};

// Removes TurnOff.flg and its record from `dir` unless they belong to a shutdown of the last
// minutes of this start; true when something was removed.
bool RemoveStaleTurnOffFlag(const std::string& dir);

// The server's main window without a window: configuration, datagram socket, polling
// thread or simulation, shared memory, tray and the one-second timer. Everything runs in
// the thread that owns the object; the polling thread only reports state changes to it
// through queued calls.
class CServerDlg : public QObject, public DatagramOwner, public UpsStateReceiver {
  Q_OBJECT

 public:
  CServerDlg(ServerView& view, uint32_t language, ServerOptions options = {},
             QObject* parent = nullptr);
  ~CServerDlg() override;

  // The main window's initialisation. False after a failure that ends the server (the
  // message has been shown); Ended() is not emitted then.
  bool Init();
  // Ends the server as the Stop command, "/exit" and SIGTERM do: closes the simulation
  // dialog as cancelled, shuts down and emits Ended() once.
  void End();
  bool IsEnded() const { return ended_; }

  // The one-second tick with the timed switch-off sequence.
  void Tick();
  // Refreshes the snapshot and the status payload.
  void Publish();

  // The tray: shown state, added on first use; a failed change adds it again.
  void AddTray(uint8_t state);
  void UpdateTray(uint8_t state, bool forced);
  // In simulation mode the tray follows the record by the simulation rule.
  void UpdateTrayFromRecord();

  // Configuration dialog result: stores and saves; the change counts after a restart.
  void ApplyConfiguration(uint32_t port, const std::string& location, uint32_t language);

  // Simulation dialog.
  struct SimulationView {
    bool mainsFailure = false;
    bool batteryLow = false;
    bool noCommunication = false;
    bool controlsEnabled = true;  // false during a simulated switch-off
  };
  SimulationView SimulationState() const;
  void ApplySimulation(bool noCommunication, bool mainsFailure, bool batteryLow);

  // DatagramOwner: one valid frame from the network. The reply leaves from the local
  // address the request was sent to; without one the system picks the source.
  void OnFrame(const std::string& address, uint16_t port, const uint8_t* frame,
               size_t length) override;
  void OnFrameTo(const std::string& address, uint16_t port, const std::string& localAddress,
                 const uint8_t* frame, size_t length) override;
  void OnFrameFrom(const DatagramSource& source, const uint8_t* frame, size_t length) override;
  // UpsStateReceiver: called from the polling thread; handled in this object's thread.
  void OnUpsState(uint8_t state) override;
  void OnSwitchOffPending() override;

  bool SimulationMode() const { return simulation_; }
  // The language in effect (0 Polish, 1 English), chosen at start-up.
  uint32_t Language() const { return language_; }
  const ServerConfig& Config() const { return config_; }
  uint8_t TrayState() const { return trayState_; }
  bool SwitchOffSequenceRunning() const { return sequenceRunning_; }
  uint16_t BoundPort() const { return socket_.LocalPort(); }
  CUPSShared& Shared() { return shared_; }
  // The status payload as last published (its countdown as clients see it).
  const StatusPayload& PublishedStatus() const { return status_; }
  // Valid frames received so far, answered or not.
  uint64_t FramesSeen() const { return framesSeen_; }
  // A control or switch-off request is with the polling thread; its reply has not left yet.
  bool CommandPending() const { return command_.has_value(); }
  // The NUT protocol front; null unless the store enables it and it listens.
  CNutServer* NutServer() { return nut_.get(); }
  // Signed requests: keys, require-keys and what was refused; null before Init.
  const SignedRequests* Signed() const { return signed_.get(); }

 signals:
  void Ended();

 private:
  // Who asked, at which of our addresses, and for a signed request how its reply is sealed.
  struct Requester : DatagramSource {
    std::optional<ReplySeal> seal;
  };
  void HandleRequest(const Requester& from, const uint8_t* frame, size_t length);
  void HandleControl(const Requester& from, const uint8_t* payload);
  void HandleSwitchOff(const Requester& from, const uint8_t* payload);
  bool ConsumePermit();
  uint32_t Submit(uint8_t code, int32_t argument);
  // A control or switch-off request goes to the polling thread without this thread waiting
  // for the UPS; its reply leaves when the thread has carried it out. One at a time: a
  // client's repeat of the same request meanwhile is dropped.
  void PostCommand(const Requester& from, uint8_t type, uint8_t code, int32_t argument,
                   bool countdown);
  void CheckCommand();
  // The reply and the countdown of a command that succeeded.
  void CommandDone(const Requester& from, uint8_t type, bool countdown);
  void Reply(const Requester& to, uint8_t type, const uint8_t* payload, size_t n);
  void StartCountdown();
  void Shutdown();
  void ShowError(uint32_t textId);
  bool ListenForExit();
  void StartNutServer(const platform::RegistryStore& registry);
  NutUpsView NutView();

  ServerView& view_;
  uint32_t language_;
  ServerOptions options_;
  platform::Clock& clock_;

  ServerConfig config_;
  bool simulation_ = false;
  char location_[kLocationSize] = {};

  CUPSShared shared_;
  std::unique_ptr<CPollingThread> poller_;
  CDatagramSocket socket_;
  CSharedMemory sharedMemory_;
  std::string serverNote_;  // what the block says of a lost line (kServerNoteOffset)
  QTimer timer_;
  struct PendingCommand {
    Requester from;
    uint8_t type = 0;
    bool countdown = false;  // a switch-off: the countdown starts; otherwise it ends
  };
  std::optional<PendingCommand> command_;
  QTimer commandWatch_;
  QLocalServer* exitServer_ = nullptr;
  std::unique_ptr<CNutServer> nut_;
  std::unique_ptr<SignedRequests> signed_;

  uint8_t trayState_ = 9;
  bool trayAdded_ = false;

  bool sequenceRunning_ = false;
  int ticksToSignal_ = 0;   // A: ticks until the switch-off signal
  int ticksToRelease_ = 0;  // B: ticks from the signal until it is released
  uint8_t savedStatus_ = 0;

  UPSStatusRecord snapshot_;
  StatusPayload status_{};
  bool everPublished_ = false;
  uint64_t lastPublishMs_ = 0;
  int32_t countdownLength_ = -1;
  uint64_t countdownStartMs_ = 0;

  uint64_t framesSeen_ = 0;
  bool initialised_ = false;
  bool shutDown_ = false;
  bool ended_ = false;
};

}  // namespace trvx
