#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace trvx {

// Writes the binary layout of the original framework's serialisation archive:
// little-endian numbers, length-prefixed byte strings and tagged objects with one
// numbering through the whole archive.
class ArchiveWriter {
 public:
  void WriteU8(uint8_t v);
  void WriteU16(uint16_t v);
  void WriteU32(uint32_t v);
  void WriteI32(int32_t v) { WriteU32(static_cast<uint32_t>(v)); }
  // A block of fixed size, as it is.
  void WriteBytes(const uint8_t* p, size_t n) { out_.append(reinterpret_cast<const char*>(p), n); }
  // Length 0..254 as one byte; up to 0xFFFE as 0xFF + 16 bits; longer as 0xFF, 0xFFFF
  // and 32 bits. The characters follow without a terminator.
  void WriteString(std::string_view s);
  // Element count of an object array: a 16-bit count below 0xFFFF, else 0xFFFF + 32 bits.
  void WriteCount(uint32_t n);
  // Tag before an object of `className`: its class description (0xFFFF, schema, name)
  // the first time, later 0x8000 + the class's number.
  void WriteObjectTag(const std::string& className, uint16_t schema);

  const std::string& Bytes() const { return out_; }

 private:
  std::string out_;
  std::map<std::string, uint32_t> classes_;
  uint32_t next_ = 1;
};

// Reads what ArchiveWriter writes. Every read checks the bytes left first, so a short,
// foreign or hostile archive fails cleanly and never allocates more than the input
// holds. After the first failure every further read fails too.
class ArchiveReader {
 public:
  // The reader only views its input, which must outlive it.
  explicit ArchiveReader(std::string_view data) : data_(data) {}
  explicit ArchiveReader(std::string&&) = delete;

  bool ReadU8(uint8_t& v);
  bool ReadU16(uint16_t& v);
  bool ReadU32(uint32_t& v);
  bool ReadI32(int32_t& v);
  bool ReadBytes(uint8_t* out, size_t n);
  bool ReadString(std::string& s);
  bool ReadCount(uint32_t& n);
  // Reads an object tag and checks that it introduces an object of `className` with
  // `schema`; any other class, schema, a null or back-reference tag is a failure.
  bool ReadObjectTag(const std::string& className, uint16_t schema);

  bool Ok() const { return ok_; }
  size_t Remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  bool Take(size_t n, const char** p);
  bool Fail() {
    ok_ = false;
    return false;
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
  struct ClassInfo {
    std::string name;
    uint16_t schema;
  };
  std::map<uint32_t, ClassInfo> classes_;
  uint32_t next_ = 1;
};

}  // namespace trvx
