/*
 * Turns message structs into length-prefixed frames and back, and cuts such frames out of a byte
 * stream. An encoder collects type byte and fields in `Out`, whose `Frame` puts the length in
 * front; on the receiving end `FrameReader` strips that length, the caller takes off the type
 * byte, and the matching `Decode` reads the rest through `In`. Nothing in a payload names its
 * fields, so an encoder and its decoder must list the same fields in the same order and width.
 * `StateOf` and `SessionImage` supply the data for state and image frames from the configuration.
 */
#include "client/core/session_protocol.h"

#include <algorithm>
#include <array>

#include "client/model/config_file.h"
#include "common/archive.h"

namespace trvx::session {

namespace {

// Payload writer: one type byte, then the archive layout; the length goes in front last.
class Out {
 public:
  // The type byte is written before any field, so it is part of the body and is counted in the
  // frame's length.
  explicit Out(Type type) { ar_.WriteU8(static_cast<uint8_t>(type)); }
  Out& U8(uint8_t v) {
    ar_.WriteU8(v);
    return *this;
  }
  Out& U16(uint16_t v) {
    ar_.WriteU16(v);
    return *this;
  }
  Out& U32(uint32_t v) {
    ar_.WriteU32(v);
    return *this;
  }
  Out& I32(int32_t v) {
    ar_.WriteI32(v);
    return *this;
  }
  // Goes out as two 32-bit halves, low half first: 0x100000002 is written as 2, then 1. `In::U64`
  // joins them in the same order.
  Out& U64(uint64_t v) {
    ar_.WriteU32(static_cast<uint32_t>(v));
    ar_.WriteU32(static_cast<uint32_t>(v >> 32));
    return *this;
  }
  Out& Str(std::string_view s) {
    ar_.WriteString(s);
    return *this;
  }
  template <size_t N>
  Out& Block(const std::array<uint8_t, N>& bytes) {
    ar_.WriteBytes(bytes.data(), N);
    return *this;
  }
  // `tail`: bytes encoded beforehand that end the payload.
  std::string Frame(std::string_view tail = {}) const {
    // The length covers the type byte, the fields and the tail, but not its own four bytes. A
    // hello has 1 + 2 + 1 + 1 + 1 + 1 = 7 bytes of body, so its header says 7 and the whole frame
    // is 11 bytes.
    const std::string& body = ar_.Bytes();
    const auto n = static_cast<uint32_t>(body.size() + tail.size());
    std::string out;
    out.reserve(kHeaderSize + n);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += body;
    out += tail;
    return out;
  }

 private:
  ArchiveWriter ar_;
};

// Payload reader, the counterpart of `Out` without the type byte. Each read returns false when it
// fails, so decoders chain reads with && and stop at the first failure. A message may then be
// partly filled, so its contents count only when the decoder returned true.
class In {
 public:
  explicit In(std::string_view payload) : ar_(payload) {}
  bool U8(uint8_t& v) { return ar_.ReadU8(v); }
  // Carries a signed value in one byte: the -1 that stands for no event travels as 255 and becomes
  // -1 again here.
  bool I8(int8_t& v) {
    uint8_t u;
    if (!ar_.ReadU8(u)) return false;
    v = static_cast<int8_t>(u);
    return true;
  }
  // Accepts only 0 and 1. A byte of 2 or more makes the whole payload malformed instead of
  // counting as true.
  bool Flag(bool& v) {
    uint8_t u;
    if (!ar_.ReadU8(u) || u > 1) return false;
    v = u != 0;
    return true;
  }
  bool U16(uint16_t& v) { return ar_.ReadU16(v); }
  bool U32(uint32_t& v) { return ar_.ReadU32(v); }
  bool I32(int32_t& v) { return ar_.ReadI32(v); }
  bool U64(uint64_t& v) {
    uint32_t lo, hi;
    if (!ar_.ReadU32(lo) || !ar_.ReadU32(hi)) return false;
    v = (uint64_t{hi} << 32) | lo;
    return true;
  }
  bool Str(std::string& s) { return ar_.ReadString(s); }
  template <size_t N>
  bool Block(std::array<uint8_t, N>& bytes) {
    return ar_.ReadBytes(bytes.data(), N);
  }
  // Everything read and nothing left over.
  bool Done() const { return ar_.Ok() && ar_.AtEnd(); }

