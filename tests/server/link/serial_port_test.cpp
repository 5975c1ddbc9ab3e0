// The serial port over a real pseudo-terminal mapped to a port number, and over a line
// double where a pseudo-terminal cannot show the behaviour.
#include "server/link/serial_port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include "platform/serial_port_map.h"
#include "tests/server/link/link_test_support.h"

namespace trvx {
namespace {

using namespace std::chrono_literals;
using test::FakeLines;
using test::FakeSerialDevice;

// The controlling side of a pseudo-terminal; its terminal side is what the port opens.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
  }
  ~Pty() { Close(); }
  // The other side goes away, as a device that is unplugged.
  void Close() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  const std::string& Path() const { return path_; }
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
  // Reads until `n` bytes arrived or 5 s passed.
  std::string Receive(size_t n) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + 5s;
    fcntl(master_, F_SETFL, O_NONBLOCK);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      char buf[64];
      ssize_t r = read(master_, buf, sizeof buf);
      if (r > 0)
        got.append(buf, r);
      else
        std::this_thread::sleep_for(5ms);
    }
    return got;
  }

 private:
  int master_ = -1;
  std::string path_;
};

constexpr const char* kSettings = "baud=2400 parity=N data=8 stop=1";

TEST(SerialSettings, ParsesTheLineSettingTexts) {
  platform::SerialSettings s;
  ASSERT_TRUE(platform::ParseSerialSettings("baud=9600 parity=N data=8 stop=1", s));
  EXPECT_EQ(s.baud, 9600u);
  EXPECT_EQ(s.parity, 'N');
  EXPECT_EQ(s.dataBits, 8);
  EXPECT_EQ(s.stopBits, 1);
  ASSERT_TRUE(platform::ParseSerialSettings("baud=1200 parity=e data=7 stop=2", s));
  EXPECT_EQ(s.parity, 'E');
  EXPECT_EQ(s.stopBits, 2);
  for (const char* bad : {"", "parity=N", "baud=1234", "baud=2400 stop=3", "baud=2400 data=9",
                          "baud=2400 parity=X", "baud=2400 flow=rts", "baud=-2400", "baud"})
    EXPECT_FALSE(platform::ParseSerialSettings(bad, s)) << bad;
}

TEST(SerialPort, PortWithoutDeviceDoesNotOpen) {
  test::ScopedRegistry registry;
  CSerialPort port;
  EXPECT_FALSE(port.Open(250, kSettings));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.PortNumber(), 0u);
  EXPECT_FALSE(port.Open(0, kSettings));
}

TEST(SerialPort, TalksThroughAMappedPseudoTerminal) {
  test::ScopedRegistry registry;
  Pty pty;
  ASSERT_FALSE(pty.Path().empty());
  ASSERT_TRUE(registry.MapPort(5, pty.Path()));

  CSerialPort port;
  EXPECT_FALSE(port.Open(5, "baud=2401"));  // a bad setting fails the open
  EXPECT_FALSE(port.IsOpen());
  ASSERT_TRUE(port.Open(5, kSettings));
  EXPECT_TRUE(port.IsOpen());
  EXPECT_EQ(port.PortNumber(), 5u);

  // Nothing waiting: -1 at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.ReadByte(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  ASSERT_TRUE(port.Write(std::string("Q1\r")));
  EXPECT_EQ(pty.Receive(3), "Q1\r");

  pty.Send(std::string("(\xff\r", 3));
  std::string got;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (int b; (b = port.ReadByte()) >= 0;) got += static_cast<char>(b);
        return got.size() >= 3;
      },
      5s));
  EXPECT_EQ(got, std::string("(\xff\r", 3));

  // A second open of the same line is refused while it is held (unless we are root, who
  // may always open it).
  if (geteuid() != 0) {
    CSerialPort other;
    EXPECT_FALSE(other.Open(5, kSettings));
  }
  // A pseudo-terminal has no modem lines: the calls report failure instead of pretending.
  bool cts = false, dcd = false;
  EXPECT_FALSE(port.GetLines(cts, dcd));
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.ReadByte(), -1);
}

