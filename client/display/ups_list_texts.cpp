/*
 * Builds the texts that show the monitored UPS devices: list cells, device box items and the tray
 * tooltip. The functions only read the entries and keep no state between calls. For the tooltip,
 * WorstUps compares the entries' last states by rank, then the chosen entry's name, state and
 * countdown go into loaded strings through Fill.
 */
#include "client/display/ups_list_texts.h"

#include "client/display/display_colors.h"
#include "client/model/event_log_row.h"
#include "client/model/ups_config.h"
#include "common/string_table.h"

namespace trvx {

// Integer division drops the remainder: 320 gives (320 - 15) / 3 = 101, leaving 2 unused.
int UpsListColumnWidth(int clientWidth) { return (clientWidth - 3 * kUpsListMargin) / 3; }

std::string UpsListCellText(const CUPSConfig& entry, int column, uint8_t state) {
  switch (column) {
    case 0:
      return entry.sLocation;
    case 1:
      // Whether replies are signed is all a window learns of an entry's key.
      return entry.bSigned ? entry.sAddress + " (signed)" : entry.sAddress;
    case 2:
      return StateText(state);
    default:
      return std::string();
  }
}

std::string MonitoredUpsItemText(const CUPSConfig& entry) { return UpsName(entry); }

}  // namespace trvx

namespace trvx {

namespace {

// Lower is worse.
int Severity(uint8_t state) {
  // A state without a case ranks 9, behind normal, so such an entry wins only when no entry has a
  // listed state.
  switch (state) {
    case STATE_BATTERY_LOW:
      return 0;
    case STATE_ON_BATTERY:
      return 1;
    case STATE_SWITCHING_OFF:
      return 2;
    case STATE_NO_COMMUNICATION:
      return 3;
    case STATE_REDUCING:
      return 4;
    case STATE_BOOSTING:
      return 5;
    case STATE_ON_BYPASS:
      return 6;
    case STATE_OFF:
      return 7;
    case STATE_NORMAL:
      return 8;
    default:
      return 9;
  }
}

// The texts hold "%s" placeholders filled in order.
std::string Fill(std::string text, const std::vector<std::string>& args) {
  size_t at = 0;
  for (const std::string& arg : args) {
    // The search resumes behind the inserted text, so a "%s" within a UPS name is not filled in
    // turn. Surplus arguments are dropped and surplus placeholders stay.
    at = text.find("%s", at);
    if (at == std::string::npos) break;
    text.replace(at, 2, arg);
    at += arg.size();
  }
  return text;
}

}  // namespace

const CUPSConfig* WorstUps(const std::vector<std::unique_ptr<CUPSConfig>>& ups) {
  const CUPSConfig* worst = nullptr;
  for (const auto& e : ups) {
    // The strict comparison keeps the first of equals: normal, on battery, on battery rank 8, 1, 1
    // and give the second entry. The list still owns the result.
    if (worst == nullptr || Severity(e->nLastStatus) < Severity(worst->nLastStatus)) {
      worst = e.get();
    }
  }
  return worst;
}

std::string TrayTooltip(const std::vector<std::unique_ptr<CUPSConfig>>& ups, bool unprotected,
                        const std::string& unprotectedText) {
  constexpr uint32_t kProduct = 57456;
  constexpr uint32_t kStateLine = 57658;      // "%s: %s"
  constexpr uint32_t kCountdownLine = 57659;  // "%s: %s, shutdown in %s s"
  std::string tip = LoadStr(kProduct);
  if (unprotected) return tip + "\n" + unprotectedText;
  const CUPSConfig* worst = WorstUps(ups);
  if (worst == nullptr) return tip;
  const std::string name = UpsName(*worst);
  const std::string state = StateText(worst->nLastStatus);
  // The range test comes first because nEvent is the index into aEvents and is negative while no
  // event runs. With 0 seconds left the countdown line still shows.
  const bool counting = worst->nEvent >= 0 && worst->nEvent < kEventCount &&
                        worst->aEvents[static_cast<size_t>(worst->nEvent)].bShutdown != 0 &&
                        worst->nShutdownLeft >= 0;
  if (counting) {
    return tip + "\n" +
           Fill(LoadStr(kCountdownLine), {name, state, std::to_string(worst->nShutdownLeft)});
  }
  return tip + "\n" + Fill(LoadStr(kStateLine), {name, state});
}

}  // namespace trvx