 private:
  ArchiveReader ar_;
};

}  // namespace

std::string Encode(const Hello& m) {
  return Out(Type::kHello)
      .U16(m.version)
      .U8(static_cast<uint8_t>(m.role))
      .U8(m.rights)
      .U8(m.locked ? 1 : 0)
      .U8(m.hasPassword ? 1 : 0)
      .Frame();
}

// The role is read into a plain byte and checked against the highest known role before the cast,
// so 3 passes and 4 fails. The rights bits are taken as they come, without a check for unknown
// ones.
bool Decode(std::string_view payload, Hello& m) {
  In in(payload);
  uint8_t role = 0;
  if (!in.U16(m.version) || !in.U8(role) || !in.U8(m.rights) || !in.Flag(m.locked) ||
      !in.Flag(m.hasPassword) || role > static_cast<uint8_t>(Role::kGroup)) {
    return false;
  }
  m.role = static_cast<Role>(role);
  return in.Done();
}

std::string Encode(const Image& m) {
  return Out(Type::kImage).U64(m.revision).U8(m.hasPassword ? 1 : 0).Str(m.bytes).Frame();
}

bool Decode(std::string_view payload, Image& m) {
  In in(payload);
  return in.U64(m.revision) && in.Flag(m.hasPassword) && in.Str(m.bytes) && in.Done();
}

// The result has no type byte and no length, because blocks are laid end to end inside one state
// frame. The server keeps these bytes for entries whose state did not change. The field order must
// match the read chain in `Decode` for `State`; a field added to one side alone shifts everything
// after it.
std::string EncodeEntryBlock(const EntryState& e) {
  ArchiveWriter ar;
  ar.WriteU32(e.id);
  ar.WriteU8(e.state);
  ar.WriteU8(static_cast<uint8_t>(e.event));
  ar.WriteU8(e.poll);
  ar.WriteU8(e.local);
  ar.WriteU8(e.request);
  ar.WriteU32(e.noReply);
  for (const std::string* text :
       {&e.ipAddress, &e.location, &e.manufacturer, &e.model, &e.version}) {
    ar.WriteString(*text);
  }
  ar.WriteU8(e.canAutoRestart);
  ar.WriteU8(e.canSwitchOff);
  ar.WriteU8(e.switchOffRequested);
  // The shutdown countdown has no field of its own: it is packed into the readings block, and the
  // decoder gets it back from there.
  const SessionReadingsBlock readings = EncodeSessionReadings(e.readings, e.shutdownLeft);
  ar.WriteBytes(readings.data(), readings.size());
  ar.WriteI32(e.ratedBattVolt);
  ar.WriteI32(e.ratedCurrent);
  ar.WriteI32(e.ratedPower);
  ar.WriteU8(e.keyed);
  return ar.Bytes();
}

// `count` must equal the number of blocks in `blocks`. It is not checked here; a wrong count makes
// the decoder run short or find bytes left over.
std::string EncodeState(bool alarm, uint32_t count, std::string_view blocks) {
  Out out(Type::kState);
  out.U8(alarm ? 1 : 0).U32(count);
  return out.Frame(blocks);
}

std::string Encode(const State& m) {
  std::string blocks;
  for (const EntryState& e : m.entries) blocks += EncodeEntryBlock(e);
  return EncodeState(m.alarm, static_cast<uint32_t>(m.entries.size()), blocks);
}

bool Decode(std::string_view payload, State& m) {
  In in(payload);
  uint32_t count = 0;
  if (!in.Flag(m.alarm) || !in.U32(count)) return false;
  // Emptied before the count is judged, so a refused count leaves no entries of an earlier state
  // behind.
  m.entries.clear();
  // Every entry takes well over 50 bytes, so a count the payload cannot hold fails here
  // rather than after a huge reservation.
  if (count > payload.size() / 50) return false;
  // The check above bounds this by the payload's size: 500 bytes allow at most 10 entries to be
  // reserved.
  m.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    EntryState e;
    SessionReadingsBlock block;
    if (!in.U32(e.id) || !in.U8(e.state) || !in.I8(e.event) || !in.U8(e.poll) || !in.U8(e.local) ||
        !in.U8(e.request) || !in.U32(e.noReply) || !in.Str(e.ipAddress) || !in.Str(e.location) ||
        !in.Str(e.manufacturer) || !in.Str(e.model) || !in.Str(e.version) ||
        !in.U8(e.canAutoRestart) || !in.U8(e.canSwitchOff) || !in.U8(e.switchOffRequested) ||
        !in.Block(block) || !in.I32(e.ratedBattVolt) || !in.I32(e.ratedCurrent) ||
        !in.I32(e.ratedPower) || !in.U8(e.keyed)) {
      return false;
    }
    // Fills `e.shutdownLeft` as well, through the second argument, so it has to run before the
    // entry is moved into the list.
    e.readings = DecodeSessionReadings(block.data(), e.shutdownLeft);
    m.entries.push_back(std::move(e));
  }
  return in.Done();
}

