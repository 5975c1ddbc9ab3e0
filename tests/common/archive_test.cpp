/*
 * Compares the bytes a writer produces, printed as hex, with the expected format, then runs a
 * reader over the same bytes. The first tests fix the widths of string lengths, counts and
 * numbers, and the object tags, whose class numbers depend on what was tagged earlier in the same
 * archive. The last two give readers foreign, cut or oversized input and check that reads fail.
 */
#include "common/archive.h"

#include <gtest/gtest.h>

#include <string>

namespace trvx {
namespace {

// Walks the bytes as unsigned, since a signed char of 0x80 or more would give a negative index
// into the digits. N bytes give 3N-1 characters.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct StringCase {
  size_t length;
  std::string prefix;  // hex of the length prefix
};

class ArchiveStringLength : public testing::TestWithParam<StringCase> {};

TEST_P(ArchiveStringLength, PrefixAtEachBoundaryAndRoundTrip) {
  const StringCase& c = GetParam();
  const std::string text(c.length, 'x');
  ArchiveWriter w;
  w.WriteString(text);
  const std::string& bytes = w.Bytes();
  // The hex text "FF FF 00" has 8 characters, so (8 + 1) / 3 = 3 bytes.
  const size_t prefixLen = (c.prefix.size() + 1) / 3;
  ASSERT_EQ(bytes.size(), prefixLen + c.length);
  EXPECT_EQ(Hex(bytes.substr(0, prefixLen)), c.prefix);

  ArchiveReader r(bytes);
  std::string back;
  ASSERT_TRUE(r.ReadString(back));
  EXPECT_EQ(back, text);
  EXPECT_TRUE(r.AtEnd());
}

// The lengths sit at each change of width: 254 still fits one byte, 255 needs FF and 16 bits,
// 65533 is the last 16-bit one, and 65534 takes FF, FFFF and 32 bits. 70000 is 0x11170, hence 70
// 11 01 00.
INSTANTIATE_TEST_SUITE_P(Boundaries, ArchiveStringLength,
                         testing::Values(StringCase{0, "00"}, StringCase{254, "FE"},
                                         StringCase{255, "FF FF 00"}, StringCase{65533, "FF FD FF"},
                                         StringCase{65534, "FF FF FF FE FF 00 00"},
                                         StringCase{70000, "FF FF FF 70 11 01 00"}));

// Counts have no one-byte form and, unlike string lengths, can be 0xFFFE in 16 bits.
TEST(Archive, CountUsesEscapeFromFFFF) {
  struct {
    uint32_t n;
    std::string hex;
  } cases[] = {{0, "00 00"},
               {0xFFFE, "FE FF"},
               {0xFFFF, "FF FF FF FF 00 00"},
               {0x12345, "FF FF 45 23 01 00"}};
  for (const auto& c : cases) {
    ArchiveWriter w;
    w.WriteCount(c.n);
    EXPECT_EQ(Hex(w.Bytes()), c.hex) << c.n;
    ArchiveReader r(w.Bytes());
    uint32_t back = 0;
    ASSERT_TRUE(r.ReadCount(back));
    EXPECT_EQ(back, c.n);
  }
}

TEST(Archive, NumbersAreLittleEndian) {
  ArchiveWriter w;
  w.WriteU8(0x12);
  w.WriteU16(0x3456);
  w.WriteU32(0x789ABCDE);
  w.WriteI32(-2);
  EXPECT_EQ(Hex(w.Bytes()), "12 56 34 DE BC 9A 78 FE FF FF FF");
  ArchiveReader r(w.Bytes());
  uint8_t b;
  uint16_t s;
  uint32_t l;
  int32_t i;
  // The && chain reads in the order of writing and stops at the first failure; ASSERT then leaves
  // before an unset variable is compared.
  ASSERT_TRUE(r.ReadU8(b) && r.ReadU16(s) && r.ReadU32(l) && r.ReadI32(i));
  EXPECT_EQ(b, 0x12);
  EXPECT_EQ(s, 0x3456);
  EXPECT_EQ(l, 0x789ABCDEu);
  EXPECT_EQ(i, -2);
}

// Two objects of one class then one of another: one numbering through the archive.
TEST(Archive, ObjectTagsShareOneNumbering) {
  ArchiveWriter w;
  w.WriteObjectTag("CUPSConfig", 1);
  w.WriteU8(0xAA);
  w.WriteObjectTag("CUPSConfig", 1);
  w.WriteU8(0xBB);
  // Classes and objects draw on the same counter: CUPSConfig is 1, its two objects 2 and 3, so
  // CTaskConfig becomes 4 and its repeat is 0x8004, low byte first.
  w.WriteObjectTag("CTaskConfig", 1);
  w.WriteObjectTag("CTaskConfig", 1);
  EXPECT_EQ(Hex(w.Bytes()), "FF FF 01 00 0A 00 " + Hex("CUPSConfig") +
                                " AA 01 80 BB FF FF 01 00 0B 00 " + Hex("CTaskConfig") + " 04 80");

  ArchiveReader r(w.Bytes());
  uint8_t v;
  EXPECT_TRUE(r.ReadObjectTag("CUPSConfig", 1));
  EXPECT_TRUE(r.ReadU8(v));
  EXPECT_TRUE(r.ReadObjectTag("CUPSConfig", 1));
  EXPECT_TRUE(r.ReadU8(v));
  EXPECT_TRUE(r.ReadObjectTag("CTaskConfig", 1));
  EXPECT_TRUE(r.ReadObjectTag("CTaskConfig", 1));
  EXPECT_TRUE(r.AtEnd());
}

TEST(Archive, ForeignOrWrongObjectsFailTheLoad) {
  ArchiveWriter w;
  w.WriteObjectTag("CUPSConfig", 1);
  const std::string good = w.Bytes();

  // The raw tags carry an explicit length because a zero byte would end a C string early. The good
  // tag has 6 bytes before its ten-letter name, so a cut at 9 leaves three letters.
  struct {
    const char* what;
    std::string bytes;
    const char* expectClass;
    uint16_t expectSchema;
  } cases[] = {
      {"foreign class name", good, "CTaskConfig", 1},
      {"wrong schema", good, "CUPSConfig", 2},
      {"class number never described", std::string("\x01\x80", 2), "CUPSConfig", 1},
      {"null object", std::string("\x00\x00", 2), "CUPSConfig", 1},
      {"back-reference", std::string("\x02\x00", 2), "CUPSConfig", 1},
      {"name cut short", good.substr(0, 9), "CUPSConfig", 1},
  };
  for (const auto& c : cases) {
    ArchiveReader r(c.bytes);
    EXPECT_FALSE(r.ReadObjectTag(c.expectClass, c.expectSchema)) << c.what;
    EXPECT_FALSE(r.Ok()) << c.what;
  }
}

TEST(Archive, HostileOrShortInputFailsCleanly) {
  // A 4-GB string length over a few bytes of input: fails at once, allocates nothing large.
  const std::string hostileBytes(
      "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
      "abc",
      10);
  // FF, FFFF and FFFFFFFF lead to the 32-bit length. The literal is split before abc because those
  // letters are hex digits and would join the last escape.
  ArchiveReader hostile(hostileBytes);
  std::string s;
  EXPECT_FALSE(hostile.ReadString(s));
  EXPECT_TRUE(s.empty());

  const std::string shortBytes("\x01\x02\x03", 3);
  ArchiveReader shortNumber(shortBytes);
  uint32_t n;
  EXPECT_FALSE(shortNumber.ReadU32(n));
  // After a failure nothing more can be read, even what would fit.
  uint8_t b;
  EXPECT_FALSE(shortNumber.ReadU8(b));

  // A block longer than what is left reads nothing of it.
  ArchiveReader shortBlock(shortBytes);
  uint8_t block[4] = {9, 9, 9, 9};
  EXPECT_FALSE(shortBlock.ReadBytes(block, sizeof block));
  EXPECT_EQ(block[0], 9);
  EXPECT_FALSE(shortBlock.ReadU8(b));
  ArchiveReader fullBlock(shortBytes);
  ASSERT_TRUE(fullBlock.ReadBytes(block, 3));
  EXPECT_EQ(block[2], 3);
  EXPECT_TRUE(fullBlock.AtEnd());

  // After FF the 16-bit value is FFFE, which the writer does not use as a length (65534 takes the
  // 32-bit form) and the reader refuses.
  const std::string wideBytes("\xFF\xFE\xFF\x02\x00", 5);
  ArchiveReader wide(wideBytes);
  EXPECT_FALSE(wide.ReadString(s));
}

}  // namespace
}  // namespace trvx
