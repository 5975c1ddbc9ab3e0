/*
 * Keeps one UPS entry: its default event actions, its reset to "nothing received", its stored form
 * and its cleanup. A new entry starts with the actions of kDefaults, and loading then overwrites
 * them from the archive. The entry may have a host lookup and a warning window attached, and its
 * destructor ends both.
 */
#include "client/model/ups_config.h"

#include <QHostInfo>

#include "common/archive.h"
#include "common/string_table.h"

namespace trvx {

namespace {

constexpr uint32_t kTextUnknown = 57444;  // " ": nothing received yet

// One row of the default-action table; -1 marks a field the row leaves alone.
struct DefaultActions {
  // These flags are unsigned and have no "leave alone" value, so every row sets them.
  uint8_t bLog, bWarn;
  uint32_t warnTextId;  // 0: not set
  int firstWarn, repeatWarn, warnPeriod;
  uint8_t bRun, bMail, bShutdown;
  int shutdownDelay, forced, autoStart, switchOff;
};

//  event                            log warn text   first rep period run mail shd delay frc aut sw
constexpr DefaultActions kDefaults[kEventCount] = {
    /* 0 Mains present */ {1, 1, 57422, 5, 0, -1, 0, 0, 0, -1, -1, -1, -1},
    /* 1 Mains failure */ {1, 1, 57423, 10, 1, 60, 0, 0, 1, 600, 1, 0, 0},
    /* 2 Battery discharged */ {1, 1, 57424, 0, 0, -1, 0, 0, 1, 0, 1, 0, 0},
    /* 3 System shutdown */ {1, 1, 57425, 0, 0, -1, 0, 0, 0, -1, -1, -1, -1},
    /* 4 Communication loss */ {1, 1, 57426, 10, 1, 60, 0, 0, 0, -1, -1, -1, -1},
    /* 5 Program startup */ {1, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1, -1, -1},
    /* 6 Program shutdown */ {1, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1, -1, -1},
    /* 7 Comm. loss on battery */ {1, 1, 57427, 10, 1, 60, 0, 0, 1, 600, 1, 0, 0},
    /* 8 AVR mode */ {1, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1, -1, -1},
    /* 9 Scheduled switch off */ {1, 1, 57428, 0, 1, 10, 0, 0, 1, 0, 1, 0, 0},
    /* 10 Bypass mode */ {1, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1, -1, -1},
};

template <typename T>
void SetIfGiven(T& field, int value) {
  // Zero is a real setting and is stored; only negative values are skipped.
  if (value >= 0) field = static_cast<T>(value);
}

}  // namespace

CUPSConfig::CUPSConfig() { SetDefaultActions(); }

// The body runs before the members are destroyed, so the window can still use the entry while it
// closes.
CUPSConfig::~CUPSConfig() {
  CancelLookup();
  if (pWarnWnd) {
    WarnWindow* wnd = pWarnWnd;
    // Cleared before the call, so nothing that runs during DestroyWindow finds the window through
    // the entry.
    pWarnWnd = nullptr;
    wnd->DestroyWindow();
  }
}

void CUPSConfig::CancelLookup() {
  if (hLookup != 0) {
    QHostInfo::abortHostLookup(hLookup);
    // 0 means no lookup is pending, which makes a second call harmless.
    hLookup = 0;
  }
}

// On an entry already edited this is no full reset: fields marked -1, and warning texts with id 0,
// keep their present value. Event 1 gets first warning 10, period 60 and shutdown delay 600, while
// event 5 keeps all three. The texts come from the string table as it stands at the call.
void CUPSConfig::SetDefaultActions() {
  for (int i = 0; i < kEventCount; ++i) {
    const DefaultActions& d = kDefaults[i];
    CUPSEventCfg& e = aEvents[i];
    e.bLog = d.bLog;
    e.bWarn = d.bWarn;
    if (d.warnTextId != 0) e.sWarnText = LoadStr(d.warnTextId);
    SetIfGiven(e.nFirstWarn, d.firstWarn);
    SetIfGiven(e.bRepeatWarn, d.repeatWarn);
    SetIfGiven(e.nWarnPeriod, d.warnPeriod);
    e.bRun = d.bRun;
    e.bMail = d.bMail;
    e.bShutdown = d.bShutdown;
    SetIfGiven(e.nShutdownDelay, d.shutdownDelay);
    SetIfGiven(e.bForced, d.forced);
    SetIfGiven(e.bAutoStart, d.autoStart);
    SetIfGiven(e.bSwitchOff, d.switchOff);
  }
}

void CUPSConfig::ResetReadings() {
  nRequest = 1;
  nNoReply = 0;
  nPending = 0;
  bCanAutoRestart = 0;
  bCanSwitchOff = 0;
  sManufacturer = sModel = sVersion = LoadStr(kTextUnknown);
  // The numbers read "not received" again; the countdown keeps what the last reply said.
  const int32_t countdown = readings.lSwitchOffCountdown;
  // Replaces the whole struct, so the countdown has to be saved before and put back after.
  readings = Readings{};
  readings.lSwitchOffCountdown = countdown;
}

// Copies the event settings only; address, location, id and window position stay this entry's own.
void CUPSConfig::CopyActions(const CUPSConfig& from) {
  for (int i = 0; i < kEventCount; ++i) aEvents[i].CopyFrom(from.aEvents[i]);
}

// The order of these writes is the file layout, and the reader below must match it field by field.
// The arrays are written without a count, so changing their length or the order makes existing
// files unreadable or shifts their fields.
void CUPSConfig::Serialize(ArchiveWriter& ar) const {
  ar.WriteString(sAddress);
  ar.WriteString(sLocation);
  ar.WriteU32(dwId);
  for (uint8_t b : aReadout) ar.WriteU8(b);
  for (uint8_t b : aPanel) ar.WriteU8(b);
  ar.WriteU8(bLocal);
  ar.WriteI32(ptWarnPosX);
  ar.WriteI32(ptWarnPosY);
  ar.WriteI32(nRatedBattVolt);
  ar.WriteI32(nRatedCurrent);
  ar.WriteI32(nRatedPower);
  for (const CUPSEventCfg& e : aEvents) e.Serialize(ar);
}

// Stops at the first failed read and leaves the fields read so far changed; ReadList drops such a
// record.
bool CUPSConfig::Serialize(ArchiveReader& ar) {
  if (!ar.ReadString(sAddress) || !ar.ReadString(sLocation) || !ar.ReadU32(dwId)) return false;
  for (uint8_t& b : aReadout) {
    if (!ar.ReadU8(b)) return false;
  }
  for (uint8_t& b : aPanel) {
    if (!ar.ReadU8(b)) return false;
  }
  if (!ar.ReadU8(bLocal) || !ar.ReadI32(ptWarnPosX) || !ar.ReadI32(ptWarnPosY) ||
      !ar.ReadI32(nRatedBattVolt) || !ar.ReadI32(nRatedCurrent) || !ar.ReadI32(nRatedPower)) {
    return false;
  }
  for (CUPSEventCfg& e : aEvents) {
    if (!e.Serialize(ar)) return false;
  }
  return true;
}

}  // namespace trvx