std::string Encode(const LogLine& m) {
  return Out(Type::kLogLine).U32(m.id).U8(m.state).Str(m.text).Str(m.stored).Frame();
}

bool Decode(std::string_view payload, LogLine& m) {
  In in(payload);
  return in.U32(m.id) && in.U8(m.state) && in.Str(m.text) && in.Str(m.stored) && in.Done();
}

std::string Encode(const Warning& m) {
  return Out(Type::kWarning)
      .U8(static_cast<uint8_t>(m.kind))
      .U32(m.id)
      .Str(m.title)
      .Str(m.text)
      .U8(static_cast<uint8_t>(m.event))
      .Str(m.warnText)
      .U8(m.countdown ? 1 : 0)
      .I32(m.secondsLeft)
      .Frame();
}

bool Decode(std::string_view payload, Warning& m) {
  In in(payload);
  uint8_t kind = 0;
  // Only the three known kinds pass; 0 and 4 are refused before the cast.
  if (!in.U8(kind) || kind < 1 || kind > 3) return false;
  m.kind = static_cast<WarningKind>(kind);
  return in.U32(m.id) && in.Str(m.title) && in.Str(m.text) && in.I8(m.event) &&
         in.Str(m.warnText) && in.Flag(m.countdown) && in.I32(m.secondsLeft) && in.Done();
}

std::string Encode(const MessageBoxFrame& m) {
  Out out(Type::kMessageBox);
  // Values past the eighth are dropped, and the count byte holds the reduced number: ten values go
  // out as a count of 8 and eight strings. The decoder refuses a count above 8, so writing the
  // full number would lose the whole message.
  const size_t n = std::min(m.values.size(), MessageBoxFrame::kMaxValues);
  out.U8(static_cast<uint8_t>(m.icon)).Str(m.text).U32(m.textId).U8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) out.Str(m.values[i]);
  return out.Frame();
}

bool Decode(std::string_view payload, MessageBoxFrame& m) {
  In in(payload);
  uint8_t icon = 0;
  uint8_t n = 0;
  if (!in.U8(icon) || icon > 2 || !in.Str(m.text) || !in.U32(m.textId) || !in.U8(n) ||
      n > MessageBoxFrame::kMaxValues) {
    return false;
  }
  m.icon = static_cast<Icon>(icon);
  m.values.assign(n, std::string());
  for (std::string& v : m.values) {
    if (!in.Str(v)) return false;
  }
  return in.Done();
}

std::string Encode(const Reply& m) {
  return Out(Type::kReply).U32(m.request).U8(static_cast<uint8_t>(m.code)).Str(m.reason).Frame();
}

bool Decode(std::string_view payload, Reply& m) {
  In in(payload);
  uint8_t code = 0;
  if (!in.U32(m.request) || !in.U8(code)) return false;
  // Cast without a range check on purpose: the enum has `uint8_t` as its fixed underlying type, so
  // an unknown code is still a valid value and reaches the caller.
  m.code = static_cast<ReplyCode>(code);
  return in.Str(m.reason) && in.Done();
}

std::string EncodeRefused(std::string_view reason) {
  return Out(Type::kRefused).Str(reason).Frame();
}

bool DecodeRefused(std::string_view payload, std::string& reason) {
  In in(payload);
  return in.Str(reason) && in.Done();
}

// `revision` is the one the sender's image was based on. The server compares it with its current
// revision and answers kStale when they differ.
std::string Encode(const ApplyImage& m) {
  return Out(Type::kApplyImage).U32(m.request).U64(m.revision).Str(m.bytes).Frame();
}

bool Decode(std::string_view payload, ApplyImage& m) {
  In in(payload);
  return in.U32(m.request) && in.U64(m.revision) && in.Str(m.bytes) && in.Done();
}

std::string Encode(const SetPassword& m) {
  return Out(Type::kSetPassword).U32(m.request).U64(m.revision).Str(m.password).Frame();
}

bool Decode(std::string_view payload, SetPassword& m) {
  In in(payload);
  return in.U32(m.request) && in.U64(m.revision) && in.Str(m.password) && in.Done();
}

std::string Encode(const CheckPassword& m) {
  return Out(Type::kCheckPassword).U32(m.request).Str(m.password).Frame();
}

bool Decode(std::string_view payload, CheckPassword& m) {
  In in(payload);
  return in.U32(m.request) && in.Str(m.password) && in.Done();
}

