// The server in front of a signal-line interface (on a line double: a pseudo-terminal has
// no modem-control lines): the flag file for a switch-off after the shutdown, and the timed
// switch-off signal that the one-second timer gives and releases.
#include <gtest/gtest.h>

#include <QUdpSocket>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/datagram_frame.h"
#include "common/datagram_messages.h"
#include "common/shared_memory.h"
#include "server/app/server_config.h"
#include "server/app/server_dlg.h"
#include "server/link/serial_port.h"
#include "tests/server/app/server_test_support.h"
#include "tests/server/link/link_test_support.h"

namespace trvx {
namespace {

using Bytes = std::vector<uint8_t>;

// Drives a CServerDlg inside the test process over fake serial lines: requests go in as real UDP
// datagrams, and the effects are read from the replies, the shared block, the flag file and the
// recorded line settings. Start must come before the other helpers, since server_ is null until
// then. No timer runs, so the server's seconds pass only when a test calls Tick, and its clock
// moves only through clock_.
class ServerLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureCoreApp();
    test::LoadPolishTexts();
    // Port 0 lets the system pick a free port. Start passes that number on as the client port, so
    // the bind has to come first.
    ASSERT_TRUE(client_.bind(QHostAddress(QHostAddress::LocalHost), 0));
    shm_ = test::UniqueShmName();
    lines_ = std::make_shared<test::FakeLines>();
  }
  void TearDown() override {
    // The server goes first because it was given the address of clock_; the block's name is
    // removed last, once the server and permit_ are done with it.
    server_.reset();
    permit_.Close();
    CSharedMemory::Remove(shm_);
  }

  void Start(uint32_t port, uint32_t language) {
    ServerConfig config;
    config.nPort = port;
    config.dwLanguage = language;
    std::string path = dir_.File("TrvxS.cfg");
    ASSERT_TRUE(SaveServerConfig(path, config));
    ServerOptions o;
    // The server's port is also picked by the system; Exchange asks BoundPort for it.
    o.serverPort = 0;
    o.clientPort = client_.localPort();
    o.bindAddress = QHostAddress(QHostAddress::LocalHost);
    o.sharedMemoryName = shm_;
    o.configPath = path;
    o.registryPath = registry_.Path();
    o.clock = &clock_;
    o.runTimer = false;
    o.link.timeoutPercent = 2;  // the command protocols get no answer here
    o.link.flagDir = dir_.Path();
    // The opener captures its own shared pointer, so every device it opens records into the same
    // FakeLines, which outlives the device.
    auto lines = lines_;
    o.link.opener = [lines](uint32_t) -> std::unique_ptr<platform::SerialDevice> {
      return std::make_unique<test::FakeSerialDevice>(lines);
    };
    server_ = std::make_unique<CServerDlg>(view_, language, o);
    ASSERT_TRUE(server_->Init());
    ASSERT_TRUE(permit_.Create(shm_, kSharedMemorySize));
    ASSERT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateNormal; }, 60000));
  }

  // Sends one frame and returns every datagram waiting afterwards, or an empty vector if there was
  // no reply.
  std::vector<Bytes> Exchange(const Bytes& bytes) {
    // Read before sending: a frame counted before this snapshot would leave the wait below looking
    // for one more.
    uint64_t before = server_->FramesSeen();
    client_.writeDatagram(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<qint64>(bytes.size()), QHostAddress(QHostAddress::LocalHost),
                          server_->BoundPort());
    // A command's reply leaves once the polling thread has carried it out.
    EXPECT_TRUE(test::WaitUntil(
        [&] { return server_->FramesSeen() > before && !server_->CommandPending(); }));
    std::vector<Bytes> replies;
    while (client_.hasPendingDatagrams()) {
      Bytes b(512);
      qint64 n = client_.readDatagram(reinterpret_cast<char*>(b.data()), 512);
      // A failed read returns -1, which would become a huge size if it were not clamped to 0.
      b.resize(static_cast<size_t>(std::max<qint64>(n, 0)));
      replies.push_back(b);
    }
    return replies;
  }
  // Writes the permit anew each time, because a switch-off consumes it.
  std::vector<Bytes> SwitchOff(uint8_t afterShutdown) {
    EXPECT_TRUE(permit_.Write(&kPermitValue, 1, kPermitOffset));
    Bytes payload = {1, afterShutdown, 0, 0, 0, 0};
    return Exchange(BuildFrame(MSG_SWITCH_OFF, payload.data(), payload.size()));
  }
  // INT32_MIN stands for a missing reply, so it cannot pass for 0 or for the -1 expected when no
  // switch-off is pending.
  int32_t Countdown() {
    clock_.AdvanceMs(600);  // a fresh publish for every look
    auto r = Exchange(BuildFrame(MSG_GET_STATUS, nullptr, 0));
    if (r.size() != 1) return INT32_MIN;
    UPSStatusRecord rec;
    return ParseStatusPayload(FramePayload(r[0].data()), rec);
  }
  // With nothing recorded yet the result is {false, false}, which matches neither the rest pair
  // (false, true) nor the signal pair (true, false).
  std::pair<bool, bool> LastLines() {
    std::lock_guard<std::mutex> lock(lines_->mutex);
    return lines_->sets.empty() ? std::pair<bool, bool>{false, false} : lines_->sets.back();
  }

  test::TempDir dir_;
  test::ScopedRegistry registry_;
  std::shared_ptr<test::FakeLines> lines_;
  std::string shm_;
  QUdpSocket client_;
  platform::ManualClock clock_;
  test::RecordingView view_;
  CSharedMemory permit_;
  std::unique_ptr<CServerDlg> server_;
};

