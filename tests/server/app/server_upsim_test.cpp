// The server in front of a simulated UPS on a pseudo-terminal: what clients see and what
// reaches the UPS.
#include <gtest/gtest.h>

#include <QUdpSocket>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/datagram_frame.h"
#include "common/datagram_messages.h"
#include "common/shared_memory.h"
#include "platform/registry_store.h"
#include "server/app/server_config.h"
#include "server/app/server_dlg.h"
#include "tests/server/app/server_test_support.h"
#include "tools/upsim/upsim_process.h"

namespace trvx {
namespace {

using Bytes = std::vector<uint8_t>;

class ServerUpsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureCoreApp();
    test::LoadPolishTexts();
    ASSERT_TRUE(dir_.isValid());
    // Only the server's own store maps COM7: the serial port must be looked up there.
    registryPath_ = dir_.filePath("registry").toStdString();
    ASSERT_TRUE(client_.bind(QHostAddress(QHostAddress::LocalHost), 0));
    shm_ = test::UniqueShmName();
  }
  void TearDown() override {
    server_.reset();
    permit_.Close();
    CSharedMemory::Remove(shm_);
  }

  void Start(const std::vector<std::string>& upsimArgs) {
    std::string error;
    ASSERT_TRUE(ups_.Start(upsimArgs, &error)) << error;
    platform::RegistryStore registry(registryPath_);
    ASSERT_TRUE(registry.SetString(platform::kSerialCommKey, ups_.PtyPath(), "COM7"));
    ServerConfig config;
    config.nPort = 7;
    config.sLocation = "UPS room";
    std::string path = dir_.filePath("TrvxS.cfg").toStdString();
    ASSERT_TRUE(SaveServerConfig(path, config));
    ServerOptions o;
    o.serverPort = 0;
    o.clientPort = client_.localPort();
    o.bindAddress = QHostAddress(QHostAddress::LocalHost);
    o.sharedMemoryName = shm_;
    o.configPath = path;
    o.registryPath = registryPath_;
    o.link.timeoutPercent = 30;
    o.link.flagDir = dir_.path().toStdString();
    server_ = std::make_unique<CServerDlg>(view_, 0, o);
    ASSERT_TRUE(server_->Init());
    ASSERT_TRUE(permit_.Create(shm_, kSharedMemorySize));
  }

  std::vector<Bytes> Exchange(const Bytes& bytes) {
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
      b.resize(static_cast<size_t>(std::max<qint64>(n, 0)));
      replies.push_back(b);
    }
    return replies;
  }
  static Bytes Frame(uint8_t type, const Bytes& payload = {}) {
    return BuildFrame(type, payload.data(), payload.size());
  }
  void GivePermit() { ASSERT_TRUE(permit_.Write(&kPermitValue, 1, kPermitOffset)); }

  QTemporaryDir dir_;
  std::string registryPath_, shm_;
  QUdpSocket client_;
  test::RecordingView view_;
  CSharedMemory permit_;
  upsim::UpsimProcess ups_;
  std::unique_ptr<CServerDlg> server_;
};

TEST_F(ServerUpsimTest, Q1UpsIsReportedAndSwitchedOffOnlyWithPermit) {
  Start({"--protocol", "q1", "--time-factor", "60"});
  ASSERT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateNormal; }, 60000))
      << "tray state " << int(server_->TrayState());
  EXPECT_EQ(view_.trayTip, LoadStr(57351));

  auto info = Exchange(Frame(MSG_GET_INFO));
  ASSERT_EQ(info.size(), 1u);
  InfoReply i = ParseInfoPayload(FramePayload(info[0].data()));
  EXPECT_STREQ(i.szLocation, "UPS room");
  EXPECT_EQ(i.bCanSwitchOff, 1);
  auto ident = Exchange(Frame(MSG_GET_IDENT));
  ASSERT_EQ(ident.size(), 1u);
  UPSStatusRecord rec;
  ParseIdentPayload(FramePayload(ident[0].data()), rec);
  EXPECT_EQ(rec.bHasManufacturer, 1);
  EXPECT_EQ(FieldText(rec.szManufacturer).substr(0, 3), "Kyd");

  auto status = Exchange(Frame(MSG_GET_STATUS));
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(ParseStatusPayload(FramePayload(status[0].data()), rec), -1);
  EXPECT_EQ(rec.wInputVoltage, 2304);
  EXPECT_EQ(rec.wLoad, 45);
  EXPECT_EQ(rec.nStatus, 0);

  // Mains failure reaches the tray and the next status reply.
  EXPECT_EQ(ups_.Send("mains fail"), "ok mains fail");
  ASSERT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateOnBattery; }, 20000));
  status = Exchange(Frame(MSG_GET_STATUS));
  ASSERT_EQ(status.size(), 1u);
  ParseStatusPayload(FramePayload(status[0].data()), rec);
  EXPECT_EQ(rec.nStatus, 1);

  // The restart option off is accepted by a Q1 UPS without any traffic.
  GivePermit();
  auto control = Exchange(Frame(MSG_CONTROL, {0, 0}));
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0], (Bytes{0x84, 0, 0x84, 0}));

  // A restart delay under a minute is refused: no reply.
  GivePermit();
  EXPECT_TRUE(Exchange(Frame(MSG_SWITCH_OFF, {2, 0, 0, 0, 0, 59})).empty());

  // Without the permit nothing reaches the UPS.
  EXPECT_TRUE(Exchange(Frame(MSG_SWITCH_OFF, {1, 1, 0, 0, 0, 0})).empty());
  for (const std::string& r : ups_.Requests()) ASSERT_NE(r.rfind("S01", 0), 0u) << r;

  GivePermit();
  auto off = Exchange(Frame(MSG_SWITCH_OFF, {1, 1, 0, 0, 0, 0}));
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0], (Bytes{0x85, 0, 0x85, 0}));
  EXPECT_TRUE(ups_.WaitForLog("S01"));
  EXPECT_EQ(ParseStatusPayload(server_->PublishedStatus().data(), rec), 60);
  // One simulated minute later the UPS is off.
  EXPECT_TRUE(test::WaitUntil(
      [&] { return ups_.Send("state").find("output=off") != std::string::npos; }, 20000))
      << ups_.Send("state");
}

// Restart delays are seconds in 32 bits; the caret UPS takes every one the mailbox carries
// (beyond 999,999 s its setting just has more digits), and a larger one is refused rather
// than cut to some other delay.
TEST_F(ServerUpsimTest, CaretRestartDelaysBeyondSixDigits) {
  Start({"--protocol", "caret", "--time-factor", "60"});
  ASSERT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateNormal; }, 60000))
      << "tray state " << int(server_->TrayState());
  // 1,000,000 s.
  GivePermit();
  auto off = Exchange(Frame(MSG_SWITCH_OFF, {2, 0, 0x00, 0x0F, 0x42, 0x40}));
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0], (Bytes{0x85, 0, 0x85, 0}));
  // The reply comes after the driver's last command, so the log already holds it.
  std::vector<std::string> requests = ups_.Requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "^S010STD1000060"), requests.end());
  // 2^31 s does not fit the mailbox: no reply, and no start delay reaches the UPS.
  const size_t sent = requests.size();
  GivePermit();
  EXPECT_TRUE(Exchange(Frame(MSG_SWITCH_OFF, {2, 0, 0x80, 0x00, 0x00, 0x00})).empty());
  requests = ups_.Requests();
  for (size_t i = sent; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].find("STD"), std::string::npos);
}

}  // namespace
}  // namespace trvx