// Before a request the line is cleared of what came in unasked, but a command sent just
// before (a switch-off that awaits no answer) still goes out whole.
TEST(SerialPort, DiscardDropsWhatArrivedAndKeepsWhatIsSent) {
  test::ScopedRegistry registry;
  Pty pty;
  ASSERT_TRUE(registry.MapPort(5, pty.Path()));
  CSerialPort port;
  ASSERT_TRUE(port.Open(5, kSettings));
  pty.Send("(000.0 late answer\r");
  ASSERT_TRUE(port.Write(std::string("S01\r")));
  std::this_thread::sleep_for(50ms);
  port.Discard();
  EXPECT_EQ(port.ReadByte(), -1);
  EXPECT_EQ(pty.Receive(4), "S01\r");
  EXPECT_FALSE(port.HungUp());

  pty.Close();
  EXPECT_TRUE(port.HungUp());
  EXPECT_EQ(port.ReadByte(), -1);
  EXPECT_TRUE(port.HungUp());
  port.Close();
  EXPECT_FALSE(port.HungUp());
}

TEST(SerialPort, ClosedPortTouchesNoDevice) {
  auto lines = std::make_shared<FakeLines>();
  CSerialPort port([&](uint32_t) { return std::make_unique<FakeSerialDevice>(lines); });
  EXPECT_FALSE(port.SetLines(true, false));
  bool cts, dcd;
  EXPECT_FALSE(port.GetLines(cts, dcd));
  EXPECT_FALSE(port.Write(std::string("x")));
  EXPECT_FALSE(port.Purge());
  EXPECT_TRUE(lines->sets.empty());
  EXPECT_TRUE(lines->written.empty());
}

TEST(SerialPort, WriteFinishesAPartlyAcceptedCommand) {
  auto lines = std::make_shared<FakeLines>();
  lines->maxWriteChunk = 5;
  CSerialPort port([&](uint32_t) { return std::make_unique<FakeSerialDevice>(lines); });
  ASSERT_TRUE(port.Open(3, kSettings));
  ASSERT_TRUE(port.Write(std::string("^S004ATR1")));
  EXPECT_EQ(lines->written, "^S004ATR1");
  ASSERT_TRUE(port.SetLines(true, false));
  EXPECT_EQ(lines->sets.back(), std::make_pair(true, false));
}

TEST(SerialPort, WriteToABlockedLineGivesUp) {
  auto lines = std::make_shared<FakeLines>();
  lines->stalled = true;
  CSerialPort port([&](uint32_t) { return std::make_unique<FakeSerialDevice>(lines); });
  ASSERT_TRUE(port.Open(3, kSettings));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(port.Write(std::string("S01\r")));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(CSerialPort::kWriteStallMs - 50));
  EXPECT_LT(took, 10s);
}

TEST(SerialPortMap, NumbersComeFromTheStore) {
  test::ScopedRegistry registry;
  platform::RegistryStore store = registry.Store();
  ASSERT_TRUE(store.SetString(platform::kSerialCommKey, "/dev/pts/77", "COM7"));
  ASSERT_TRUE(store.SetString(platform::kSerialCommKey, "/dev/pts/78", "com12"));
  ASSERT_TRUE(store.SetString(platform::kSerialCommKey, "/dev/pts/79", "LPT1"));
  ASSERT_TRUE(store.SetNumber(platform::kSerialCommKey, "/dev/pts/80", 3));
  EXPECT_EQ(platform::SerialDeviceForPort(store, 7), "/dev/pts/77");
  EXPECT_EQ(platform::SerialDeviceForPort(store, 12), "/dev/pts/78");
  EXPECT_EQ(platform::SerialDeviceForPort(store, 1), "");
  EXPECT_EQ(platform::SerialDeviceForPort(store, 3), "");

  // Filling the map from the devices present keeps what was there.
  EXPECT_TRUE(platform::RefreshSerialPortMap(store));
  EXPECT_EQ(platform::SerialDeviceForPort(store, 7), "/dev/pts/77");
  std::vector<std::string> names = platform::SerialPortNames(store);
  ASSERT_GE(names.size(), 2u);
  EXPECT_NE(std::find(names.begin(), names.end(), "COM7"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "COM12"), names.end());
  // Ordered by number, each once.
  std::vector<uint32_t> numbers;
  for (const auto& n : names) numbers.push_back(std::stoul(n.substr(3)));
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());

  // Devices found are never given a number already taken.
  std::vector<platform::SerialPortEntry> existing = platform::SerialPortMap(store);
  for (const auto& added : platform::DetectSerialDevices(existing))
    for (const auto& e : existing) {
      EXPECT_NE(added.port, e.port);
      EXPECT_NE(added.device, e.device);
    }
}

}  // namespace
}  // namespace trvx
