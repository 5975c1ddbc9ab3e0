// A process of its own around a store, for what a test cannot do to itself: be killed with
// SIGKILL in the middle of recording, or run on a small file system of its own that fills up.
//
//   history_store_child record <folder> <flush ms> <first time>
//     adds a sample every 10 ms (times first, first+1, ...) and writes each one's time on
//     standard output once AddSample returned, until it is killed.
//   history_store_child diskfull <folder>
//     fills the folder's file system, checks that recording pauses while queries go on and
//     that it goes on by itself once there is room; exit 0 when all held.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "web/history/store.h"

namespace {

history::Sample Pass(int64_t t) {
  history::Sample s;
  s.time = t;
  s.state = 0;
  s.readings.wInputVoltage = static_cast<int16_t>(2300 + t % 7);
  s.readings.dwOutputPower = 300;
  return s;
}

int Record(const std::string& folder, int64_t flushMs, int64_t first) {
  trvx::platform::SystemClock clock;
  history::StoreOptions options;
  options.flushIntervalMs = flushMs;
  auto store = history::Store::Open(folder, clock, options);
  if (!store) return 2;
  const history::EntryInfo ups{"ups", "UPS", "rack"};
  for (int64_t t = first;; ++t) {
    store->AddSample(ups, Pass(t));
    std::printf("%lld\n", static_cast<long long>(t));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

#define CHECK(cond)                                \
  do {                                             \
    if (!(cond)) {                                 \
      std::fprintf(stdout, "failed: %s\n", #cond); \
      return 1;                                    \
    }                                              \
  } while (0)

size_t Rows(const history::Store& store, int64_t from, int64_t to) {
  return store.Query("ups", from, to, 1'000'000).rows.size();
}

int DiskFull(const std::string& folder) {
  trvx::platform::ManualClock clock(1'000'000, 1'800'000'000);
  auto store = history::Store::Open(folder, clock);
  CHECK(store);
  const history::EntryInfo ups{"ups", "UPS", "rack"};
  const int64_t t0 = clock.WallTime() - 3600;
  for (int64_t t = t0; t < t0 + 100; ++t) store->AddSample(ups, Pass(t));
  CHECK(store->Flush());
  CHECK(Rows(*store, t0, t0 + 100000) == 100);

  // Take every block that is left.
  const std::string filler = folder + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  CHECK(fd >= 0);
  static char block[65536];
  std::memset(block, 'x', sizeof block);
  while (::write(fd, block, sizeof block) > 0) {
  }
  ::close(fd);

  constexpr int64_t kHeld = 20'000;  // more than the write-ahead log already holds room for
  for (int64_t t = t0 + 100; t < t0 + 100 + kHeld; ++t) store->AddSample(ups, Pass(t));
  CHECK(!store->Flush());
  CHECK(store->Health() == history::StoreHealth::kPausedDiskFull);
  // Serving goes on with what was kept; trying again says nothing more in the journal.
  CHECK(Rows(*store, t0, t0 + 100000) == 100);
  CHECK(store->Entries().size() == 1);
  clock.AdvanceSeconds(10);
  CHECK(!store->Flush());
  CHECK(Rows(*store, t0, t0 + 100000) == 100);

  ::unlink(filler.c_str());
  clock.AdvanceSeconds(10);
  // The store's own thread tries again at its pace.
  for (int i = 0; i < 100 && store->Health() != history::StoreHealth::kRecording; ++i) {
    clock.AdvanceSeconds(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  CHECK(store->Health() == history::StoreHealth::kRecording);
  CHECK(store->Flush());
  CHECK(Rows(*store, t0, t0 + 100000) == static_cast<size_t>(100 + kHeld));
  CHECK(store->DroppedSamples() == 0);
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "record") {
    return Record(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
  }
  if (argc == 3 && std::string(argv[1]) == "diskfull") return DiskFull(argv[2]);
  std::fprintf(stderr, "usage: history_store_child record FOLDER MS FIRST | diskfull FOLDER\n");
  return 2;
}
