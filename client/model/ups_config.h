#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "client/model/ups_event_cfg.h"
#include "common/readings.h"

namespace trvx {

class ArchiveReader;
class ArchiveWriter;

// The open warning window of an entry as the core sees it; the widget implements it.
class WarnWindow {
 public:
  virtual ~WarnWindow() = default;
  // Rebuilds the message and raises the window.
  virtual void ShowWarning() = 0;
  // Closes the window; it clears the entry's `pWarnWnd` and frees itself.
  virtual void DestroyWindow() = 0;
};

// Monitor states (`nLastStatus`).
enum MonitorState : uint8_t {
  STATE_NORMAL = 0,
  STATE_ON_BATTERY = 1,
  STATE_BATTERY_LOW = 2,
  STATE_REDUCING = 3,
  STATE_BOOSTING = 4,
  STATE_OFF = 5,
  STATE_SWITCHING_OFF = 6,
  STATE_ON_BYPASS = 7,
  STATE_NO_COMMUNICATION = 8,
  STATE_NONE = 9,
};

// Cyclic requests of an entry that may wait for their answers at once.
inline constexpr uint8_t kMaxPendingPolls = 3;
// CUPSConfig::nAwaitFresh.
inline constexpr uint8_t kFreshNotAwaited = 0;
inline constexpr uint8_t kFreshQuiet = 1;
inline constexpr uint8_t kFreshAsking = 2;

// One monitored UPS device: its stored settings and its run-time state. The entry owns
// its event records by value; destroying it cancels its pending name lookup and closes
// its warning window. Not copyable (it owns both of those).
class CUPSConfig {
 public:
  static constexpr const char* kClassName = "CUPSConfig";
  static constexpr uint16_t kSchema = 1;

  // Every field at its start value; readout, panel and event settings from the defaults.
  // Needs the string table of the language in effect (warning texts).
  CUPSConfig();
  ~CUPSConfig();
  CUPSConfig(const CUPSConfig&) = delete;
  CUPSConfig& operator=(const CUPSConfig&) = delete;

  // Writes the default-action table into `aEvents`; fields the table does not name keep
  // their values.
  void SetDefaultActions();
  // Forgets everything received from the server (communication loss); the shutdown
  // countdown, the server's switch-off countdown and `bSwitchOffRequested` stay.
  void ResetReadings();
  // Copies the 11 event records with CUPSEventCfg::CopyFrom.
  void CopyActions(const CUPSConfig& from);
  // Cancels a pending name lookup (no-op when none).
  void CancelLookup();

  // Stored fields only; the object tag is written by the list around it.
  void Serialize(ArchiveWriter& ar) const;
  bool Serialize(ArchiveReader& ar);

  // --- stored
  std::string sAddress;   // as typed: dotted IPv4, DNS name or "localhost"
  std::string sLocation;  // location last reported by the server
  uint32_t dwId = 0;      // unique in the list, >= 1
  std::array<uint8_t, 4> aReadout{1, 0, 2, 3};
  std::array<uint8_t, 3> aPanel{0, 1, 3};
  std::array<CUPSEventCfg, kEventCount> aEvents;

  // --- name lookup (run-time)
  std::string szLookupHost;  // at most 256 characters
  int hLookup = 0;           // QHostInfo lookup id, 0 when none
  std::string sIpAddress;    // dotted address requests go to; empty until known
  uint8_t bPoll = 0;
  uint8_t bLocal = 0;  // stored

  // --- polling (run-time)
  uint8_t nRequest = 1;  // MSG_GET_INFO, MSG_GET_IDENT, then MSG_GET_STATUS
  uint32_t nNoReply = 0;
  // Requests of type nRequest sent and not answered yet (at most kMaxPendingPolls): each
  // takes one reply, so a duplicate or a reply nobody asked for is dropped.
  uint8_t nPending = 0;
  // After a gap between passes (a pause, a starved machine) the state is old news: the
  // entry's actions wait for a fresh status answer or a communication loss counted anew.
  // kFreshQuiet: the first pass after the gap sends nothing, so answers still on their way
  // from before the gap meet no request; kFreshAsking: requests go out again.
  uint8_t nAwaitFresh = 0;
  uint8_t nControlReq = 0;  // MSG_CONTROL (4) while a switch-off control request is pending
  uint32_t nControlTries = 0;
  std::array<uint8_t, 2> aControlData{0, 0};  // bAutoStart, bSwitchOff of the event
  uint8_t bControlForced = 0;
  uint8_t nSwitchOffReq = 0;  // MSG_SWITCH_OFF (5) while a scheduled switch-off is pending
  uint32_t nSwitchOffTries = 0;
  std::array<uint8_t, 6> aSwitchOffData{};

  // --- executor (run-time)
  uint8_t nLastStatus = STATE_NONE;
  int8_t nEvent = EVENT_NONE;
  // The event whose warning was shown last. An event that has done all its actions ends
  // (`nEvent` back to none) while its warning stays on the screen, and that warning must
  // still say what happened.
  int8_t nWarnEvent = EVENT_NONE;
  uint64_t tEventStart = 0;  // monotonic clock, ms
  uint8_t bLogDone = 1;
  uint8_t bWarnDone = 1;
  uint8_t bRunDone = 1;
  uint8_t bMailDone = 1;
  uint8_t bShutdownDone = 1;
  uint64_t tNextWarn = 0;  // monotonic clock, ms
  // A spell on battery: from the first of mains failure, battery discharged and
  // communication loss on battery until a state on mains (or Off) ends it. The first of
  // its events that carries a shutdown fixes `tBatteryDue`; no later one of them in the
  // spell shuts down after it, so a flapping link cannot put the shutdown off.
  uint8_t bOnBatteryTime = 0;
  uint64_t tBatteryStart = 0;           // monotonic clock, ms
  std::optional<uint64_t> tBatteryDue;  // monotonic clock, ms
  WarnWindow* pWarnWnd = nullptr;
  int32_t ptWarnPosX = 0;  // stored
  int32_t ptWarnPosY = 0;  // stored

  // --- ratings from the model table (stored)
  int32_t nRatedBattVolt = 0;
  int32_t nRatedCurrent = 0;
  int32_t nRatedPower = 0;

  // --- received from the server (run-time); -1 unavailable, -2 not received yet
  uint8_t bCanAutoRestart = 0;
  uint8_t bCanSwitchOff = 0;
  std::string sManufacturer = " ";
  std::string sModel = " ";
  std::string sVersion = " ";
  Readings readings;
  int32_t nShutdownLeft = kValueNotApplicable;  // kept by the executor
  uint8_t bSwitchOffRequested = 0;
  // Why a local server has no communication with its UPS, as it says in the shared block
  // (its line held by another program); empty when it says nothing.
  std::string sNoCommCause;
  // Its requests and replies are signed: the client's keys file has a key for its address.
  // The key itself never leaves the monitor engine.
  uint8_t bSigned = 0;
};

}  // namespace trvx
