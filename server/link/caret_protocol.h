#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The caret-framed protocol at 1200 baud: "^P" queries, "^S" settings, "^D" data frames and
// one-character acknowledgements. Everything here is pure, so the parsers can be fuzzed.
namespace trvx::caret {

inline constexpr const char* kSettings = "baud=1200 parity=N data=8 stop=1";
inline constexpr size_t kFrameCapacity = 134;
inline constexpr int kReplyTimeoutMs = 2000;
inline constexpr int kAttempts = 2;
inline constexpr int kItemCount = 86;    // item numbers 0..85
inline constexpr size_t kDataStart = 5;  // "^D" + three length digits

// Item numbers the UPS declares in its AP1/AP2 lists.
enum Item : int {
  kItemAutoRestart = 17,       // ATR
  kItemBatteryCondition = 19,  // ST1 field 1
  kItemBatteryLow = 22,        // ST1 field 2
  kItemBatteryVoltage = 24,    // ST1 field 7
  kItemInputVoltage = 51,      // ST2 field 4
  kItemManufacturer = 55,      // MAN
  kItemModel = 56,             // MOD
  kItemOutputCurrent = 65,     // ST3 field 5
  kItemLoad = 69,              // ST3 field 7
  kItemOutputPower = 73,       // ST3 field 6
  kItemStatus = 76,            // ST3 field 1
  kItemOutputVoltage = 77,     // ST3 field 4
  kItemShutdownAction = 82,    // SDA
  kItemSwitchOffDelay = 83,    // PSD
  kItemVersion = 84,           // VER
  kItemStartDelay = 85,        // STD
};

using Items = std::bitset<kItemCount>;

// Collects one frame from the byte stream. Every "^" starts a new frame; "^1", "^0" and "^*"
// complete at two bytes, "^D" + three decimal digits L completes at 5 + L bytes. Bytes past
// the capacity are dropped, so a frame that would not fit never completes.
class FrameCollector {
 public:
  explicit FrameCollector(size_t capacity = kFrameCapacity) : capacity_(capacity) {}
  void Reset() { frame_.clear(); }
  // True when this byte completes a frame.
  bool Feed(uint8_t byte);
  const std::string& Frame() const { return frame_; }

 private:
  size_t capacity_;
  std::string frame_;
};

bool IsAccepted(std::string_view frame);   // exactly "^1"
bool IsDataFrame(std::string_view frame);  // "^D" with at least the length digits

// Reads the number fields of a data frame: an optionally signed decimal number at the current
// position, then one character past its end, so an empty field reads as 0. Numbers are
// clamped to 32 bits.
class FieldReader {
 public:
  FieldReader(std::string_view data) : data_(data) {}
  bool AtEnd() const { return pos_ >= data_.size(); }
  int32_t Next();

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Sets the flag of every item number in an AP1/AP2 data frame; numbers outside 0..85 are
// ignored. False when the frame is no data frame.
bool ParseItemList(std::string_view frame, Items& items);

// The data of a frame (from position 5), at most `max` bytes.
std::string_view FrameData(std::string_view frame, size_t max = kFrameCapacity);

// Measurements of the three status groups; every value starts as its marker.
struct Measurements {
  int32_t batteryCondition = -1;
  int32_t batteryLow = -1;
  int32_t batteryVoltage = -1;
  int32_t inputVoltage = -1;
  int32_t status = -1;
  int32_t outputVoltage = -1;
  int32_t outputCurrent = -1;
  int32_t outputPower = -1;
  int32_t load = -1;
};

// Status groups as data: which query, and which field of its answer holds which value if the
// UPS declares the item. Fields are numbered from 1, one separator character apart:
//   > [^P003ST1]
//   < [^D0160,0,0,0,0,0,2720]       condition, low, -, -, -, -, battery voltage (0.1 V)
//      012345678901234567890
//   > [^P003ST2]
//   < [^D0100,0,0,2304]             -, -, -, input voltage (0.1 V)
//   > [^P003ST3]
//   < [^D0200,0,0,2310,31,720,45]   status, -, -, output voltage, current, power, load
//      0123456789012345678901234
enum class Target {
  BatteryCondition,
  BatteryLow,
  BatteryVoltage,
  InputVoltage,
  Status,
  OutputVoltage,
  OutputCurrent,
  OutputPower,
  Load
};
struct StatusField {
  int field;  // 1-based position in the answer
  int item;
  Target target;
};
struct StatusGroup {
  const char* query;
  const StatusField* fields;
  size_t count;
  int width;  // the number of fields of the group's answer
};
extern const StatusGroup kStatusGroups[3];

// Takes the fields of one status-group data frame into `m`; fields the UPS does not declare
// stay at their markers. False when the frame is no data frame.
bool ParseStatusGroup(const StatusGroup& group, std::string_view frame, const Items& items,
                      Measurements& m);
// The number of fields of a data frame whose data is a list of number fields (each blank,
// or an optionally signed decimal number, then one separator that is no letter or digit);
// -1 when the frame is no data frame or its data is not such a list.
int NumberFieldCount(std::string_view frame);
// Whether a frame has the shape of an answer to the group's query: a data frame of number
// fields, no more than the group has. The late answer to another query (a text, a longer
// group) is no answer to this one.
bool FitsStatusGroup(const StatusGroup& group, std::string_view frame);
// Whether a frame has the shape of an AP1/AP2 answer: a data frame of number fields.
bool FitsItemList(std::string_view frame);
// Whether the UPS declares any item of the group (otherwise the query is not sent).
bool GroupDeclared(const StatusGroup& group, const Items& items);

// "^S%03d<name><value>": the three digits give the length of the text after them. Empty
// when that text is longer than the digits can count.
inline constexpr size_t kMaxSetLength = 999;
std::string SetCommand(const char* name, int64_t value);

}  // namespace trvx::caret
