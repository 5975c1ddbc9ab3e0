// The events log index over a log larger than the parts it reads at a time: every line in
// order, newest first, whichever part of the file a line's start or its CR LF falls in.
#include "client/events/event_log_index.h"

#include <gtest/gtest.h>

#include "client/model/ups_config.h"
#include "common/string_table.h"
#include "tests/client/model/model_test_util.h"

namespace trvx {
namespace {

class EventLogIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { test::LoadEnglishTexts(); }

  test::ModelTempDir dir;
  CEventLog log{dir.Path()};
};

TEST_F(EventLogIndexTest, ALargeLogReadsBackwardsInPartsMatchesAForwardRead) {
  // About 7 MB: lines of varied length (one longer than a whole part), two UPS devices,
  // a few broken lines spread over the file.
  std::string text;
  std::vector<std::pair<uint32_t, std::string>> expected;  // id, parameter; oldest first
  for (int i = 0; i < 40'000; ++i) {
    const uint32_t id = 1 + static_cast<uint32_t>(i % 3 == 0);
    std::string param = "p" + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x');
    if (i == 25'000) param = std::string(5 * 1024 * 1024, 'y');
    if (i % 7'001 == 5) text += "\r\nbroken";
    text += "\r\n" + Format("%08X%d%02d", id, 3, 11) + "16.12.2026 10:00 - [10.0.0." +
            std::to_string(id) + "]:  " + param;
    expected.emplace_back(id, param);
  }
  test::WriteAll(log.LogPath(), text);
  int notices = 0;
  log.SetNotice([&](const std::string&) { ++notices; });

  for (uint32_t filter : {0u, 2u}) {
    SCOPED_TRACE(filter);
    std::vector<std::string> want;
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
      if (filter == 0 || it->first == filter) {
        want.push_back(
            Format("16.12.2026 10:00 - [10.0.0.%u]: Error during running program: ", it->first) +
            it->second);
      }
    }
    EventLogIndex index;
    ASSERT_TRUE(index.Read(log, filter));
    EXPECT_FALSE(index.IndexMore(1000));
    size_t slices = 1;
    while (!index.IndexMore(10'000)) ++slices;
    EXPECT_GT(slices, 3u);
    ASSERT_EQ(index.Size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      if (index.Row(i).text != want[i]) {
        ADD_FAILURE() << "row " << i << ": " << index.Row(i).text.substr(0, 80);
        break;
      }
    }
    EXPECT_EQ(index.State(0), 3);
    EXPECT_TRUE(index.Incorrect());
    // The file and one number per line, within twice the file.
    EXPECT_LT(index.MemoryBytes(), 2 * text.size());
  }
  EXPECT_EQ(notices, 2);  // once per reading

  // A line appended after the read is not seen by it, and spoils nothing.
  EventLogIndex index;
  ASSERT_TRUE(index.Read(log, 0));
  CUPSConfig e;
  e.dwId = 9;
  ASSERT_TRUE(log.WriteEvent(e, 0, 0));  // the shared lock is no longer held
  while (!index.IndexMore(50'000)) {
  }
  EXPECT_EQ(index.Size(), expected.size());
}

}  // namespace
}  // namespace trvx
