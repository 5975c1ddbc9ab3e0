/*
 * Turns numbers, strings and object tags into one byte string and reads them back in the same
 * order. Both sides build larger values from smaller ones: on the reading side everything goes
 * through Take, which alone moves the position. Writer and reader each keep a class table and a
 * running number, and these agree only if tags are read in the order they were written. The
 * archive holds no field names or types, so a read sequence has to mirror the write sequence
 * exactly.
 */
#include "common/archive.h"

#include <cstring>

namespace trvx {

namespace {
constexpr uint16_t kNewClassTag = 0xFFFF;
constexpr uint16_t kClassTag = 0x8000;
constexpr uint16_t kBigObjectTag = 0x7FFF;
constexpr uint32_t kBigClassTag = 0x80000000u;
}  // namespace

void ArchiveWriter::WriteU8(uint8_t v) { out_.push_back(static_cast<char>(v)); }

void ArchiveWriter::WriteU16(uint16_t v) {
  WriteU8(static_cast<uint8_t>(v));
  WriteU8(static_cast<uint8_t>(v >> 8));
}

void ArchiveWriter::WriteU32(uint32_t v) {
  WriteU16(static_cast<uint16_t>(v));
  WriteU16(static_cast<uint16_t>(v >> 16));
}

// 300 characters give 0xFF, 0x2C, 0x01 and then the text. A length of exactly 0xFFFE takes the
// 32-bit form, because that 16-bit value is the wide-string marker ReadString refuses.
void ArchiveWriter::WriteString(std::string_view s) {
  const size_t n = s.size();
  if (n < 0xFF) {
    WriteU8(static_cast<uint8_t>(n));
  } else if (n < 0xFFFE) {
    WriteU8(0xFF);
    WriteU16(static_cast<uint16_t>(n));
  } else {
    WriteU8(0xFF);
    WriteU16(0xFFFF);
    WriteU32(static_cast<uint32_t>(n));
  }
  out_.append(s.data(), n);
}

void ArchiveWriter::WriteCount(uint32_t n) {
  if (n < 0xFFFF) {
    WriteU16(static_cast<uint16_t>(n));
  } else {
    WriteU16(0xFFFF);
    WriteU32(n);
  }
}

// Classes and objects share one numbering. The first object of a first class uses 1 for the class
// and 2 for itself; a second object of that class is tagged 0x8001 and takes 3.
void ArchiveWriter::WriteObjectTag(const std::string& className, uint16_t schema) {
  auto it = classes_.find(className);
  if (it == classes_.end()) {
    WriteU16(kNewClassTag);
    WriteU16(schema);
    WriteU16(static_cast<uint16_t>(className.size()));
    out_.append(className);
    classes_[className] = next_++;
  } else if (it->second < kBigObjectTag) {
    WriteU16(static_cast<uint16_t>(kClassTag | it->second));
  } else {
    WriteU16(kBigObjectTag);
    WriteU32(kBigClassTag | it->second);
  }
  ++next_;  // the object itself takes a number too
}

// Comparing with the bytes left, not adding to the position, keeps a huge length from overflowing.
// A failed call leaves the position where it was.
bool ArchiveReader::Take(size_t n, const char** p) {
  if (!ok_ || n > Remaining()) return Fail();
  *p = data_.data() + pos_;
  pos_ += n;
  return true;
}

bool ArchiveReader::ReadU8(uint8_t& v) {
  const char* p;
  if (!Take(1, &p)) return false;
  v = static_cast<uint8_t>(p[0]);
  return true;
}

bool ArchiveReader::ReadBytes(uint8_t* out, size_t n) {
  const char* p;
  if (!Take(n, &p)) return false;
  std::memcpy(out, p, n);
  return true;
}

bool ArchiveReader::ReadU16(uint16_t& v) {
  const char* p;
  if (!Take(2, &p)) return false;
  v = static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
  return true;
}

bool ArchiveReader::ReadU32(uint32_t& v) {
  const char* p;
  if (!Take(4, &p)) return false;
  v = 0;
  // Runs from the last byte down: 78 56 34 12 becomes 0x12345678. The cast stops a signed char
  // from spreading its sign bit.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return true;
}

bool ArchiveReader::ReadI32(int32_t& v) {
  uint32_t u;
  if (!ReadU32(u)) return false;
  v = static_cast<int32_t>(u);
  return true;
}

bool ArchiveReader::ReadString(std::string& s) {
  uint8_t b;
  if (!ReadU8(b)) return false;
  uint32_t n = b;
  if (b == 0xFF) {
    uint16_t w;
    if (!ReadU16(w)) return false;
    n = w;
    if (w == 0xFFFE) return Fail();  // wide-character string marker: never written here
    if (w == 0xFFFF && !ReadU32(n)) return false;
  }
  // Checked before allocating: a hostile length cannot ask for more than the input holds.
  const char* p;
  if (!Take(n, &p)) return false;
  s.assign(p, n);
  return true;
}

bool ArchiveReader::ReadCount(uint32_t& n) {
  uint16_t w;
  if (!ReadU16(w)) return false;
  if (w != 0xFFFF) {
    n = w;
    return true;
  }
  return ReadU32(n);
}

bool ArchiveReader::ReadObjectTag(const std::string& className, uint16_t schema) {
  uint16_t tag;
  if (!ReadU16(tag)) return false;
  uint32_t classNumber;
  // Must be tested before the class bit, which 0xFFFF has set as well.
  if (tag == kNewClassTag) {
    uint16_t fileSchema, len;
    if (!ReadU16(fileSchema) || !ReadU16(len)) return false;
    const char* p;
    if (!Take(len, &p)) return false;
    std::string name(p, len);
    if (name != className || fileSchema != schema) return Fail();
    // The class takes its number before the object does, as in WriteObjectTag; otherwise later
    // short tags would point at the wrong class.
    classNumber = next_++;
    classes_[classNumber] = ClassInfo{name, fileSchema};
  } else {
    if (tag == kBigObjectTag) {
      uint32_t big;
      if (!ReadU32(big)) return false;
      if (!(big & kBigClassTag)) return Fail();  // back-reference to an object
      classNumber = big & ~kBigClassTag;
    } else if (tag & kClassTag) {
      classNumber = tag & ~kClassTag;
    } else {
      return Fail();  // null object or back-reference: never written by this system
    }
    auto it = classes_.find(classNumber);
    if (it == classes_.end() || it->second.name != className || it->second.schema != schema) {
      return Fail();
    }
  }
  ++next_;
  return true;
}

}  // namespace trvx
