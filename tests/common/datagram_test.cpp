/*
 * Checks the datagram protocol from the bytes up: the frame with its checksum, the payload layouts
 * inside it, and the socket that carries it. The socket tests run over loopback with a plain
 * QUdpSocket as the peer, and a collecting owner records what CDatagramSocket hands over. Delivery
 * depends on the Qt event loop, so they wait through WaitFor instead of blocking. Several of them
 * check that a reply leaves from the address the request was sent to.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUdpSocket>
#include <cstring>
#include <functional>
#include <vector>

#include "common/datagram_frame.h"
#include "common/datagram_messages.h"
#include "common/datagram_socket.h"

namespace trvx {
namespace {

TEST(DatagramFrame, BuildsTypeLengthPayloadAndLowByteFirstChecksum) {
  const uint8_t payload[3] = {0xFF, 0xFF, 0x10};
  std::vector<uint8_t> f = BuildFrame(0x83, payload, 3);
  // 0x83 + 3 + 0xFF + 0xFF + 0x10 = 0x0294
  EXPECT_EQ(f, (std::vector<uint8_t>{0x83, 3, 0xFF, 0xFF, 0x10, 0x94, 0x02}));
  EXPECT_TRUE(CheckFrame(f.data(), f.size()));
  // An empty payload may come as a null pointer; the checksum is then the type plus a zero length.
  EXPECT_EQ(BuildFrame(MSG_GET_STATUS, nullptr, 0), (std::vector<uint8_t>{3, 0, 3, 0}));
  std::vector<uint8_t> big(256);
  // The length field is one byte, so 255 is the longest payload and 256 gives an empty frame. The
  // largest frame is 2 + 255 + 2 = 259 bytes.
  EXPECT_TRUE(BuildFrame(1, big.data(), 256).empty());
  EXPECT_EQ(BuildFrame(1, big.data(), 255).size(), kMaxFrame);
}

TEST(DatagramFrame, ChecksumWrapsModulo65536) {
  std::vector<uint8_t> payload(255, 0xFF);
  std::vector<uint8_t> f = BuildFrame(0xFF, payload.data(), payload.size());
  uint32_t sum = 0xFF + 255 + 255 * 0xFF;  // 0x10000 + ... wraps
  // The payload fills indexes 2 to 256, which puts the low checksum byte at 257 and the high one
  // at 258.
  EXPECT_EQ(f[257], static_cast<uint8_t>(sum & 0xFF));
  EXPECT_EQ(f[258], static_cast<uint8_t>((sum >> 8) & 0xFF));
  EXPECT_TRUE(CheckFrame(f.data(), f.size()));
}

TEST(DatagramFrame, RejectsMalformedFrames) {
  // Each case breaks one rule where it can. In {3, 1, 4, 0} the sum 3 + 1 = 4 is right, so only
  // the length check can refuse it: a payload of one byte needs five bytes in all.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"three bytes", {3, 0, 3}},
      {"length says one byte more", {3, 1, 4, 0}},
      {"one byte too many", {3, 0, 3, 0, 0}},
      {"checksum bytes swapped", {3, 0, 0, 3}},
      {"checksum off by one", {3, 0, 4, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CheckFrame(c.bytes.data(), c.bytes.size())) << c.what;
  }
}

TEST(DatagramMessages, StatusPayloadIsNetworkOrderInTableOrder) {
  UPSStatusRecord r;
  // The fields get distinct values so that a swapped pair or a wrong byte order shows up in the
  // comparison.
  r.nBatteryLow = 0;
  r.wBatteryVoltage = 0x0102;
  r.wInputVoltage = 2301;
  r.wOutputCurrent = 0x0304;
  r.wLoad = 45;
  r.dwOutputPower = 0x05060708;
  r.nStatus = 1;
  r.wOutputVoltage = 0x090A;
  r.nBatteryCondition = 2;
  r.dwAutonomy = -1;
  r.wDiagnostic = 0x0080;
  StatusPayload p = BuildStatusPayload(r, 59);
  // High byte first, unlike the frame's checksum: 2301 = 0x08FD becomes 08 FD. The countdown 59 is
  // no field of the record; it goes in as four bytes at offset 17, just before the autonomy.
  const uint8_t expected[27] = {0,    0x01, 0x02, 0x08, 0xFD, 0x03, 0x04, 0,    45,
                                0x05, 0x06, 0x07, 0x08, 1,    0x09, 0x0A, 2,    0,
                                0,    0,    59,   0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x80};
  EXPECT_EQ(0, std::memcmp(p.data(), expected, 27));
  // Changes the countdown inside a finished payload. The checks after it show that -1 comes back
  // signed and that the neighbouring fields are untouched.
  SetStatusCountdown(p, -1);
  UPSStatusRecord back;
  EXPECT_EQ(ParseStatusPayload(p.data(), back), -1);
  EXPECT_EQ(back.wInputVoltage, 2301);
  EXPECT_EQ(back.dwOutputPower, 0x05060708);
  EXPECT_EQ(back.wDiagnostic, 0x0080);
  EXPECT_EQ(back.nBatteryCondition, 2);
}

TEST(DatagramMessages, IdentAndInfoLayouts) {
  UPSStatusRecord r;  // reset: texts 0xFF, flags 0
  r.bHasModel = 1;
  SetFieldText(r.szModel, "SMART 1000");
  IdentPayload id = BuildIdentPayload(r);
  EXPECT_EQ(id[0], 0);
  EXPECT_EQ(id[1], 0xFF);
  // The model's flag is at 33 and its text starts at 34, padded with spaces. Texts never set keep
  // their 0xFF bytes, as at 1 and 130.
  EXPECT_EQ(id[33], 1);
  EXPECT_EQ(0, std::memcmp(&id[34], "SMART 1000  ", 12));
  EXPECT_EQ(id[130], 0xFF);
  UPSStatusRecord back;
  ParseIdentPayload(id.data(), back);
  // Only the first ten characters are compared, which leaves the padding out.
  EXPECT_EQ(FieldText(back.szModel).substr(0, 10), "SMART 1000");

  char location[kLocationSize];
  CopyLocation(std::string(40, 'x'), location);  // cut to 32, no terminator
  InfoPayload info = BuildInfoPayload(location, 0, 1);
  // The location fills bytes 0 to 31 with no room for a terminator, and the two flags follow at 32
  // and 33 in argument order.
  EXPECT_EQ(info[31], 'x');
  EXPECT_EQ(info[32], 0);
  EXPECT_EQ(info[33], 1);
  CopyLocation("Hall", location);
  // The payload is a temporary that lives until the end of this statement, so the reply must hold
  // its own copy of the text.
  InfoReply parsed = ParseInfoPayload(BuildInfoPayload(location, 1, 0).data());
  EXPECT_STREQ(parsed.szLocation, "Hall");
  EXPECT_EQ(parsed.bCanAutoRestart, 1);
}

TEST(DatagramMessages, RequestPayloadsAndReplyLengths) {
  // The delay is a 32-bit number after two single bytes, high byte first: 0x0000012C = 300.
  auto sw = BuildSwitchOffPayload({2, 0, 0x0000012C});
  EXPECT_EQ(sw, (std::array<uint8_t, 6>{2, 0, 0, 0, 0x01, 0x2C}));
  SwitchOffRequest s = ParseSwitchOffPayload(sw.data());
  EXPECT_EQ(s.dwRestartDelay, 300u);
  auto c = BuildControlPayload({1, 0});
  EXPECT_EQ(ParseControlPayload(c.data()).bAutoRestart, 1);
  // The expected length is the payload plus four bytes of frame: 34 + 4 = 38, 131 + 4 = 135, 27 +
  // 4 = 31. A type that is no reply, such as 0x03, gives 0.
  EXPECT_EQ(ExpectedReplyLength(0x81), 38u);
  EXPECT_EQ(ExpectedReplyLength(0x82), 135u);
  EXPECT_EQ(ExpectedReplyLength(0x83), 31u);
  EXPECT_EQ(ExpectedReplyLength(0x84), 4u);
  EXPECT_EQ(ExpectedReplyLength(0x85), 4u);
  EXPECT_EQ(ExpectedReplyLength(0x03), 0u);
  EXPECT_NE(kPermitValue, 0);
}

// Collects what a socket hands to its owner.
struct Collector : DatagramOwner {
  struct Got {
    std::string address;
    uint16_t port;
    std::vector<uint8_t> frame;
    std::string local;
  };
  std::vector<Got> got;
  void OnFrame(const std::string& address, uint16_t port, const uint8_t* frame,
               size_t length) override {
    // The bytes are copied, so a test can look at them after the handler has returned.
    got.push_back({address, port, std::vector<uint8_t>(frame, frame + length), {}});
  }
  // Records through OnFrame, then adds the local address to that entry. The hook runs last, so the
  // frame is already stored when a test closes the socket from it.
  void OnFrameTo(const std::string& address, uint16_t port, const std::string& local,
                 const uint8_t* frame, size_t length) override {
    OnFrame(address, port, frame, length);
    got.back().local = local;
    if (onFrame) onFrame();
  }
  std::function<void()> onFrame;
};

// Runs the event loop until the condition holds or five seconds have passed, since the socket
// delivers nothing without it. The condition is asked once more at the end, so one met in the last
// round still counts.
bool WaitFor(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

class DatagramSocketTest : public ::testing::Test {
 protected:
  // QCoreApplication keeps references to argc and argv, so they are static and outlive it. It is
  // made only if none exists, as a process can have just one.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "datagram_test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  }
};

TEST_F(DatagramSocketTest, ValidFramesReachTheOwnerInvalidOnesAreDropped) {
  Collector owner;
  CDatagramSocket sock;
  // Port 0 lets the system choose a free port, so tests running side by side do not collide.
  ASSERT_TRUE(sock.Create(&owner, 0, QHostAddress(QHostAddress::LocalHost)));
  uint16_t port = sock.LocalPort();
  ASSERT_NE(port, 0);

  QUdpSocket peer;
  ASSERT_TRUE(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
  // The bad frames go first: once the good one has arrived, the others have had their turn. This
  // one has a sum of 4 instead of 3; the next is longer than the 259 bytes a frame can have.
  const char bad[] = {3, 0, 4, 0};
  peer.writeDatagram(bad, 4, QHostAddress(QHostAddress::LocalHost), port);
  std::vector<uint8_t> oversize(300, 0);
  peer.writeDatagram(reinterpret_cast<const char*>(oversize.data()), 300,
                     QHostAddress(QHostAddress::LocalHost), port);
  const char good[] = {3, 0, 3, 0};
  peer.writeDatagram(good, 4, QHostAddress(QHostAddress::LocalHost), port);

  ASSERT_TRUE(WaitFor([&] { return !owner.got.empty(); }));
  // Give any wrongly accepted datagram a chance to show up too.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_EQ(owner.got.size(), 1u);
  EXPECT_EQ(owner.got[0].address, "127.0.0.1");
  EXPECT_EQ(owner.got[0].port, peer.localPort());
  EXPECT_EQ(owner.got[0].frame, (std::vector<uint8_t>{3, 0, 3, 0}));

  // And the way back.
  const uint8_t payload[2] = {0, 1};
  ASSERT_TRUE(sock.SendFrame("127.0.0.1", peer.localPort(), 0x84, payload, 2));
  ASSERT_TRUE(WaitFor([&] { return peer.hasPendingDatagrams(); }));
  QByteArray back(64, 0);
  qint64 n = peer.readDatagram(back.data(), back.size());
  // Two payload bytes and four bytes of frame.
  ASSERT_EQ(n, 6);
  EXPECT_EQ(static_cast<uint8_t>(back[0]), 0x84);
  EXPECT_TRUE(CheckFrame(reinterpret_cast<const uint8_t*>(back.data()), 6));
}

TEST_F(DatagramSocketTest, PortIsHeldExclusively) {
  Collector owner;
  CDatagramSocket first, second;
  ASSERT_TRUE(first.Create(&owner, 0, QHostAddress(QHostAddress::AnyIPv4)));
  // Both sockets ask for the same port on all addresses, so the second must fail, and it then
  // refuses to send as well.
  EXPECT_FALSE(second.Create(&owner, first.LocalPort(), QHostAddress(QHostAddress::AnyIPv4)));
  EXPECT_FALSE(second.SendFrame("127.0.0.1", 9, 1, nullptr, 0));
  EXPECT_FALSE(first.SendFrame("not an address", 9, 1, nullptr, 0));
  first.Close();
  EXPECT_FALSE(first.IsOpen());
}

// What the peer got: the sender's address and the frame's type, or an empty address.
std::pair<QString, int> Receive(QUdpSocket& peer) {
  if (!WaitFor([&] { return peer.hasPendingDatagrams(); })) return {};
  QByteArray back(64, 0);
  QHostAddress from;
  qint64 n = peer.readDatagram(back.data(), back.size(), &from);
  // No frame is shorter than four bytes. The empty pair matches no expected reply, so a timeout or
  // a short datagram fails the comparison in the caller.
  if (n < 4) return {};
  // Through uint8_t, because a plain char may be signed and 0x83 would come out negative.
  return {from.toString(), static_cast<uint8_t>(back[0])};
}

// A machine answers under several addresses (127.0.1.1 for its own host name, secondary and
// floating addresses); a reply has to leave from the one the request went to.
TEST_F(DatagramSocketTest, ReportsWhereADatagramWentAndRepliesFromThere) {
  Collector owner;
  CDatagramSocket sock;
  ASSERT_TRUE(sock.Create(&owner, 0, QHostAddress(QHostAddress::AnyIPv4)));
  QUdpSocket peer;
  ASSERT_TRUE(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
  const char good[] = {3, 0, 3, 0};
  for (const char* to : {"127.0.0.2", "127.10.0.200", "127.0.0.1"}) {
    SCOPED_TRACE(to);
    // Without this the wait would end at once on the entry of the round before.
    owner.got.clear();
    peer.writeDatagram(good, 4, QHostAddress(QString::fromLatin1(to)), sock.LocalPort());
    ASSERT_TRUE(WaitFor([&] { return !owner.got.empty(); }));
    EXPECT_EQ(owner.got[0].address, "127.0.0.1");
    EXPECT_EQ(owner.got[0].local, to);
    ASSERT_TRUE(
        sock.SendFrame("127.0.0.1", peer.localPort(), 0x83, nullptr, 0, owner.got[0].local));
    EXPECT_EQ(Receive(peer), std::make_pair(QString::fromLatin1(to), 0x83));
  }
  // Without a source the system picks one: for a peer on 127.0.0.1 that is 127.0.0.1.
  ASSERT_TRUE(sock.SendFrame("127.0.0.1", peer.localPort(), 0x81, nullptr, 0));
  EXPECT_EQ(Receive(peer), std::make_pair(QStringLiteral("127.0.0.1"), 0x81));
  // A source that is no address fails the call instead of leaving the choice to the system.
  EXPECT_FALSE(sock.SendFrame("127.0.0.1", peer.localPort(), 0x81, nullptr, 0, "no address"));
}

// A socket bound elsewhere (the one systemd passes under socket activation: blocking, no
// IP_PKTINFO) serves as one of our own: a reply still leaves from the address asked.
TEST_F(DatagramSocketTest, AnAdoptedSocketServesAndRepliesFromTheAddressAsked) {
  // Made without flags, so it blocks and would be inherited by started programs. Adopt has to
  // change both and turn on the reporting of local addresses.
  const int bound = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(bound, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The address is zeroed, which means every local address and a port chosen by the system.
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  Collector owner;
  CDatagramSocket sock;
  // From here the descriptor belongs to sock, so the test does not close it.
  ASSERT_TRUE(sock.Adopt(&owner, bound));
  ASSERT_NE(sock.LocalPort(), 0);
  EXPECT_NE(::fcntl(bound, F_GETFL) & O_NONBLOCK, 0) << "the event loop must never block";
  EXPECT_NE(::fcntl(bound, F_GETFD) & FD_CLOEXEC, 0) << "no program started may inherit it";
  QUdpSocket peer;
  ASSERT_TRUE(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
  const char good[] = {3, 0, 3, 0};
  peer.writeDatagram(good, 4, QHostAddress("127.0.0.2"), sock.LocalPort());
  ASSERT_TRUE(WaitFor([&] { return !owner.got.empty(); }));
  EXPECT_EQ(owner.got[0].local, "127.0.0.2");
  ASSERT_TRUE(sock.SendFrame("127.0.0.1", peer.localPort(), 0x83, nullptr, 0, owner.got[0].local));
  EXPECT_EQ(Receive(peer), std::make_pair(QStringLiteral("127.0.0.2"), 0x83));

  // What is no IPv4 socket is refused, and closed all the same.
  const int local = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(local, 0);
  CDatagramSocket other;
  EXPECT_FALSE(other.Adopt(&owner, local));
  EXPECT_FALSE(other.IsOpen());
  // This holds only while nothing opens a descriptor in between, since the system would hand out
  // the same number again.
  EXPECT_EQ(::fcntl(local, F_GETFD), -1) << "closed";
  EXPECT_FALSE(other.Adopt(&owner, -1));
}

// The server answers from the addresses as the system gave them, never parsing text: they
// must be the request's own, and the reply must leave from the address it went to.
TEST_F(DatagramSocketTest, RawAddressesReachTheOwnerAndTheReplyLeavesFromThere) {
  // Overrides the raw callback, so the text one must not be called as well; the counter has to
  // stay 0.
  struct RawCollector : DatagramOwner {
    void OnFrame(const std::string&, uint16_t, const uint8_t*, size_t) override { ++texts; }
    void OnFrameFrom(const DatagramSource& source, const uint8_t*, size_t) override {
      got.push_back(source);
    }
    std::vector<DatagramSource> got;
    int texts = 0;
  } owner;
  CDatagramSocket sock;
  ASSERT_TRUE(sock.Create(&owner, 0, QHostAddress(QHostAddress::AnyIPv4)));
  QUdpSocket peer;
  ASSERT_TRUE(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
  const char good[] = {3, 0, 3, 0};
  for (const char* to : {"127.0.0.2", "127.10.0.200", "127.0.0.1"}) {
    SCOPED_TRACE(to);
    owner.got.clear();
    peer.writeDatagram(good, 4, QHostAddress(QString::fromLatin1(to)), sock.LocalPort());
    ASSERT_TRUE(WaitFor([&] { return !owner.got.empty(); }));
    const DatagramSource source = owner.got[0];
    EXPECT_EQ(source.SenderText(), "127.0.0.1");
    EXPECT_EQ(source.port, peer.localPort());
    // The local address means something only when this flag is set, so it is checked before the
    // address is used as a source.
    ASSERT_TRUE(source.hasLocal);
    EXPECT_EQ(source.LocalText(), to);
    ASSERT_TRUE(sock.SendFrame(source.sender, source.port, 0x83, nullptr, 0, &source.local));
    EXPECT_EQ(Receive(peer), std::make_pair(QString::fromLatin1(to), 0x83));
  }
  // With no source given the system picks one again. The entry read here is the one left by the
  // last round.
  ASSERT_TRUE(sock.SendFrame(owner.got[0].sender, peer.localPort(), 0x81, nullptr, 0));
  EXPECT_EQ(Receive(peer), std::make_pair(QStringLiteral("127.0.0.1"), 0x81));
  EXPECT_EQ(owner.texts, 0);
  // Without a local address the text form says so with an empty one.
  EXPECT_EQ(DatagramSource{}.LocalText(), "");
}

// A burst is handed over whole and in order, one datagram per wake-up; an owner that closes
// the socket from its handler gets nothing more.
TEST_F(DatagramSocketTest, DrainsEveryWaitingDatagramAndStopsWhenTheOwnerCloses) {
  Collector owner;
  CDatagramSocket sock;
  ASSERT_TRUE(sock.Create(&owner, 0, QHostAddress(QHostAddress::LocalHost)));
  QUdpSocket peer;
  ASSERT_TRUE(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
  // The payload is the running number, which lands at index 2 of the frame and shows the order of
  // arrival.
  auto sendAll = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const uint8_t payload[1] = {static_cast<uint8_t>(i)};
      std::vector<uint8_t> f = BuildFrame(3, payload, 1);
      peer.writeDatagram(reinterpret_cast<const char*>(f.data()), static_cast<qint64>(f.size()),
                         QHostAddress(QHostAddress::LocalHost), sock.LocalPort());
    }
  };
  // The event loop does not run while sending, so all 21 frames are waiting before the first is
  // read.
  sendAll(21);
  ASSERT_TRUE(WaitFor([&] { return owner.got.size() >= 21; }));
  for (size_t i = 0; i < owner.got.size(); ++i) EXPECT_EQ(owner.got[i].frame[2], i);

  owner.got.clear();
  // The first frame closes the socket while the other four are still waiting. The extra turn of
  // the event loop below gives them a chance to show up wrongly.
  owner.onFrame = [&] { sock.Close(); };
  sendAll(5);
  ASSERT_TRUE(WaitFor([&] { return !owner.got.empty(); }));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(owner.got.size(), 1u);
  EXPECT_FALSE(sock.IsOpen());
}

}  // namespace
}  // namespace trvx
