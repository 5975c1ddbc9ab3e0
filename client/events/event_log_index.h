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
// file's size plus one number per line. The lines are indexed from the end of the file
// backwards, so a view can show the newest rows as soon as the file has been read and
// index the older ones a slice at a time while it stays responsive.
class EventLogIndex {
 public:
  // Reads and indexes the whole log of UPS `id` (0: all; 0xFFFFFFFF matches none).
  // Creates a missing file. Returns true when invalid lines were met; the log's notice is
  // then given once. An unreadable log gives an empty index.
  bool Load(const CEventLog& log, uint32_t id);

  // Reads the file only; IndexMore() then indexes it. False when the log is unreadable
  // (the index is then empty and done).
  bool Read(const CEventLog& log, uint32_t id);
  // Indexes up to `lines` more lines, going from the newest towards the oldest. When the
  // last one is done and invalid lines were met, the log's notice is given. True when the
  // whole file is indexed.
  bool IndexMore(size_t lines);
  bool Done() const { return scanEnd_ == 0; }
  bool Incorrect() const { return incorrect_; }
  void Clear();

  size_t Size() const { return starts_.size(); }
  // Row `i` (0 is the newest): "<date> <time> - <UPS name>: <message>" and its state.
  EventLogRow Row(size_t i) const;
  uint8_t State(size_t i) const;
  // Bytes held for the file copy and the index.
  size_t MemoryBytes() const;

 private:
  const CEventLog* log_ = nullptr;  // for the notice, while lines are left to index
  std::string text_;
  std::string filter_;
  std::vector<uint64_t> starts_;  // offset of each shown line in text_, newest first
  size_t scanEnd_ = 0;            // lines before this offset are still to be indexed
  bool incorrect_ = false;
  std::array<std::string, kLogCodeCount> templates_;
  std::array<bool, kLogCodeCount> takesParam_{};
};

}  // namespace trvx
