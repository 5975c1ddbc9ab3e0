#pragma once

#include <cstdint>
#include <string>

namespace trvx {

class ArchiveReader;
class ArchiveWriter;

// Event codes: the index of an event's record in `CUPSConfig::aEvents` and the log code
// of the event. Codes 11 to 17 are log-only codes of failed actions.
enum EventCode : int {
  EVENT_NONE = -1,
  EVENT_MAINS_PRESENT = 0,
  EVENT_MAINS_FAILURE = 1,
  EVENT_BATTERY_DISCHARGED = 2,
  EVENT_SYSTEM_SHUTDOWN = 3,
  EVENT_COMM_LOSS = 4,
  EVENT_PROGRAM_STARTUP = 5,
  EVENT_PROGRAM_SHUTDOWN = 6,
  EVENT_COMM_LOSS_ON_BATTERY = 7,
  EVENT_AVR_MODE = 8,
  EVENT_SCHEDULED_SWITCH_OFF = 9,
  EVENT_BYPASS_MODE = 10,
  LOG_RUN_ERROR = 11,
  LOG_RUN_NO_PROGRAM = 12,
  LOG_MAIL_NOT_SENT = 13,
  LOG_MAIL_ERROR = 14,
  LOG_MAIL_STOPPED = 15,
  LOG_SWITCH_OFF_ERROR = 16,
  LOG_TASK_ERROR = 17,
};
inline constexpr int kEventCount = 11;
inline constexpr int kLogCodeCount = 18;
// String id of an event's name: kEventNameId + code.
inline constexpr uint32_t kEventNameId = 57429;

// The actions of one event of one UPS entry. A flag counts as set when not zero; the
// settings of a switched-off action keep their values.
class CUPSEventCfg {
 public:
  CUPSEventCfg() = default;

  // Copies `bLog`, every action flag, and an action's settings only when its copied flag
  // is set.
  void CopyFrom(const CUPSEventCfg& other);

  // An action differs when its flag differs, or both flags are set and a setting differs
  // (texts compared case-sensitively). Two disabled actions never differ.
  bool LogDiffers(const CUPSEventCfg& other) const;
  bool WarnDiffers(const CUPSEventCfg& other) const;
  bool RunDiffers(const CUPSEventCfg& other) const;
  bool MailDiffers(const CUPSEventCfg& other) const;
  bool ShutdownDiffers(const CUPSEventCfg& other) const;

  void Serialize(ArchiveWriter& ar) const;
  bool Serialize(ArchiveReader& ar);

  uint8_t bLog = 0;
  uint8_t bWarn = 0;
  std::string sWarnText;  // may hold "%t"
  uint32_t nFirstWarn = 0;
  uint8_t bRepeatWarn = 0;
  uint32_t nWarnPeriod = 0;
  uint8_t bRun = 0;
  std::string sProgram;
  uint32_t nRunDelay = 0;
  uint8_t bMail = 0;
  uint32_t nMailDelay = 0;
  std::string sMailTo;
  std::string sSmtpServer;
  std::string sMailFrom;  // user name; the sender address is sMailFrom + "@" + sSmtpServer
  std::string sSubject;
  std::string sMailText;
  uint8_t bShutdown = 0;
  uint32_t nShutdownDelay = 0;
  uint8_t bForced = 0;
  uint8_t bAutoStart = 0;
  uint8_t bSwitchOff = 0;
};

}  // namespace trvx
