#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/readings.h"

namespace trvx {

struct ClientConfig;
class CUPSConfig;

// The frames between the protecting client (the service) and the sessions attached to it:
// windows of desktop sessions and `trvx-config`. docs/session-protocol.md is the reference;
// this file is the one encoder and decoder both ends use.
//
// A frame on the stream: u32 length (little-endian) of what follows, then one type byte and
// the payload. Payload numbers and texts use the configuration archive's layout
// (little-endian, length-prefixed strings), so the image and the frames share one reader.
namespace session {

inline constexpr uint16_t kProtocolVersion = 3;

// The largest frame either side accepts (type byte and payload), sized from the largest
// configuration image: an entry whose eleven events have every text at the dialogs' length of
// 256 characters takes about 20 KB, and an image lists at most 256 entries
// (ConfigChanges::kMaxEntries), about 5 MB; 8 MiB leaves room for longer multi-line texts.
// Anything longer is an error, never buffered.
inline constexpr uint32_t kMaxFrame = 8u * 1024 * 1024;
// The largest frame the service takes from a session without the right to change, beyond
// the size of the current image (a display choice comes as an image no larger than the
// current one): a password, an entry number, a few KiB of slack.
inline constexpr uint32_t kSmallFrame = 4u * 1024;
inline constexpr size_t kHeaderSize = 4;

enum class Type : uint8_t {
  // service -> session
  kHello = 0x01,       // version, role, rights, locked, has password
  kImage = 0x02,       // revision, has password, configuration image
  kState = 0x03,       // alarm, live state of every entry
  kLogLine = 0x04,     // a new events-log line: its codes and values, and a rendered text
  kWarning = 0x05,     // a warning to show, refresh or close: codes, values, rendered text
  kMessageBox = 0x06,  // a message meant for a person
  kReply = 0x07,       // the outcome of a command
  kRefused = 0x08,     // the session is closed: why
  // session -> service
  kApplyImage = 0x41,     // revision + image: devices, options, language, tasks, entry settings
  kSetPassword = 0x42,    // revision + new options password (empty removes it)
  kCheckPassword = 0x43,  // the options password, for the right to change
  kClearLog = 0x44,       // UPS id (0: every UPS)
  kDontShowAgain = 0x45,  // UPS id: that entry's warning stays closed for this event
  kTestMail = 0x46,       // UPS id, event: send that event's mail now; the reply tells how
  kShowsWarnings = 0x47,  // u32 request, u32 0: this session is a window that shows warnings
};

// Who the peer is, from its credentials.
enum class Role : uint8_t { kStranger = 0, kRoot = 1, kOwner = 2, kGroup = 3 };
// Rights bits of the hello.
// Watch: every accepted peer.
inline constexpr uint8_t kRightWatch = 0x01;
// Change what root acts on: entries, events and actions (but the program an event runs),
// tasks, options, password, language.
inline constexpr uint8_t kRightChange = 0x02;
// Display choices that change no action of root's: readouts and panels, "Don't show again".
inline constexpr uint8_t kRightDisplay = 0x04;
// Set the program an event runs and its arguments, whether "Run" is on or off.
inline constexpr uint8_t kRightRunProgram = 0x08;

enum class ReplyCode : uint8_t {
  kOk = 0,
  kStale = 1,     // based on an old revision; the current image follows
  kNoRight = 2,   // the session may not change the configuration
  kBadImage = 3,  // the image does not load or breaks a rule
  kWrongPassword = 4,
  kWait = 5,         // too soon after a wrong password
  kFailed = 6,       // applied, but the file could not be written
  kUnknown = 7,      // no such entry / command
  kBusy = 8,         // too many waiting already (password checks, test mails): try later
  kTooLarge = 9,     // an image over the entry cap / a frame over the session's frame cap
  kRunProgram = 10,  // only root and the service's user set the program an event runs
  kBadTask = 11,     // a scheduled task that is not valid
  // A newer service may answer with codes this end does not know; they decode, and a window
  // shows them with a generic text.
};

enum class WarningKind : uint8_t { kShow = 1, kRefresh = 2, kClose = 3 };
// Icons of a message box (MonitorView::Icon).
enum class Icon : uint8_t { kStop = 0, kInformation = 1, kQuestion = 2 };

struct Hello {
  uint16_t version = kProtocolVersion;
  Role role = Role::kStranger;
  uint8_t rights = 0;
  bool locked = false;
  bool hasPassword = false;
};

struct Image {
  uint64_t revision = 0;
  bool hasPassword = false;
  std::string bytes;  // the TrvxC.cfg layout, password field always empty
};

// What a window shows of one entry besides its stored settings.
struct EntryState {
  uint32_t id = 0;
  uint8_t state = 9;  // nLastStatus
  int8_t event = -1;  // nEvent
  uint8_t poll = 0, local = 0, request = 1;
  uint32_t noReply = 0;
  std::string ipAddress, location, manufacturer, model, version;  // texts in code page 1250
  uint8_t canAutoRestart = 0, canSwitchOff = 0, switchOffRequested = 0;
  Readings readings;
  int32_t shutdownLeft = -3;  // nShutdownLeft
  int32_t ratedBattVolt = 0, ratedCurrent = 0, ratedPower = 0;
  // Its datagrams are signed (`bSigned`); the key itself never leaves the service.
  uint8_t keyed = 0;
  bool operator==(const EntryState&) const = default;
};

struct State {
  bool alarm = false;
  std::vector<EntryState> entries;
};

struct LogLine {
  uint32_t id = 0;
  uint8_t state = 9;
  // "<date> <time> - <UPS name>: <message>" in the service's language, code page 1250: for
  // tools. A window renders `stored` in its own language instead.
  std::string text;
  // The line as the events log keeps it: id, state, log code, date and time, UPS name and the
  // one parameter (no line break).
  std::string stored;
};

struct Warning {
  WarningKind kind = WarningKind::kShow;
  uint32_t id = 0;
  // The UPS name framed as the window's group title and the warning as the service shows it
  // (code page 1250), for tools.
  std::string title, text;
  // What a window renders its own text from: the running event, its warning text as the
  // person set it ("%t" not yet filled in), whether "%t" counts down to the shutdown, and the
  // seconds left when the frame was written (the window counts on from there).
  int8_t event = -1;
  std::string warnText;
  bool countdown = false;
  int32_t secondsLeft = 0;
};

struct MessageBoxFrame {
  static constexpr size_t kMaxValues = 8;
  Icon icon = Icon::kStop;
  std::string text;  // code page 1250, as the service says it, for tools
  // What a window renders its own text from: the string id (0: none, show `text`) and the
  // values its "%s" / "%d" / "%u" take in order (code page 1250).
  uint32_t textId = 0;
  std::vector<std::string> values;
};

struct Reply {
  uint32_t request = 0;
  ReplyCode code = ReplyCode::kOk;
  std::string reason;  // for a person, UTF-8
};

// Session commands. `request` is the session's own number, echoed in the reply.
struct ApplyImage {
  uint32_t request = 0;
  uint64_t revision = 0;
  std::string bytes;
};
struct SetPassword {
  uint32_t request = 0;
  uint64_t revision = 0;
  std::string password;  // code page 1250
};
struct CheckPassword {
  uint32_t request = 0;
  std::string password;
};
struct EntryCommand {  // kClearLog, kDontShowAgain, kShowsWarnings (id 0)
  uint32_t request = 0;
  uint32_t id = 0;
};
// The reply comes when the mail has ended: kOk with the server's answer to the message as
// the reason, kFailed with "<cause>: <the server's last reply>", kUnknown for no such entry.
struct TestMail {
  uint32_t request = 0;
  uint32_t id = 0;
  uint8_t event = 0;
};

// A whole frame, header included, ready to write.
std::string Encode(const Hello& m);
std::string Encode(const Image& m);
std::string Encode(const State& m);
// A state frame in two steps, so a sender can keep the blocks of entries that did not
// change: one entry's block, and the frame of `count` blocks laid end to end.
std::string EncodeEntryBlock(const EntryState& e);
std::string EncodeState(bool alarm, uint32_t count, std::string_view blocks);
std::string Encode(const LogLine& m);
std::string Encode(const Warning& m);
std::string Encode(const MessageBoxFrame& m);
std::string Encode(const Reply& m);
std::string EncodeRefused(std::string_view reason);
std::string Encode(const ApplyImage& m);
std::string Encode(const SetPassword& m);
std::string Encode(const CheckPassword& m);
std::string Encode(Type type, const EntryCommand& m);
std::string Encode(const TestMail& m);

// Payload decoders (the type byte already taken off). False on a short or malformed payload
// or bytes left over.
bool Decode(std::string_view payload, Hello& m);
bool Decode(std::string_view payload, Image& m);
bool Decode(std::string_view payload, State& m);
bool Decode(std::string_view payload, LogLine& m);
bool Decode(std::string_view payload, Warning& m);
bool Decode(std::string_view payload, MessageBoxFrame& m);
bool Decode(std::string_view payload, Reply& m);
bool DecodeRefused(std::string_view payload, std::string& reason);
bool Decode(std::string_view payload, ApplyImage& m);
bool Decode(std::string_view payload, SetPassword& m);
bool Decode(std::string_view payload, CheckPassword& m);
bool Decode(std::string_view payload, EntryCommand& m);
bool Decode(std::string_view payload, TestMail& m);

// The live part of an entry as the state frame carries it.
EntryState StateOf(const CUPSConfig& entry);
// The image a session sees: the configuration's stored layout with the password hash left
// out (sessions only learn whether one is set).
std::string SessionImage(const ClientConfig& cfg);

// Cuts frames out of a byte stream. Feed it what arrives; take frames while Next gives
// them. A length of 0 or above the cap makes it broken for good: the stream has lost its
// framing and the connection must end.
class FrameReader {
 public:
  explicit FrameReader(uint32_t maxFrame = kMaxFrame) : max_(maxFrame) {}

  void Feed(const char* data, size_t n);
  // The next whole frame (type and payload), or nullopt when none is complete yet.
  std::optional<std::string> Next();
  bool Broken() const { return broken_; }
  // The cap for frames not started yet (a session's rights may change).
  void SetMax(uint32_t maxFrame) { max_ = maxFrame; }
  uint32_t Max() const { return max_; }
  // Bytes held for a frame not complete yet.
  size_t Pending() const { return buffer_.size() - pos_; }

 private:
  uint32_t max_;
  std::string buffer_;
  size_t pos_ = 0;
  bool broken_ = false;
};

}  // namespace session
}  // namespace trvx