// Several commands share this layout, so the caller names the type. The decoder does not see it;
// the receiver has to pick the handler from the type byte.
std::string Encode(Type type, const EntryCommand& m) {
  return Out(type).U32(m.request).U32(m.id).Frame();
}

bool Decode(std::string_view payload, EntryCommand& m) {
  In in(payload);
  return in.U32(m.request) && in.U32(m.id) && in.Done();
}

std::string Encode(const TestMail& m) {
  return Out(Type::kTestMail).U32(m.request).U32(m.id).U8(m.event).Frame();
}

bool Decode(std::string_view payload, TestMail& m) {
  In in(payload);
  return in.U32(m.request) && in.U32(m.id) && in.U8(m.event) && in.Done();
}

EntryState StateOf(const CUPSConfig& e) {
  EntryState s;
  s.id = e.dwId;
  s.state = e.nLastStatus;
  s.event = e.nEvent;
  s.poll = e.bPoll;
  s.local = e.bLocal;
  s.request = e.nRequest;
  s.noReply = e.nNoReply;
  s.ipAddress = e.sIpAddress;
  s.location = e.sLocation;
  s.manufacturer = e.sManufacturer;
  s.model = e.sModel;
  s.version = e.sVersion;
  s.canAutoRestart = e.bCanAutoRestart;
  s.canSwitchOff = e.bCanSwitchOff;
  s.switchOffRequested = e.bSwitchOffRequested;
  s.readings = e.readings;
  s.shutdownLeft = e.nShutdownLeft;
  s.ratedBattVolt = e.nRatedBattVolt;
  s.ratedCurrent = e.nRatedCurrent;
  s.ratedPower = e.nRatedPower;
  s.keyed = e.bSigned;
  return s;
}

// Writes language, options, the counted devices and the counted tasks, with an object tag before
// each device and task. The server compares two results byte by byte to decide whether the
// configuration got a new revision, so the same settings must always give the same bytes.
std::string SessionImage(const ClientConfig& cfg) {
  // The file's layout written by the same record serialisers, with the options copied so
  // the hash can be left out.
  CTrvxConfig options = cfg.options;
  // Clears the copy only; `cfg` keeps its hash.
  options.sPassword.clear();
  ArchiveWriter ar;
  ar.WriteU32(cfg.nLanguage);
  options.Serialize(ar);
  ar.WriteCount(static_cast<uint32_t>(cfg.aUps.size()));
  for (const auto& entry : cfg.aUps) {
    ar.WriteObjectTag(CUPSConfig::kClassName, CUPSConfig::kSchema);
    entry->Serialize(ar);
  }
  ar.WriteCount(static_cast<uint32_t>(cfg.aTasks.size()));
  for (const auto& task : cfg.aTasks) {
    ar.WriteObjectTag(CTaskConfig::kClassName, CTaskConfig::kSchema);
    task->Serialize(ar);
  }
  return ar.Bytes();
}

void FrameReader::Feed(const char* data, size_t n) {
  if (broken_) return;
  // Drop what was already taken before growing, so a long stream does not keep it all.
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
    // A large frame taken leaves no large buffer behind on a session that stays.
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
  } else if (pos_ > 64 * 1024) {
    // Moves the unread rest to the front only once more than 64 KiB has been taken, so small
    // frames do not cost a move each time. With 70,010 bytes held and 70,000 taken, 10 bytes
    // remain and `pos_` returns to 0.
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(data, n);
}

std::optional<std::string> FrameReader::Next() {
  // `pos_` never passes the end of the buffer, so the unsigned subtraction cannot wrap.
  if (broken_ || buffer_.size() - pos_ < kHeaderSize) return std::nullopt;
  // Read as unsigned bytes, since a plain char may be negative and would spoil the shifts. The
  // bytes 2C 01 00 00 give 300.
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
  const uint32_t n =
      uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  // Judged from the header alone, before the body is waited for, so an oversized length is refused
  // without collecting its bytes. Refusing 0 also guarantees that a returned frame has a type
  // byte, which the server reads without a check.
  if (n == 0 || n > max_) {
    broken_ = true;
    // Swapping with an empty string gives the memory back, which `clear` need not do.
    std::string().swap(buffer_);
    pos_ = 0;
    return std::nullopt;
  }
  // `pos_` still points at the header, so a later call starts again with this frame once more
  // bytes have arrived.
  if (buffer_.size() - pos_ - kHeaderSize < n) return std::nullopt;
  // A copy, so the frame stays valid when a later `Feed` moves or frees the buffer.
  std::string frame = buffer_.substr(pos_ + kHeaderSize, n);
  pos_ += kHeaderSize + n;
  return frame;
}

}  // namespace trvx::session
