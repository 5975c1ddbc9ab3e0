/*
 * Splits caret frames out of a byte stream, decodes their number fields and builds setting
 * commands, without any I/O. FrameCollector yields a frame, the Fits functions test its shape, and
 * the Parse functions store its values. ParseItemList comes first in effect: the item set it fills
 * decides which fields ParseStatusGroup stores and, through GroupDeclared, which groups are worth
 * a query. The tables tie field positions to items and measurements, so the parsing loop itself
 * knows no group.
 */
#include "server/link/caret_protocol.h"

#include <cctype>
#include <cstdio>

namespace trvx::caret {

namespace {

int DigitValue(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

// L of "^DLLL", or -1 when the three bytes are not all digits.
int DeclaredLength(std::string_view frame) {
  if (frame.size() < kDataStart) return -1;
  int l = 0;
  for (size_t i = 2; i < kDataStart; ++i) {
    int d = DigitValue(frame[i]);
    if (d < 0) return -1;
    // "016" builds up as 0, 1, 16.
    l = l * 10 + d;
  }
  return l;
}

// Fields left out of a table, such as 3 to 6 here, are still read by ParseStatusGroup but stored
// nowhere.
const StatusField kStatus1[] = {
    {1, kItemBatteryCondition, Target::BatteryCondition},
    {2, kItemBatteryLow, Target::BatteryLow},
    {7, kItemBatteryVoltage, Target::BatteryVoltage},
};
const StatusField kStatus2[] = {
    {4, kItemInputVoltage, Target::InputVoltage},
};
const StatusField kStatus3[] = {
    {1, kItemStatus, Target::Status},
    {4, kItemOutputVoltage, Target::OutputVoltage},
    {5, kItemOutputCurrent, Target::OutputCurrent},
    {6, kItemOutputPower, Target::OutputPower},
    {7, kItemLoad, Target::Load},
};

int32_t* Slot(Measurements& m, Target t) {
  switch (t) {
    case Target::BatteryCondition:
      return &m.batteryCondition;
    case Target::BatteryLow:
      return &m.batteryLow;
    case Target::BatteryVoltage:
      return &m.batteryVoltage;
    case Target::InputVoltage:
      return &m.inputVoltage;
    case Target::Status:
      return &m.status;
    case Target::OutputVoltage:
      return &m.outputVoltage;
    case Target::OutputCurrent:
      return &m.outputCurrent;
    case Target::OutputPower:
      return &m.outputPower;
    case Target::Load:
      return &m.load;
  }
  // A new Target needs its own case above: a value without one ends here and writes the load.
  return &m.load;
}

}  // namespace

// The last number counts the ignored fields too and must not be below the highest field number in
// the table.
const StatusGroup kStatusGroups[3] = {
    {"^P003ST1", kStatus1, std::size(kStatus1), 7},
    {"^P003ST2", kStatus2, std::size(kStatus2), 4},
    {"^P003ST3", kStatus3, std::size(kStatus3), 7},
};

bool FrameCollector::Feed(uint8_t byte) {
  if (byte == '^') {
    frame_.assign(1, '^');
  } else {
    if (frame_.empty()) return false;  // noise before the first frame
    if (frame_.size() >= capacity_) return false;
    frame_.push_back(static_cast<char>(byte));
  }
  if (frame_.size() < 2) return false;
  char kind = frame_[1];
  // Testing for exactly two bytes reports the frame once. Later bytes are still appended, so
  // Frame() has to be read as soon as Feed returns true.
  if (kind == '1' || kind == '0' || kind == '*') return frame_.size() == 2;
  if (kind != 'D') return false;
  int l = DeclaredLength(frame_);
  // "^D016" completes at 5 + 16 = 21 bytes and "^D000" at its fifth. With the default capacity of
  // 134 the longest data that can complete is 129 bytes.
  return l >= 0 && frame_.size() == kDataStart + static_cast<size_t>(l);
}

bool IsAccepted(std::string_view frame) { return frame == "^1"; }

bool IsDataFrame(std::string_view frame) {
  return frame.size() >= kDataStart && frame[0] == '^' && frame[1] == 'D';
}

int32_t FieldReader::Next() {
  size_t p = pos_;
  while (p < data_.size() && (data_[p] == ' ' || data_[p] == '\t')) ++p;
  bool negative = false;
  if (p < data_.size() && (data_[p] == '+' || data_[p] == '-')) negative = data_[p++] == '-';
  int64_t v = 0;
  while (p < data_.size() && DigitValue(data_[p]) >= 0) {
    // Once v reaches the limit, further digits are skipped but not added, so the 64-bit value
    // cannot overflow however long the number is. A negative number is clamped to -2147483647.
    if (v < INT32_MAX) v = v * 10 + DigitValue(data_[p]);
    ++p;
  }
  if (v > INT32_MAX) v = INT32_MAX;
  // Steps over the separator, whatever it is. The position moves even when no digit was found, so
  // loops on AtEnd finish; "0,,5" reads as 0, 0, 5.
  pos_ = p + 1;
  return static_cast<int32_t>(negative ? -v : v);
}

std::string_view FrameData(std::string_view frame, size_t max) {
  if (frame.size() <= kDataStart) return {};
  std::string_view data = frame.substr(kDataStart);
  return data.size() > max ? data.substr(0, max) : data;
}

bool ParseItemList(std::string_view frame, Items& items) {
  if (!IsDataFrame(frame)) return false;
  FieldReader r(FrameData(frame));
  while (!r.AtEnd()) {
    int32_t n = r.Next();
    // Flags are only added, never cleared, so the AP1 and AP2 lists can be gathered in one set.
    if (n >= 0 && n < kItemCount) items.set(static_cast<size_t>(n));
  }
  return true;
}

int NumberFieldCount(std::string_view frame) {
  if (!IsDataFrame(frame)) return -1;
  const std::string_view data = FrameData(frame);
  int count = 0;
  // Follows the same steps as FieldReader::Next. "0,0,0,2304" counts 4, "1,2," counts 2 because
  // nothing follows the last separator, and empty data counts 0.
  for (size_t p = 0; p < data.size(); ++count) {
    while (p < data.size() && (data[p] == ' ' || data[p] == '\t')) ++p;
    if (p < data.size() && (data[p] == '+' || data[p] == '-')) ++p;
    while (p < data.size() && DigitValue(data[p]) >= 0) ++p;
    if (p < data.size()) {
      // isalnum is undefined for negative values, which a plain char can have.
      const unsigned char separator = static_cast<unsigned char>(data[p]);
      if (std::isalnum(separator)) return -1;  // a text, not numbers
    }
    ++p;
  }
  return count;
}

bool FitsStatusGroup(const StatusGroup& group, std::string_view frame) {
  const int fields = NumberFieldCount(frame);
  // A shorter answer fits as well; the fields it lacks leave their measurements unchanged.
  return fields >= 0 && fields <= group.width;
}

bool FitsItemList(std::string_view frame) { return NumberFieldCount(frame) >= 0; }

bool GroupDeclared(const StatusGroup& group, const Items& items) {
  for (size_t i = 0; i < group.count; ++i)
    if (items.test(static_cast<size_t>(group.fields[i].item))) return true;
  return false;
}

bool ParseStatusGroup(const StatusGroup& group, std::string_view frame, const Items& items,
                      Measurements& m) {
  if (!IsDataFrame(frame)) return false;
  FieldReader r(FrameData(frame));
  for (int field = 1; !r.AtEnd(); ++field) {
    int32_t v = r.Next();
    for (size_t i = 0; i < group.count; ++i) {
      const StatusField& f = group.fields[i];
      // For "^D0100,0,0,2304" the fourth pass has v = 2304 and stores it as the input voltage if
      // item 51 is declared. An empty field stores 0, not the marker.
      if (f.field == field && items.test(static_cast<size_t>(f.item))) *Slot(m, f.target) = v;
    }
  }
  return true;
}

std::string SetCommand(const char* name, int64_t value) {
  std::string text = name + std::to_string(value);
  // Three digits count what follows them; a longer setting cannot be framed.
  if (text.size() > kMaxSetLength) return {};
  char length[8];
  // "PSD" with 30 gives the text "PSD30" and the command "^S005PSD30". The prefix takes five
  // characters and a terminator, which fits since the length is at most 999.
  std::snprintf(length, sizeof length, "^S%03zu", text.size());
  return length + text;
}

}  // namespace trvx::caret
