// The recorder's handling of the session's frames, with a real store: texts in code page 1250
// become UTF-8, events keep the entry's location, broken frames are refused, and an image
// that does not load keeps the addresses known.
#include <gtest/gtest.h>

#include "client/model/config_file.h"
#include "common/codepage.h"
#include "tests/web/service/web_test_util.h"
#include "web/service/recorder.h"

namespace trvx::web::test {
namespace {

// Feeds hand-built session frames to a Recorder and checks what arrives in the history store and
// in the live state. Helpers encode an image, a state and a log line for one entry with id 7; the
// image comes first, because the state frame sets no address and the tests expect the one from the
// image. Texts go in through Utf8ToCp1250 and must come out as UTF-8. A table test covers
// StoredLogCode, which reads the event code out of a stored line.
class RecorderTest : public WebServerFixture {
 protected:
  // Take() expects a frame without its header, so the first byte it sees is the type; the
  // hand-made broken frame in the test starts with that byte too.
  static std::string Body(const std::string& frame) { return frame.substr(session::kHeaderSize); }

  static std::string ImageFrame(const std::string& address) {
    ClientConfig cfg;
    auto e = std::make_unique<CUPSConfig>();
    e->dwId = 7;
    e->sAddress = address;
    cfg.aUps.push_back(std::move(e));
    session::Image image;
    image.revision = 1;
    image.bytes = session::SessionImage(cfg);
    return Body(session::Encode(image));
  }

  static std::string StateFrame(uint8_t state, int16_t input) {
    session::EntryState e;
    e.id = 7;
    e.state = state;
    e.location = Utf8ToCp1250("Serwerownia \xC5\xBC <b>");
    e.readings.wInputVoltage = input;
    e.readings.dwOutputPower = 250;
    // The 300 given with state 1 is what the live view must show at the end; state 0 carries a
    // negative value instead.
    e.shutdownLeft = state == 1 ? 300 : -3;
    session::State s;
    s.entries.push_back(e);
    return Body(session::Encode(s));
  }

  static std::string LogFrame(int code) {
    session::LogLine line;
    line.id = 7;
    line.state = 1;
    char stored[32];
    // For code 1 this gives "00000007", "1", "01" and then the date: 30 characters and the
    // terminator, which fit the 32 bytes. A longer text here would be cut silently by snprintf.
    std::snprintf(stored, sizeof stored, "%08X1%02d1/3/27 12:00 - x:  ", 7u, code);
    line.stored = stored;
    line.text = Utf8ToCp1250("12:00 - Serwerownia \xC5\xBC: Awaria zasilania");
    return Body(session::Encode(line));
  }
};

TEST_F(RecorderTest, FramesBecomeSamplesEventsAndTheLiveState) {
  Recorder recorder(*store_, live_, {});
  recorder.Attached();
  ASSERT_TRUE(recorder.Take(ImageFrame("10.0.0.9")));
  ASSERT_TRUE(recorder.Take(StateFrame(0, 2300)));
  ASSERT_TRUE(recorder.Take(StateFrame(1, 0)));
  ASSERT_TRUE(recorder.Take(LogFrame(1)));
  // An image that does not load changes nothing known.
  session::Image bad;
  bad.bytes = "not an image";
  ASSERT_TRUE(recorder.Take(Body(session::Encode(bad))));
  ASSERT_TRUE(recorder.Take(StateFrame(1, 0)));
  // Frames meant for a person are passed over; a frame that does not decode is refused.
  session::MessageBoxFrame box;
  box.text = "hello";
  EXPECT_TRUE(recorder.Take(Body(session::Encode(box))));
  // The type byte is a known one, but two bytes are no complete state, so decoding must fail.
  EXPECT_FALSE(recorder.Take(std::string(1, static_cast<char>(session::Type::kState)) + "xx"));
  EXPECT_FALSE(recorder.Take(""));
  ASSERT_TRUE(store_->Flush());

  const auto view = live_.Current();
  EXPECT_TRUE(view->attached);
  ASSERT_EQ(view->entries.size(), 1u);
  EXPECT_EQ(view->entries[0].report.address, "10.0.0.9");
  EXPECT_EQ(view->entries[0].report.location, "Serwerownia \xC5\xBC <b>");
  EXPECT_EQ(view->entries[0].report.nShutdownLeft, 300);

  const auto entries = store_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].info.key, "7");
  EXPECT_EQ(entries[0].info.name, "10.0.0.9");
  EXPECT_EQ(entries[0].info.location, "Serwerownia \xC5\xBC <b>") << "the event kept it";
  EXPECT_EQ(entries[0].last.state, 1);
  EXPECT_EQ(entries[0].last.readings.dwOutputPower, 250);

  // The upper bound, 2^40, is about 1.1e12 and so far above the fixture's clock of about 1.8e9
  // seconds.
  const auto events = store_->Events(0, int64_t{1} << 40);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.code, 1);
  EXPECT_EQ(events[0].event.text, "12:00 - Serwerownia \xC5\xBC: Awaria zasilania");
  std::vector<LiveEvent> live;
  uint64_t last = 0;
  ASSERT_TRUE(live_.EventsAfter(0, live, last));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].code, 1);

  recorder.Detached();
  EXPECT_FALSE(live_.Current()->attached);
}

// The code is the two digits after the eight of the id and one more: "00000007" "9" "17" gives 17.
// "9x" is no number and gives -1, and so does a line that ends right after its code digits.
TEST(StoredLogCode, ReadsTheCodeDigitsOfAStoredLine) {
  struct Case {
    std::string stored;
    int code;
  };
  const Case cases[] = {
      {"000000071011/3/27 12:00 - x:  ", 1},
      {"000000079171/3/27 12:00 - x:  ", 17},
      {"0000000719x1/3/27 12:00 - x:  ", -1},
      {"00000007101", -1},  // shorter than any line the log writes
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(StoredLogCode(c.stored), c.code) << c.stored;
}

}  // namespace
}  // namespace trvx::web::test