TEST_F(ServerLineTest, SwitchOffAfterShutdownLeavesTheFlagFile) {
  Start(3, 1);
  auto r = SwitchOff(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (Bytes{0x85, 0, 0x85, 0}));
  std::ifstream in(dir_.File("TurnOff.flg"), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "31");
  // With the after-shutdown byte set, the request ends up in the file and no countdown stays
  // pending.
  EXPECT_FALSE(server_->Shared().SwitchOffPending());
}

// A client on this computer gets no reply while the line is held by another program: the
// block tells it why, and stops telling once the line is free.
TEST_F(ServerLineTest, AHeldLineIsNamedInTheSharedBlockForTheLocalClient) {
  Start(3, 1);
  auto note = [&] {
    char text[kServerNoteSize] = {};
    EXPECT_TRUE(permit_.Read(text, sizeof text, kServerNoteOffset));
    return std::string(text, strnlen(text, sizeof text));
  };
  // The note reaches the block during a tick, so each change below is followed by one before the
  // block is read.
  server_->Tick();
  EXPECT_EQ(note(), "");
  testing::internal::CaptureStderr();
  NoteHeldLine("/dev/ttyS9", true, 812);
  testing::internal::GetCapturedStderr();
  server_->Tick();
  EXPECT_EQ(note(), "the serial line /dev/ttyS9 is in use by another program (pid 812)");
  // NoteHeldLine takes no server, so this also keeps the note from lasting into later tests of the
  // process.
  NoteHeldLine("/dev/ttyS9", false, 0);
  server_->Tick();
  EXPECT_EQ(note(), "");
}

TEST_F(ServerLineTest, TimerGivesTheSignalOnThe60thTickAndReleasesItOnThe69th) {
  Start(2, 0);
  ASSERT_EQ(SwitchOff(0).size(), 1u);
  EXPECT_TRUE(server_->Shared().SwitchOffPending());
  auto tick = [&] {
    clock_.AdvanceMs(1000);
    server_->Tick();
  };
  for (int i = 1; i <= 59; ++i) tick();
  EXPECT_EQ(LastLines(), std::make_pair(false, true));  // lines at rest
  tick();                                               // 60th
  EXPECT_EQ(LastLines(), std::make_pair(true, false));  // the switch-off signal
  // The tray state follows in real time, not on the manual clock, hence the wait.
  EXPECT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateOff; }, 10000));
  EXPECT_EQ(view_.trayTip, LoadStr(57358));
  EXPECT_EQ(Countdown(), 0);  // held at 0 while pending
  // Countdown moves the clock but does not tick, so the count resumes at 61. The signal lasts nine
  // ticks, 60 to 69, although the two Countdown calls stretch that to 9 * 1000 + 2 * 600 = 10200
  // ms on the clock.
  for (int i = 61; i <= 68; ++i) tick();
  EXPECT_TRUE(server_->Shared().SwitchOffPending());
  EXPECT_EQ(Countdown(), 0);
  tick();  // 69th
  EXPECT_EQ(LastLines(), std::make_pair(false, true));
  EXPECT_FALSE(server_->Shared().SwitchOffPending());
  EXPECT_FALSE(server_->SwitchOffSequenceRunning());
  EXPECT_EQ(Countdown(), -1);
}

}  // namespace
}  // namespace trvx
