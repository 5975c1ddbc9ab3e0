#include "client/display/ups_list_texts.h"

#include "client/model/ups_config.h"
#include "client/display/display_colors.h"
#include "client/events/event_log.h"

namespace trvx {

int UpsListColumnWidth(int clientWidth) { return (clientWidth - 3 * kUpsListMargin) / 3; }

std::string UpsListCellText(const CUPSConfig& entry, int column, uint8_t state) {
  switch (column) {
    case 0:
      return entry.sLocation;
    case 1:
      return entry.sAddress;
    case 2:
      return StateText(state);
    default:
      return std::string();
  }
}

std::string MonitoredUpsItemText(const CUPSConfig& entry) { return CEventLog::UpsName(entry); }

}  // namespace trvx
