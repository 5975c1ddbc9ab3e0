#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "client/core/ups_event_cfg.h"
#include "client/events/event_log.h"

namespace trvx {

// The shown lines of the events log as positions in one copy of the file, newest first.
// A row's text is built only when it is asked for, so a log of a million lines costs the
// file's size plus one number per line, and a view shows its first rows at once.
class EventLogIndex {
 public:
  // Reads the log and indexes the lines of UPS `id` (0: all; 0xFFFFFFFF matches none).
  // Creates a missing file. Returns true when invalid lines were met; the log's notice is
  // then given once. An unreadable log gives an empty index.
  bool Load(const CEventLog& log, uint32_t id);
  void Clear();

  size_t Size() const { return starts_.size(); }
  // Row `i` (0 is the newest): "<date> <time> - <UPS name>: <message>" and its state.
  EventLogRow Row(size_t i) const;
  uint8_t State(size_t i) const;
  // Bytes held for the file copy and the index.
  size_t MemoryBytes() const;

 private:
  std::string text_;
  std::vector<uint64_t> starts_;  // offset of each shown line in text_
  std::array<std::string, kLogCodeCount> templates_;
  std::array<bool, kLogCodeCount> takesParam_{};
};

}  // namespace trvx
