#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/events/event_log.h"
#include "client/model/ups_event_cfg.h"

namespace trvx {

// The shown lines of the events log as positions in one copy of the file, newest first.
// A row's text is built only when it is asked for, so a log of a million lines costs the
// file's size plus one number per line. The file is read and indexed from its end
// backwards, so a view shows the newest rows at once, whatever the size of the log, and
// takes in the older ones a slice at a time while it stays responsive.
//
// The first slice is read under the log's shared lock; the older bytes are read later
// from the same open file without it: writers only append past the size seen then, and a
// clearing replaces the file under a new name, so those bytes cannot change meanwhile.
class EventLogIndex {
 public:
  EventLogIndex() = default;
  ~EventLogIndex();
  EventLogIndex(const EventLogIndex&) = delete;
  EventLogIndex& operator=(const EventLogIndex&) = delete;

  // Reads and indexes the whole log of UPS `id` (0: all; 0xFFFFFFFF matches none).
  // Creates a missing file. Returns true when invalid lines were met; the log's notice is
  // then given once. An unreadable log gives an empty index.
  bool Load(const CEventLog& log, uint32_t id);

  // Opens the log and reads its newest part; IndexMore() goes on from there. False when
  // the log is unreadable (the index is then empty and done).
  bool Read(const CEventLog& log, uint32_t id);
  // Indexes up to `lines` more lines, going from the newest towards the oldest and
  // reading older parts of the file as needed. When the last one is done and invalid
  // lines were met, the log's notice is given. True when the whole file is indexed.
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
  // Reads the next older part of the file; false when it cannot be read.
  bool ReadOlder();
  std::string_view LineAt(size_t start) const;

  const CEventLog* log_ = nullptr;  // for the notice, while lines are left to index
  int fd_ = -1;                     // open while older parts are left to read
  // The file's bytes; [loadedFrom_, size_) are read. A mapping of its own, in huge pages where
  // the system offers them, so a log of many megabytes is copied in at the speed of the copy
  // rather than of one page fault per 4 KiB.
  struct Unmap {
    size_t length;
    void operator()(char* p) const;
  };
  std::unique_ptr<char[], Unmap> data_;
  static std::unique_ptr<char[], Unmap> MapBuffer(size_t size);
  size_t size_ = 0;
  size_t loadedFrom_ = 0;
  std::string filter_;
  std::vector<uint64_t> starts_;  // offset of each shown line, newest first
  size_t scanEnd_ = 0;            // lines before this offset are still to be indexed
  bool incorrect_ = false;
  std::array<std::string, kLogCodeCount> templates_;
  std::array<bool, kLogCodeCount> takesParam_{};
};

}  // namespace trvx
