#pragma once

#include <cstdint>
#include <string>

namespace trvx {

class CUPSConfig;

// The name of an entry in log lines, lists and warnings: "%s [%s]" of location and address
// without leading blanks.
std::string UpsName(const CUPSConfig& entry);

// One displayed line of the events log: "<date> <time> - <UPS name>: <message>" and the
// state code (0..9) the views colour it by.
struct EventLogRow {
  std::string text;
  uint8_t state = 9;
  // A line just written: as the file keeps it (codes and parameter, no line break), so a
  // window of another language renders it in its own. Empty for lines read back.
  std::string stored;
  bool operator==(const EventLogRow& o) const { return text == o.text && state == o.state; }
};

// A list that shows log lines with the newest first; the views implement it so a new line
// appears at the top as soon as it is written.
class EventList {
 public:
  virtual ~EventList() = default;
  virtual void InsertTop(const EventLogRow& row) = 0;
};

}  // namespace trvx
