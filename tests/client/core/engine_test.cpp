// The monitor engine against a server peer on loopback: the request sequence, replies,
// communication loss, shared addresses, the switch-off requests and the exit sequence.
#include "client/core/monitor_controller.h"
#include "client/core/status_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QHostInfo>
#include <QUdpSocket>
#include <algorithm>
#include <cstdio>
#include <random>

#include "client/events/event_log.h"
#include "client/events/scheduler.h"
#include "common/shared_memory.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "tests/client/core/engine_test_util.h"
#include "tests/client/core/test_monitor_settings.h"

namespace trvx {
namespace {

using test::LogCodes;
using test::ReadLog;
using test::WaitFor;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    test::LoadEnglishTexts();
    shmName = "TrvxEngineTest" + std::to_string(::getpid());
  }
  void TearDown() override {
    controller.reset();
    CSharedMemory::Remove(shmName);
  }

  // Writes the configuration with one entry per address, all polled at `port`.
  void WriteConfig(const std::vector<std::string>& addresses, uint16_t port) {
    ClientConfig cfg;
    cfg.options.nPort = port;
    uint32_t id = 1;
    for (const std::string& a : addresses) {
      auto e = std::make_unique<CUPSConfig>();
      e->sAddress = a;
      e->dwId = id++;
      cfg.aUps.push_back(std::move(e));
    }
    ConfigFile(dir.Path()).SaveConfig(cfg);
  }

  // Writes entries (address, stored bLocal) polled at `port` and a daily switch-off task at
  // 22:00; the local time is 08:00 of that day.
  void WriteConfigWithDailyTask(const std::vector<std::pair<std::string, uint8_t>>& entries,
                                uint16_t port) {
    ClientConfig cfg;
    cfg.options.nPort = port;
    for (const auto& [address, local] : entries) {
      auto e = std::make_unique<CUPSConfig>();
      e->sAddress = address;
      e->dwId = static_cast<uint32_t>(cfg.aUps.size() + 1);
      e->bLocal = local;
      cfg.aUps.push_back(std::move(e));
    }
    auto task = std::make_unique<CTaskConfig>();
    task->nAction = 1;
    task->nRepeat = 1;
    task->tWhen = TaskDateTime{2024, 3, 6, 22, 0, 0};
    cfg.aTasks.push_back(std::move(task));
    ConfigFile(dir.Path()).SaveConfig(cfg);
    clock.SetLocalTime(2024, 3, 6, 8, 0, 0);
  }

  // Starts the controller; no timer runs, the test makes the passes. The fake servers
  // stand on 127.0.0.2 as another computer would, so only 127.0.0.1 is this one.
  void Start(const std::function<void(MonitorSettings&)>& adjust = {}) {
    MonitorSettings s = test::TestMonitorSettings(dir.Path(), shmName);
    s.loopbackIsLocal = false;
    if (adjust) adjust(s);
    controller = std::make_unique<CMonitorController>(view, clock, shutdown, registry, s);
    ASSERT_TRUE(controller->OnInitDialog());
  }

  // One timer pass, then time for the datagrams it caused to come and go.
  void Pass(int settleMs = 60) {
    clock.AdvanceSeconds(1);
    controller->OnMonitorTimer();
    test::Settle(settleMs);
  }
  void SkipStartPause() {
    for (int i = 0; i < 8; ++i) controller->OnMonitorTimer();
  }
  CUPSConfig& Entry(size_t i) { return *controller->Config().aUps[i]; }
  std::string LogPath() const { return dir.File("TrvxC.log"); }

  test::ModelTempDir dir;
  std::string shmName;
  platform::RegistryStore registry{dir.File("registry")};
  platform::ManualClock clock;
  test::RecordingShutdown shutdown;
  test::RecordingView view;
  std::unique_ptr<CMonitorController> controller;
};

TEST_F(EngineTest, NinthTickAsksForInfoAndTheOtherRequestsFollowAtOnce) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2"}, server.Port());
  Start();
  EXPECT_EQ(ReadLog(LogPath()).at(0).code, EVENT_PROGRAM_STARTUP);
  SkipStartPause();
  test::Settle();
  EXPECT_TRUE(server.requests.empty());  // eight ticks of rest

  Pass();
  ASSERT_TRUE(WaitFor([&] { return server.requests.size() >= 3; }));
  test::Settle();
  EXPECT_EQ(server.requests, (std::vector<uint8_t>{MSG_GET_INFO, MSG_GET_IDENT, MSG_GET_STATUS}));
  CUPSConfig& e = Entry(0);
  EXPECT_EQ(e.sIpAddress, "127.0.0.2");
  EXPECT_EQ(e.bLocal, 0);
  EXPECT_EQ(e.sLocation, "Server room");
  EXPECT_EQ(e.bCanSwitchOff, 1);
  // The texts as the server keeps them, padded; the ratings lookup trims them.
  EXPECT_EQ(e.sManufacturer, "Halvorn" + std::string(25, ' '));
  EXPECT_EQ(e.sModel.rfind("Guard 1000  ", 0), 0u);
  EXPECT_EQ(e.nRequest, MSG_GET_STATUS);
  EXPECT_EQ(e.nLastStatus, STATE_NORMAL);
  EXPECT_EQ(e.readings.wInputVoltage, 2300);
  EXPECT_EQ(e.nNoReply, 0u);

  Pass();
  ASSERT_TRUE(WaitFor([&] { return server.requests.size() >= 4; }));
  test::Settle();
  EXPECT_EQ(server.requests.size(), 4u);
  EXPECT_EQ(server.requests.back(), MSG_GET_STATUS);
  // The first status is no "mains present".
  EXPECT_EQ(LogCodes(LogPath()), (std::vector<int>{EVENT_PROGRAM_STARTUP}));
}

TEST_F(EngineTest, FourPassesWithoutReplyMeanCommunicationLoss) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2"}, server.Port());
  Start();
  SkipStartPause();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
  server.SetStatus(1, 0);  // on battery
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_ON_BATTERY; }));

  server.answerQueries = false;
  for (int i = 0; i < 3; ++i) Pass();
  EXPECT_EQ(Entry(0).nLastStatus, STATE_ON_BATTERY);
  EXPECT_EQ(Entry(0).nNoReply, 3u);
  Pass();
  EXPECT_EQ(Entry(0).nLastStatus, STATE_NO_COMMUNICATION);
  EXPECT_EQ(Entry(0).nRequest, MSG_GET_INFO);  // polling starts over
  EXPECT_EQ(Entry(0).readings.wInputVoltage, kValueNotReceived);
  EXPECT_EQ(LogCodes(LogPath()), (std::vector<int>{EVENT_PROGRAM_STARTUP, EVENT_MAINS_FAILURE,
                                                   EVENT_COMM_LOSS_ON_BATTERY}));
  EXPECT_EQ(view.trayAlarms.back(), true);

  // The server answers again: the state comes back and raises its event.
  server.answerQueries = true;
  server.SetStatus(0, 0);
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
  EXPECT_EQ(LogCodes(LogPath()).back(), EVENT_MAINS_PRESENT);
  EXPECT_EQ(view.trayAlarms.back(), false);
}

TEST_F(EngineTest, TwoEntriesWithOneAddressBothTakeOneReply) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2", "127.0.0.2"}, server.Port());
  Start();
  SkipStartPause();
  Pass();
  ASSERT_TRUE(WaitFor([&] {
    return Entry(0).nLastStatus == STATE_NORMAL && Entry(1).nLastStatus == STATE_NORMAL;
  }));
  server.answerQueries = false;
  Pass();
  server.SetStatus(1, 1);  // battery low
  server.SendStatusTo(server.lastClient, server.lastClientPort);
  ASSERT_TRUE(WaitFor([&] {
    return Entry(0).nLastStatus == STATE_BATTERY_LOW && Entry(1).nLastStatus == STATE_BATTERY_LOW;
  }));
}

TEST_F(EngineTest, RepliesFromAnotherPortOrOfTheWrongLengthAreDropped) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  test::FakeServer stranger(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2", "127.0.0.2"}, server.Port());
  Start();
  SkipStartPause();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(1).nLastStatus == STATE_NORMAL; }));
  server.answerQueries = false;
  Pass();
  const QHostAddress client = server.lastClient;
  const uint16_t port = server.lastClientPort;

  stranger.SetStatus(1, 0);
  stranger.SendStatusTo(client, port);  // another port: ignored
  // A status reply one byte short ends the handling of that datagram.
  StatusPayload shortPayload{};
  server.SendTo(client, port, MSG_GET_STATUS | MSG_REPLY, shortPayload.data(), 26);
  test::Settle(150);
  EXPECT_EQ(Entry(0).nLastStatus, STATE_NORMAL);
  EXPECT_EQ(Entry(1).nLastStatus, STATE_NORMAL);
  EXPECT_EQ(Entry(1).nNoReply, 1u);
}

struct DeriveCase {
  const char* what;
  int8_t status;
  int8_t batteryLow;
  int32_t countdown;
  uint8_t requested;
  uint8_t state;
};

// A reader (the events-log window of another session) holds its shared lock on the log
// while the mains fail: the line waits and goes in, in order, as soon as the lock is gone.
TEST_F(EngineTest, AMainsFailureDuringAHeldReaderLockReachesTheLogAfterIt) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2"}, server.Port());
  Start();
  for (CUPSEventCfg& ev : Entry(0).aEvents) ev.bShutdown = 0;
  SkipStartPause();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));

  CEventLog reader(dir.Path());
  const int held = reader.OpenForReading();
  ASSERT_GE(held, 0);
  server.SetStatus(1, 0);
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_ON_BATTERY; }));
  server.SetStatus(0, 0);
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
  EXPECT_EQ(LogCodes(LogPath()), (std::vector<int>{EVENT_PROGRAM_STARTUP}));
  Pass();
  EXPECT_EQ(LogCodes(LogPath()), (std::vector<int>{EVENT_PROGRAM_STARTUP}));

  ::close(held);
  Pass();
  EXPECT_EQ(LogCodes(LogPath()),
            (std::vector<int>{EVENT_PROGRAM_STARTUP, EVENT_MAINS_FAILURE, EVENT_MAINS_PRESENT}));
}

TEST_F(EngineTest, StateDerivedFromStatusReplies) {
  const DeriveCase cases[] = {
      {"on battery", 1, 0, -1, 0, STATE_ON_BATTERY},
      {"battery low", 1, 1, -1, 0, STATE_BATTERY_LOW},
      {"bypass", 2, 0, -1, 0, STATE_ON_BYPASS},
      {"reducing", 3, 0, -1, 0, STATE_REDUCING},
      {"boosting", 4, 0, -1, 0, STATE_BOOSTING},
      {"off", 5, 0, -1, 0, STATE_OFF},
      {"countdown of the server", 0, 0, 45, 0, STATE_SWITCHING_OFF},
      {"countdown we asked for", 1, 0, 45, 1, STATE_ON_BATTERY},
      {"server lost its UPS", 0, -1, -1, 0, STATE_NO_COMMUNICATION},
      {"unknown status code keeps the state", 9, 0, -1, 0, STATE_NORMAL},
  };
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2"}, server.Port());
  Start();
  SkipStartPause();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
  server.answerQueries = false;
  // Only the states are looked at here: no shutdown may end the run in between.
  for (CUPSEventCfg& ev : Entry(0).aEvents) ev.bShutdown = 0;
  for (const DeriveCase& c : cases) {
    SCOPED_TRACE(c.what);
    CUPSConfig& e = Entry(0);
    e.nLastStatus = STATE_NORMAL;
    e.nRequest = MSG_GET_STATUS;
    e.nPending = 1;  // one request waits for this answer
    e.bSwitchOffRequested = c.requested;
    server.SetStatus(c.status, c.batteryLow, c.countdown);
    server.SendStatusTo(server.lastClient, server.lastClientPort);
    WaitFor([&] { return e.nLastStatus != STATE_NORMAL; }, 300);
    EXPECT_EQ(e.nLastStatus, c.state);
  }
}

TEST_F(EngineTest, RemoteEntryShutsDownWithoutAskingTheServer) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2"}, server.Port());
  Start();
  SkipStartPause();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
  server.SetStatus(1, 1);  // battery low: forced shutdown at once
  Pass();
  ASSERT_TRUE(WaitFor([&] { return !shutdown.calls.empty(); }));
  EXPECT_EQ(shutdown.calls, (std::vector<bool>{true}));
  EXPECT_TRUE(controller->Ended());
  EXPECT_EQ(controller->Result(), kIdCancel);
  EXPECT_TRUE(controller->ExitSequenceDone());
  for (uint8_t r : server.requests) EXPECT_NE(r, MSG_CONTROL);
  EXPECT_EQ(LogCodes(LogPath()), (std::vector<int>{EVENT_PROGRAM_STARTUP, EVENT_BATTERY_DISCHARGED,
                                                   EVENT_SYSTEM_SHUTDOWN, EVENT_PROGRAM_SHUTDOWN}));
}

TEST_F(EngineTest, LocalEntryAsksTheServerFirstWithThePermitByte) {
  test::FakeServer server(QHostAddress::LocalHost);
  WriteConfig({"127.0.0.1"}, server.Port());
  Start();
  EXPECT_EQ(Entry(0).bLocal, 1);
  CSharedMemory block;
  ASSERT_TRUE(block.Create(shmName, kSharedMemorySize));
  Entry(0).aEvents[EVENT_BATTERY_DISCHARGED].bAutoStart = 1;
  Entry(0).aEvents[EVENT_BATTERY_DISCHARGED].bSwitchOff = 1;
  SkipStartPause();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
  server.SetStatus(1, 1);
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nControlReq == MSG_CONTROL; }));
  EXPECT_TRUE(shutdown.calls.empty());
  Pass();  // the request goes out with this pass and is answered
  ASSERT_TRUE(WaitFor([&] { return !shutdown.calls.empty(); }));
  EXPECT_EQ(server.requests.back(), MSG_CONTROL);
  EXPECT_EQ(server.payloads.back(), (std::vector<uint8_t>{1, 1}));
  uint8_t permit = 0;
  ASSERT_TRUE(block.Read(&permit, 1, kPermitOffset));
  EXPECT_EQ(permit, kPermitValue);  // nobody consumed it: no real server here
  EXPECT_EQ(shutdown.calls, (std::vector<bool>{true}));
  EXPECT_EQ(Entry(0).nControlReq, 0);
}

// The client may start before the server has made the block's folder, or meet a block it
// must refuse; it tries again before every switch-off request and says when it cannot.
TEST_F(EngineTest, TheBlockIsOpenedAgainBeforeEverySwitchOffRequest) {
  const std::string folder = dir.File("run/shm");
  ASSERT_EQ(::mkdir(dir.File("run").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);  // not yet fit to carry a permit
  shmName = folder + "/Trvx3sharedmem";
  test::FakeServer server(QHostAddress::LocalHost);
  server.answerControl = false;
  WriteConfig({"127.0.0.1"}, server.Port());
  Start();
  SkipStartPause();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
  server.SetStatus(1, 1);
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nControlReq == MSG_CONTROL; }));
  testing::internal::CaptureStderr();
  Pass();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("cannot write the permit into the shared-memory block " + shmName),
            std::string::npos)
      << said;
  // The server has set its folder right in the meantime: the next request carries the permit.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  Pass();
  CSharedMemory block;
  ASSERT_TRUE(block.Create(shmName, kSharedMemorySize)) << block.Error();
  uint8_t permit = 0;
  ASSERT_TRUE(block.Read(&permit, 1, kPermitOffset));
  EXPECT_EQ(permit, kPermitValue);
  EXPECT_EQ(std::count(server.requests.begin(), server.requests.end(), MSG_CONTROL), 2);
}

// A local server whose serial line another program holds answers nothing; what it leaves in
// the shared block names the cause in the journal, once, and in the snapshot.
TEST_F(EngineTest, ALocalServerWithoutItsLineSaysWhyThroughTheBlock) {
  test::FakeServer server(QHostAddress::LocalHost);
  server.answerQueries = false;
  WriteConfig({"127.0.0.1"}, server.Port());
  Start();
  CSharedMemory block;
  ASSERT_TRUE(block.Create(shmName, kSharedMemorySize));
  const std::string note = "the serial line /dev/ttyS0 is in use by another program (pid 812)";
  ASSERT_TRUE(block.Write(note.c_str(), note.size() + 1, kServerNoteOffset));
  SkipStartPause();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 6; ++i) Pass();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Entry(0).nLastStatus, STATE_NO_COMMUNICATION);
  const std::string line =
      "TrvxC: 127.0.0.1: no communication with the UPS: the server says " + note + "\n";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line), said.rfind(line)) << "once: " << said;
  EXPECT_NE(
      SnapshotJson(controller->Config()).indexOf(QByteArray("\"noCommCause\":\"") + note.c_str()),
      -1);
  // The line free again: the cause goes with it.
  ASSERT_TRUE(block.Fill(0, kServerNoteSize, kServerNoteOffset));
  Pass();
  EXPECT_EQ(Entry(0).sNoCommCause, "");
}

TEST_F(EngineTest, UnansweredSwitchOffRequestLogs16AndShutsDownAnyway) {
  test::FakeServer server(QHostAddress::LocalHost);
  server.answerControl = false;
  WriteConfig({"127.0.0.1"}, server.Port());
  Start();
  SkipStartPause();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
  server.SetStatus(1, 1);
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nControlReq == MSG_CONTROL; }));
  for (int i = 0; i < 3; ++i) Pass();
  EXPECT_TRUE(shutdown.calls.empty());
  Pass();
  EXPECT_EQ(shutdown.calls, (std::vector<bool>{true}));
  EXPECT_EQ(std::count(server.requests.begin(), server.requests.end(), MSG_CONTROL), 3);
  const std::vector<int> codes = LogCodes(LogPath());
  EXPECT_NE(std::find(codes.begin(), codes.end(), LOG_SWITCH_OFF_ERROR), codes.end());
}

TEST_F(EngineTest, UnansweredScheduledSwitchOffLogs17) {
  test::FakeServer server(QHostAddress::LocalHost);
  server.answerSwitchOff = false;
  WriteConfig({"127.0.0.1"}, server.Port());
  clock.SetLocalTime(2024, 3, 6, 21, 59, 50);
  Start();
  auto task = std::make_unique<CTaskConfig>();
  task->nAction = 1;
  task->nRepeat = 0;
  task->tWhen = TaskDateTime{2024, 3, 6, 22, 0, 0};
  controller->Config().aTasks.push_back(std::move(task));
  ScheduleNextTask(*controller);
  ASSERT_EQ(controller->Scheduler().nextAction, 1);
  SkipStartPause();
  for (int i = 0; i < 10; ++i) Pass();  // 22:00:00: armed at the end of this pass
  ASSERT_TRUE(controller->Scheduler().taskInProgress);
  for (int i = 0; i < 3; ++i) Pass();
  EXPECT_EQ(std::count(server.requests.begin(), server.requests.end(), MSG_SWITCH_OFF), 3);
  // Mode 1, after the shutdown (event 9 shuts down by default), no restart delay.
  EXPECT_EQ(server.payloads.back(), (std::vector<uint8_t>{1, 1, 0, 0, 0, 0}));
  Pass();
  EXPECT_FALSE(controller->Scheduler().taskInProgress);
  EXPECT_EQ(controller->Scheduler().nextAction, 0);  // the once task is used up
  EXPECT_EQ(LogCodes(LogPath()).back(), LOG_TASK_ERROR);
}

TEST_F(EngineTest, ExitSequenceRunsOnce) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2", "192.0.2.9"}, server.Port());
  Start();
  controller->CloseMonitor();
  controller->CloseMonitor();
  controller->OnDestroy();
  EXPECT_EQ(LogCodes(LogPath()),
            (std::vector<int>{EVENT_PROGRAM_STARTUP, EVENT_PROGRAM_STARTUP, EVENT_PROGRAM_SHUTDOWN,
                              EVENT_PROGRAM_SHUTDOWN}));
  EXPECT_EQ(controller->BoundPort(), 0);  // the socket is closed
  // The configuration was saved, bLocal included.
  ClientConfig saved;
  ASSERT_TRUE(ConfigFile(dir.Path()).LoadConfig(saved));
  EXPECT_EQ(saved.aUps.size(), 2u);
  controller->OnMonitorTimer();  // no pass after the exit sequence
  test::Settle();
  EXPECT_TRUE(server.requests.empty());
}

TEST_F(EngineTest, HostNamesResolveAsynchronouslyAndLocalhostIsLocal) {
  test::FakeServer server(QHostAddress::LocalHost);
  WriteConfig({"localhost", "no-such-host.invalid"}, server.Port());
  Start();
  EXPECT_EQ(Entry(0).bPoll, 0);
  ASSERT_TRUE(WaitFor([&] { return Entry(0).bPoll && Entry(1).bPoll; }, 15000));
  EXPECT_EQ(Entry(0).sIpAddress, "127.0.0.1");
  EXPECT_EQ(Entry(0).bLocal, 1);
  EXPECT_TRUE(controller->Scheduler().localUpsListed);
  EXPECT_TRUE(Entry(1).sIpAddress.empty());
  // bLocal is stored: the file follows the lookups.
  EXPECT_TRUE(WaitFor([&] {
    ClientConfig saved;
    return ConfigFile(dir.Path()).LoadConfig(saved) && saved.aUps.size() == 2 &&
           saved.aUps[0]->bLocal == 1;
  }));
  // The failed lookup is polled without an address and is lost on the fourth pass.
  SkipStartPause();
  for (int i = 0; i < 4; ++i) Pass();
  EXPECT_EQ(Entry(1).nLastStatus, STATE_NO_COMMUNICATION);
  EXPECT_EQ(Entry(0).nLastStatus, STATE_NORMAL);
}

// Host-name lookups under the test's control: each started lookup is recorded under an
// id, and the test hands its result to the controller.
struct ScriptedLookups {
  std::vector<std::pair<int, std::string>> started;
  int next = 7001;
  std::function<int(const std::string&)> Starter() {
    return [this](const std::string& name) {
      started.emplace_back(next, name);
      return next++;
    };
  }
  static QHostInfo Failed(int id) {
    QHostInfo info(id);
    info.setError(QHostInfo::HostNotFound);
    info.setErrorString("Host not found");
    return info;
  }
  static QHostInfo Resolved(int id, const char* address) {
    QHostInfo info(id);
    info.setAddresses({QHostAddress(QString::fromLatin1(address))});
    return info;
  }
};

TEST_F(EngineTest, FailedLookupKeepsTheTasksAndIsTriedAgainUntilTheNameResolves) {
  // A local UPS named by its name, with a daily task; the name service is not up yet.
  test::FakeServer server(QHostAddress::LocalHost);
  WriteConfigWithDailyTask({{"ups.example", 1}}, server.Port());
  ScriptedLookups lookups;
  Start([&](MonitorSettings& s) { s.startLookup = lookups.Starter(); });
  ASSERT_EQ(lookups.started.size(), 1u);
  EXPECT_EQ(lookups.started[0].second, "ups.example");

  controller->OnLookupDone(ScriptedLookups::Failed(lookups.started[0].first));
  test::Settle();
  EXPECT_EQ(Entry(0).bLocal, 1);
  EXPECT_TRUE(controller->Scheduler().localUpsListed);
  EXPECT_EQ(controller->Config().aTasks.size(), 1u);
  EXPECT_EQ(controller->Scheduler().nextAction, 1);
  ClientConfig saved;
  ASSERT_TRUE(ConfigFile(dir.Path()).LoadConfig(saved));
  EXPECT_EQ(saved.aUps[0]->bLocal, 1);
  EXPECT_EQ(saved.aTasks.size(), 1u);

  // Polled without an address meanwhile: "No communication" on the fourth pass.
  SkipStartPause();
  for (int i = 0; i < 4; ++i) Pass(0);
  EXPECT_EQ(Entry(0).nLastStatus, STATE_NO_COMMUNICATION);
  EXPECT_TRUE(server.requests.empty());

  // Tried again every 30 seconds while it fails.
  for (int i = 0; i < 25; ++i) Pass(0);
  EXPECT_EQ(lookups.started.size(), 1u);  // 29 s after the failure
  Pass(0);
  ASSERT_EQ(lookups.started.size(), 2u);
  EXPECT_EQ(lookups.started[1].second, "ups.example");
  EXPECT_EQ(Entry(0).nLastStatus, STATE_NO_COMMUNICATION);
  controller->OnLookupDone(ScriptedLookups::Failed(lookups.started[1].first));
  for (int i = 0; i < 30; ++i) Pass(0);
  ASSERT_EQ(lookups.started.size(), 3u);
  EXPECT_EQ(controller->Config().aTasks.size(), 1u);

  // The name resolves: the UPS is watched, and is still this computer's.
  controller->OnLookupDone(ScriptedLookups::Resolved(lookups.started[2].first, "127.0.0.1"));
  EXPECT_EQ(Entry(0).sIpAddress, "127.0.0.1");
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
  EXPECT_EQ(server.requests.front(), MSG_GET_INFO);
  EXPECT_EQ(Entry(0).bLocal, 1);
  EXPECT_EQ(controller->Config().aTasks.size(), 1u);
  for (int i = 0; i < 40; ++i) Pass(0);
  EXPECT_EQ(lookups.started.size(), 3u);  // no more lookups once resolved
}

// A name that resolves late, after this computer gained the address it resolves to (DHCP,
// a floating address taken over): the addresses are read again, the entry stays local and
// keeps its tasks, in memory and in the file. A stored local entry is never made remote by
// a lookup; an entry that was not local becomes local when its address turns out ours.
TEST_F(EngineTest, LateLookupSeesAddressesAddedSinceTheStart) {
  const struct {
    const char* name;
    uint8_t storedLocal;
    const char* resolvesTo;
    uint8_t local;
  } cases[] = {
      {"ups.example", 1, "198.51.100.7", 1},    // the address added after the start
      {"other.example", 0, "198.51.100.7", 1},  // not local before, ours now
      {"moved.example", 1, "192.0.2.9", 1},     // another computer's: kept, and said so
      {"remote.example", 0, "192.0.2.9", 0},
  };
  std::vector<std::pair<std::string, uint8_t>> entries;
  for (const auto& c : cases) entries.emplace_back(c.name, c.storedLocal);
  WriteConfigWithDailyTask(entries, 8881);

  std::vector<std::string> addresses{"192.0.2.200"};
  ScriptedLookups lookups;
  Start([&](MonitorSettings& s) {
    s.startLookup = lookups.Starter();
    s.localAddressSource = [&] { return addresses; };
  });
  ASSERT_EQ(lookups.started.size(), std::size(cases));
  addresses.push_back("198.51.100.7");
  testing::internal::CaptureStderr();
  for (size_t i = 0; i < std::size(cases); ++i) {
    controller->OnLookupDone(
        ScriptedLookups::Resolved(lookups.started[i].first, cases[i].resolvesTo));
  }
  test::Settle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find("moved.example resolves to 192.0.2.9, which is not an address of this computer"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("ups.example resolves"), std::string::npos) << err;
  ClientConfig saved;
  ASSERT_TRUE(ConfigFile(dir.Path()).LoadConfig(saved));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Entry(i).bLocal, cases[i].local);
    EXPECT_EQ(saved.aUps[i]->bLocal, cases[i].local);
  }
  EXPECT_TRUE(controller->Scheduler().localUpsListed);
  EXPECT_EQ(controller->Config().aTasks.size(), 1u);
  EXPECT_EQ(controller->Scheduler().nextAction, 1);
  EXPECT_EQ(saved.aTasks.size(), 1u);
}

// Before any lookup has ended no entry may be local yet; the tasks wait, they are not lost.
TEST_F(EngineTest, TasksWaitWhileNoLookupHasEnded) {
  // This computer's once its address is up.
  WriteConfigWithDailyTask({{"198.51.100.7", 0}}, 8881);
  Start();
  EXPECT_EQ(Entry(0).bLocal, 0);
  EXPECT_FALSE(controller->Scheduler().localUpsListed);
  EXPECT_EQ(controller->Scheduler().nextAction, 0);
  EXPECT_EQ(controller->Config().aTasks.size(), 1u);
  controller->SaveConfig();
  ClientConfig saved;
  ASSERT_TRUE(ConfigFile(dir.Path()).LoadConfig(saved));
  EXPECT_EQ(saved.aTasks.size(), 1u);
}

// The "run" action starts its program off the main thread; a start that fails is still
// logged, with the quoted command line, once its outcome is known.
TEST_F(EngineTest, RunActionStartsItsProgramBesideThePasses) {
  const std::string marker = dir.File("ran");
  const std::string script = dir.File("run.sh");
  test::WriteAll(script, "#!/bin/sh\ntouch '" + marker + "'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ClientConfig cfg;
  cfg.options.nPort = 8881;
  for (const std::string& program : {script, dir.File("missing")}) {
    auto e = std::make_unique<CUPSConfig>();
    e->sAddress = "192.0.2.9";
    e->dwId = static_cast<uint32_t>(cfg.aUps.size() + 1);
    CUPSEventCfg& startup = e->aEvents[EVENT_PROGRAM_STARTUP];
    startup.bRun = 1;
    startup.nRunDelay = 0;
    startup.sProgram = program;
    cfg.aUps.push_back(std::move(e));
  }
  ConfigFile(dir.Path()).SaveConfig(cfg);
  Start();
  ASSERT_TRUE(WaitFor([&] { return platform::FileExists(marker); }));
  ASSERT_TRUE(WaitFor([&] { return LogCodes(LogPath()).size() == 3; }));
  const auto lines = ReadLog(LogPath());
  EXPECT_EQ(lines[2].id, 2u);
  EXPECT_EQ(lines[2].code, LOG_RUN_ERROR);
  EXPECT_EQ(lines[2].param, "\"" + dir.File("missing") + "\"");
}

// A crowded pass: fifty entries each ask for ten programs at once. Every start waits its
// turn and runs; none is logged as failed for the crowd ahead of it.
TEST_F(EngineTest, FiveHundredStartsFromFiftyEntriesInOnePassAllRun) {
  const std::string out = dir.File("ran");
  const std::string script = dir.File("run.sh");
  test::WriteAll(script, "#!/bin/sh\necho ran >> '" + out + "'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  std::vector<std::string> addresses(50, "192.0.2.9");
  WriteConfig(addresses, 8881);
  Start();
  const size_t before = LogCodes(LogPath()).size();
  for (int round = 0; round < 10; ++round) {
    for (size_t i = 0; i < 50; ++i) controller->StartProgram(Entry(i), static_cast<int>(i), script);
  }
  auto lines = [&] {
    const std::string text = test::ReadAll(out);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  EXPECT_TRUE(WaitFor([&] { return lines() == 500; }, 60000)) << lines();
  Pass();
  EXPECT_EQ(LogCodes(LogPath()).size(), before);
}

TEST_F(EngineTest, ARefusedShutdownLeavesMonitoringRunningAndIsTriedAgain) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2"}, server.Port());
  shutdown.accept = false;
  Start();
  SkipStartPause();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
  server.SetStatus(1, 1);  // battery low: forced shutdown at once
  testing::internal::CaptureStderr();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return !shutdown.calls.empty(); }));
  EXPECT_FALSE(controller->Ended());
  EXPECT_FALSE(controller->ExitSequenceDone());
  EXPECT_NE(controller->BoundPort(), 0);
  // Still watching: the mains return and are logged.
  server.SetStatus(0, 0);
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
  for (int i = 0; i < 8; ++i) Pass(0);
  EXPECT_EQ(shutdown.calls, (std::vector<bool>{true}));
  Pass(0);  // 10 s after the refusal: the forced shutdown again
  EXPECT_EQ(shutdown.calls, (std::vector<bool>{true, true}));
  shutdown.accept = true;
  for (int i = 0; i < 10; ++i) Pass(0);
  EXPECT_EQ(shutdown.calls, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(controller->Ended());
  EXPECT_TRUE(controller->ExitSequenceDone());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("operating-system shutdown failed"), std::string::npos) << err;
  EXPECT_EQ(LogCodes(LogPath()),
            (std::vector<int>{EVENT_PROGRAM_STARTUP, EVENT_BATTERY_DISCHARGED,
                              EVENT_SYSTEM_SHUTDOWN, EVENT_MAINS_PRESENT, EVENT_PROGRAM_SHUTDOWN}));
}

TEST_F(EngineTest, ThisComputersNameAndTheWholeLoopbackNetAreLocal) {
  // Debian names the computer 127.0.1.1 in its hosts file; no interface carries that address.
  const struct {
    const char* address;
    uint8_t local;
  } cases[] = {
      {"127.0.1.1", 1},    // the host name's address
      {"192.0.2.77", 1},   // a floating address named by the host name
      {"127.0.0.2", 1},    // anywhere in 127.0.0.0/8
      {"127.0.0.1", 1},    //
      {"192.0.2.200", 1},  // an interface
      {"192.0.2.9", 0},    // another computer
  };
  std::vector<std::string> addresses;
  for (const auto& c : cases) addresses.push_back(c.address);
  WriteConfig(addresses, 8881);
  std::string askedFor;
  Start([&](MonitorSettings& s) {
    s.loopbackIsLocal = true;
    s.lookupHostName = [&](const std::string& name) {
      askedFor = name;
      return std::vector<std::string>{"127.0.1.1", "192.0.2.77"};
    };
  });
  // The own name is looked up after the start, which never waits for a resolver.
  EXPECT_TRUE(askedFor.empty());
  ASSERT_TRUE(WaitFor([&] { return Entry(1).bLocal == 1; }));
  EXPECT_EQ(askedFor, controller->HostName());
  EXPECT_FALSE(askedFor.empty());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Entry(i).bLocal, cases[i].local) << cases[i].address;
  }
  const auto& local = controller->Config().options.aLocalAddr;
  EXPECT_EQ(local,
            (std::vector<std::string>{"192.0.2.200", "127.0.1.1", "192.0.2.77", "127.0.0.1"}));
}

TEST_F(EngineTest, TasksOfAnEntryNamingThisComputerSurviveTheStart) {
  WriteConfigWithDailyTask({{"127.0.1.1", 0}}, 8881);
  clock.SetLocalTime(2024, 3, 6, 21, 0, 0);
  Start([](MonitorSettings& s) {
    s.loopbackIsLocal = true;
    s.localAddresses = std::vector<std::string>{"127.0.0.1"};
    s.lookupHostName = [](const std::string&) { return std::vector<std::string>{"127.0.1.1"}; };
  });
  EXPECT_EQ(Entry(0).bLocal, 1);
  EXPECT_TRUE(controller->Scheduler().localUpsListed);
  EXPECT_EQ(controller->Config().aTasks.size(), 1u);
  EXPECT_EQ(controller->Scheduler().nextAction, 1);
}

TEST_F(EngineTest, SecondClientOnTheSamePortGivesUp) {
  QUdpSocket holder;
  ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0));
  WriteConfig({"127.0.0.2"}, 8881);
  MonitorSettings s;
  s.folder = dir.Path();
  s.changeDirectory = false;
  s.clientPort = holder.localPort();
  s.bindAddress = QHostAddress::LocalHost;
  s.bindPause = std::chrono::milliseconds(1);
  s.sharedMemoryName = shmName;
  s.timer = false;
  controller = std::make_unique<CMonitorController>(view, clock, shutdown, registry, s);
  EXPECT_FALSE(controller->OnInitDialog());
  EXPECT_TRUE(controller->Ended());
  EXPECT_EQ(controller->Result(), kIdCancel);
  ASSERT_FALSE(view.messages.empty());
  EXPECT_EQ(view.messages.back(), "Application is already running or network connection error.");
}

// Root replaces TrvxC.cfg with mv while the client runs: a file that loads is taken as a
// session of root's change would be; one that does not is said once, left as it is, and
// never written over: the saves go beside it until it loads again.
TEST_F(EngineTest, AConfigurationReplacedOutsideIsTakenOrLeftAloneButNeverRevertedSilently) {
  WriteConfig({"127.0.0.2"}, 8881);
  Start();
  const std::string cfgPath = dir.File("TrvxC.cfg");
  auto replace = [&](const std::string& bytes) {
    const std::string staged = dir.File("staged.cfg");
    test::WriteAll(staged, bytes);
    ASSERT_EQ(platform::RunProcess("mv", {staged, cfgPath}), 0);
  };
  auto journal = [] { return testing::internal::GetCapturedStderr(); };

  // 1. A file that loads: a second UPS, a shorter shutdown delay, another server port.
  ClientConfig next;
  ASSERT_TRUE(ConfigFile(dir.Path()).LoadConfig(next));
  next.options.nPort = 8871;
  next.aUps[0]->aEvents[EVENT_MAINS_FAILURE].nShutdownDelay = 120;
  auto added = std::make_unique<CUPSConfig>();
  added->sAddress = "127.0.0.3";
  next.aUps.push_back(std::move(added));
  testing::internal::CaptureStderr();
  replace(WriteConfigBytes(next));
  EXPECT_TRUE(WaitFor([&] { return controller->Config().aUps.size() == 2; }));
  std::string said = journal();
  EXPECT_NE(said.find(cfgPath + " was changed outside the client: "), std::string::npos) << said;
  EXPECT_EQ(controller->Config().options.nPort, 8871);
  EXPECT_EQ(Entry(0).aEvents[EVENT_MAINS_FAILURE].nShutdownDelay, 120);
  EXPECT_EQ(Entry(1).sAddress, "127.0.0.3");
  EXPECT_NE(Entry(1).dwId, 0u);  // numbered by the client, as a new entry of a session is

  // 2. A file that does not load: left as it is, said once, and never written over.
  const std::string damaged = WriteConfigBytes(next).substr(0, 40);
  testing::internal::CaptureStderr();
  replace(damaged);
  test::Settle(400);
  replace(damaged);  // the same file again: nothing new to say
  test::Settle(400);
  ASSERT_TRUE(controller->SaveConfig());
  controller->CloseMonitor();
  said = journal();
  EXPECT_EQ(test::ReadAll(cfgPath), damaged);
  size_t told = 0;
  for (size_t at = said.find("is not taken: it does not load"); at != std::string::npos;
       at = said.find("is not taken", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << said;
  EXPECT_NE(said.find("the configuration is saved as " + cfgPath + ".new"), std::string::npos)
      << said;
  ClientConfig aside;
  ASSERT_TRUE(ReadConfigBytes(test::ReadAll(cfgPath + ".new"), aside));
  ASSERT_EQ(aside.aUps.size(), 2u);
  EXPECT_EQ(aside.options.nPort, 8871);
}

// Once the file loads again, the client takes it and saves to it as before.
TEST_F(EngineTest, AnOutsideFileThatLoadsAgainEndsTheSavesAside) {
  WriteConfig({"127.0.0.2"}, 8881);
  Start();
  const std::string cfgPath = dir.File("TrvxC.cfg");
  const std::string good = test::ReadAll(cfgPath);
  auto replace = [&](const std::string& bytes) {
    test::WriteAll(dir.File("staged.cfg"), bytes);
    ASSERT_EQ(platform::RunProcess("mv", {dir.File("staged.cfg"), cfgPath}), 0);
    test::Settle(400);
  };
  testing::internal::CaptureStderr();
  replace("not a configuration");
  ClientConfig mended;
  ASSERT_TRUE(ReadConfigBytes(good, mended));
  mended.options.bHideMonitoring = 1;
  replace(WriteConfigBytes(mended));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("the file loads again"), std::string::npos) << said;
  EXPECT_EQ(controller->Config().options.bHideMonitoring, 1);
  platform::RemoveFile(cfgPath + ".new");
  controller->CloseMonitor();
  EXPECT_FALSE(platform::FileExists(cfgPath + ".new"));
  ClientConfig saved;
  ASSERT_TRUE(ConfigFile(dir.Path()).LoadConfig(saved));
  EXPECT_EQ(saved.options.bHideMonitoring, 1);
}

TEST_F(EngineTest, MissingConfigurationIsReportedAndReplacedByDefaults) {
  Start();
  ASSERT_EQ(view.messages.size(), 1u);
  EXPECT_EQ(view.messages[0],
            "Configuration file reading error.\nThe default configuration will be created.");
  EXPECT_TRUE(platform::FileExists(dir.File("TrvxC.cfg")));
  EXPECT_FALSE(platform::FileExists(dir.File("TrvxC.cfg.bad")));  // there was nothing to keep
}

// The controller's stage only moves on: a host closed before its start writes no
// configuration it never read, a second start is refused, and a destroyed one stays so.
TEST_F(EngineTest, TheLifeStageOnlyMovesOnAndNothingClosesThatNeverStarted) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2"}, server.Port());
  const std::string stored = test::ReadAll(dir.File("TrvxC.cfg"));
  MonitorSettings s = test::TestMonitorSettings(dir.Path(), shmName);
  s.loopbackIsLocal = false;
  controller = std::make_unique<CMonitorController>(view, clock, shutdown, registry, s);
  EXPECT_EQ(controller->Stage(), LifeStage::kNew);
  controller->CloseMonitor();
  controller->OnDestroy();
  EXPECT_EQ(controller->Stage(), LifeStage::kNew);
  EXPECT_FALSE(controller->ExitSequenceDone());
  EXPECT_EQ(test::ReadAll(dir.File("TrvxC.cfg")), stored);  // defaults wrote nothing over it

  ASSERT_TRUE(controller->OnInitDialog());
  EXPECT_EQ(controller->Stage(), LifeStage::kRunning);
  EXPECT_FALSE(controller->OnInitDialog());  // one start per controller
  EXPECT_EQ(controller->Stage(), LifeStage::kRunning);
  EXPECT_EQ(LogCodes(LogPath()), (std::vector<int>{EVENT_PROGRAM_STARTUP}));

  controller->CloseMonitor();
  EXPECT_EQ(controller->Stage(), LifeStage::kClosed);
  EXPECT_TRUE(controller->ExitSequenceDone());
  EXPECT_FALSE(controller->Ended());  // closing is not ending the run's loop
  controller->OnDestroy();
  EXPECT_EQ(controller->Stage(), LifeStage::kDestroyed);
  controller->OnDestroy();
  controller->CloseMonitor();
  EXPECT_EQ(controller->Stage(), LifeStage::kDestroyed);
  EXPECT_EQ(LogCodes(LogPath()), (std::vector<int>{EVENT_PROGRAM_STARTUP, EVENT_PROGRAM_SHUTDOWN}));
}

// A start that fails stays a start: the run ends as a failure, and closes from there.
TEST_F(EngineTest, AFailedStartClosesFromItsStartAndStaysAFailure) {
  WriteConfig({"127.0.0.2"}, 8881);
  QUdpSocket holder;
  ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0, QUdpSocket::DontShareAddress));
  MonitorSettings s = test::TestMonitorSettings(dir.Path(), shmName);
  s.clientPort = holder.localPort();
  s.bindAddress = QHostAddress::LocalHost;
  s.bindPause = std::chrono::milliseconds(1);
  controller = std::make_unique<CMonitorController>(view, clock, shutdown, registry, s);
  EXPECT_FALSE(controller->OnInitDialog());
  EXPECT_EQ(controller->Stage(), LifeStage::kStarting);
  EXPECT_TRUE(controller->Ended());
  EXPECT_EQ(controller->Result(), kIdCancel);
  controller->OnDestroy();
  EXPECT_EQ(controller->Stage(), LifeStage::kDestroyed);
  EXPECT_TRUE(controller->Failed());
}

TEST_F(EngineTest, UnreadableConfigurationIsLeftAloneAndEndsTheRunAsAFailure) {
  // A directory in the file's place: opening works even for root, reading does not.
  ASSERT_EQ(::mkdir(dir.File("TrvxC.cfg").c_str(), 0700), 0);
  test::WriteAll(dir.File("TrvxC.cfg/keep"), "x");
  const std::string lines = "\r\n00000001101d 10:00 - A [127.0.0.2]:  ";
  test::WriteAll(LogPath(), lines);
  MonitorSettings s;
  s.folder = dir.Path();
  s.changeDirectory = false;
  s.clientPort = 0;
  s.bindAddress = QHostAddress::LocalHost;
  s.sharedMemoryName = shmName;
  s.timer = false;
  testing::internal::CaptureStderr();
  controller = std::make_unique<CMonitorController>(view, clock, shutdown, registry, s);
  EXPECT_FALSE(controller->OnInitDialog());
  controller->OnDestroy();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(controller->Ended());
  EXPECT_TRUE(controller->Failed());
  EXPECT_NE(err.find("cannot read " + dir.File("TrvxC.cfg")), std::string::npos) << err;
  EXPECT_EQ(view.messages, (std::vector<std::string>{"Configuration file reading error."}));
  EXPECT_EQ(test::ReadAll(dir.File("TrvxC.cfg/keep")), "x");
  EXPECT_FALSE(platform::FileExists(dir.File("TrvxC.cfg.bad")));
  EXPECT_EQ(test::ReadAll(LogPath()), lines);
  EXPECT_FALSE(platform::FileExists(dir.File("TrvxC.log.bad")));
}

TEST_F(EngineTest, ConfigurationSaveFailingAtExitIsReported) {
  WriteConfig({"127.0.0.2"}, 8881);
  Start();
  EXPECT_FALSE(controller->Failed());
  ASSERT_TRUE(platform::RemoveFile(dir.File("TrvxC.cfg")));
  ASSERT_EQ(::mkdir(dir.File("TrvxC.cfg").c_str(), 0700), 0);  // no file can go there now
  // Nor beside it, where the saves go while the file there does not load.
  ASSERT_EQ(::mkdir(dir.File("TrvxC.cfg.new").c_str(), 0700), 0);
  testing::internal::CaptureStderr();
  controller->CloseMonitor();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("configuration could not be saved to " + dir.File("TrvxC.cfg")),
            std::string::npos)
      << err;
}

TEST_F(EngineTest, DamagedConfigurationAndItsLogAreKeptBesideTheDefaults) {
  WriteConfig({"127.0.0.2"}, 8881);
  const std::string damaged = test::ReadAll(dir.File("TrvxC.cfg")).substr(0, 40);
  test::WriteAll(dir.File("TrvxC.cfg"), damaged);
  const std::string lines = "\r\n00000001101d 10:00 - A [127.0.0.2]:  ";
  test::WriteAll(LogPath(), lines);
  Start();
  ASSERT_EQ(view.messages.size(), 1u);
  EXPECT_EQ(test::ReadAll(dir.File("TrvxC.cfg.bad")), damaged);
  EXPECT_EQ(test::ReadAll(dir.File("TrvxC.log.bad")), lines);
  EXPECT_TRUE(controller->Config().aUps.empty());
  ClientConfig saved;
  EXPECT_TRUE(ConfigFile(dir.Path()).LoadConfig(saved));
  // The old identifiers mean nothing any more: the new log starts empty.
  EXPECT_TRUE(ReadLog(LogPath()).empty());
}

// --- decisions that hold across gaps between passes, late replies and restarts

// Mains failure with a forced shutdown after 30 s, a warning after 10 s and a mail after
// 20 s (no recipient, so it shows as log code 13 when it comes due); nothing else acts.
void FailureActsAfterDelays(CUPSConfig& e) {
  for (CUPSEventCfg& ev : e.aEvents) ev.bShutdown = ev.bWarn = ev.bMail = ev.bRun = 0;
  CUPSEventCfg& failure = e.aEvents[EVENT_MAINS_FAILURE];
  failure.bShutdown = 1;
  failure.bForced = 1;
  failure.nShutdownDelay = 30;
  failure.bWarn = 1;
  failure.nFirstWarn = 10;
  failure.bRepeatWarn = 0;
  failure.bMail = 1;
  failure.nMailDelay = 20;
  failure.sMailTo.clear();
}

// The engine tells of its warnings as they happen: the window opens, shows again at each
// repetition (and when the event moves on under it) and closes, each for its own entry.
TEST_F(EngineTest, TheViewIsToldEveryWarningThatOpensShowsAgainOrCloses) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2", "127.0.0.2"}, server.Port());
  Start();
  for (size_t i = 0; i < 2; ++i) {
    for (CUPSEventCfg& ev : Entry(i).aEvents) ev.bWarn = 0;
    CUPSEventCfg& failure = Entry(i).aEvents[EVENT_MAINS_FAILURE];
    failure.bWarn = 1;
    failure.nFirstWarn = 0;
    failure.bRepeatWarn = i == 1 ? 1 : 0;
    failure.nWarnPeriod = 3;
    failure.bShutdown = failure.bRun = failure.bMail = 0;
  }
  SkipStartPause();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
  EXPECT_TRUE(view.warningNews.empty());
  using News = std::vector<std::pair<uint32_t, WarningChange>>;

  server.SetStatus(1, 0);
  Pass();
  ASSERT_TRUE(WaitFor([&] { return view.warnings == 2; }));
  test::Settle();
  // The warning that does not repeat has done its event's actions: the event ends under the
  // open window.
  EXPECT_EQ(view.warningNews, (News{{2, WarningChange::kOpened},
                                    {1, WarningChange::kOpened},
                                    {1, WarningChange::kChanged}}));
  view.warningNews.clear();
  // Only the repeating warning shows again, once per period.
  for (int i = 0; i < 6; ++i) Pass();
  EXPECT_EQ(view.warningNews, (News{{2, WarningChange::kChanged}, {2, WarningChange::kChanged}}));
  view.warningNews.clear();

  // The mains come back: both windows close, and the event that follows warns of nothing.
  server.SetStatus(0, 0);
  Pass();
  ASSERT_TRUE(WaitFor([&] { return view.warningCloses == 2; }));
  test::Settle();
  EXPECT_EQ(view.warningNews, (News{{2, WarningChange::kClosed}, {1, WarningChange::kClosed}}));
  EXPECT_EQ(Entry(0).pWarnWnd, nullptr);
  EXPECT_EQ(Entry(1).pWarnWnd, nullptr);
  EXPECT_EQ(view.warnings, 4);  // two windows shown, and two repetitions
  EXPECT_EQ(view.warningCloses, 2);
}

class GapTest : public EngineTest {
 protected:
  // A remote UPS on battery, the mains failure logged; `failedAt` the clock then.
  void StartOnBattery() {
    if (!serverPtr) serverPtr = std::make_unique<test::FakeServer>(QHostAddress("127.0.0.2"));
    WriteConfig({"127.0.0.2"}, server().Port());
    Start();
    FailureActsAfterDelays(Entry(0));
    SkipStartPause();
    Pass();
    ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
    server().SetStatus(1, 0);
    Pass();
    ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_ON_BATTERY; }));
    failedAt = clock.NowMs();
  }
  std::vector<int> Codes() { return LogCodes(LogPath()); }
  bool Logged(int code) {
    const std::vector<int> c = Codes();
    return std::find(c.begin(), c.end(), code) != c.end();
  }

  test::FakeServer& server() { return *serverPtr; }

  std::unique_ptr<test::FakeServer> serverPtr;
  uint64_t failedAt = 0;
};

// The client is paused (or starved) for a minute inside the countdown: every delay has run
// out by the pass after it, yet nothing happens until the UPS has been asked again. The
// mains came back meanwhile: the shutdown, the warning and the mail are off. The mains are
// still gone: the shutdown follows that very answer.
TEST_F(GapTest, ActionsDueDuringAPauseWaitForAFreshAnswer) {
  for (const bool mainsBack : {true, false}) {
    SCOPED_TRACE(mainsBack ? "mains back during the pause" : "mains still failed");
    shutdown.calls.clear();
    view.warnings = 0;
    ASSERT_NO_FATAL_FAILURE(StartOnBattery());
    // An answer of the last pass before the pause is late: it still says "on battery".
    server().answerQueries = false;
    Pass();
    clock.AdvanceSeconds(60);
    server().SendStatusTo(server().lastClient, server().lastClientPort);
    test::Settle();
    if (mainsBack) server().SetStatus(0, 0);
    server().answerQueries = true;

    const size_t asked = server().requests.size();
    Pass();  // the first pass after the pause
    EXPECT_EQ(server().requests.size(), asked) << "answers from before the pause could still come";
    EXPECT_TRUE(shutdown.calls.empty());
    EXPECT_EQ(view.warnings, 0);
    EXPECT_FALSE(Logged(LOG_MAIL_NOT_SENT));
    EXPECT_EQ(Entry(0).nLastStatus, STATE_ON_BATTERY);

    Pass();
    if (mainsBack) {
      ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
      test::Settle();
      for (int i = 0; i < 3; ++i) Pass();
      EXPECT_TRUE(shutdown.calls.empty());
      EXPECT_EQ(view.warnings, 0);
      EXPECT_EQ(Codes(), (std::vector<int>{EVENT_PROGRAM_STARTUP, EVENT_MAINS_FAILURE,
                                           EVENT_MAINS_PRESENT}));
      EXPECT_FALSE(controller->Ended());
    } else {
      ASSERT_TRUE(WaitFor([&] { return !shutdown.calls.empty(); }));
      EXPECT_EQ(shutdown.calls, (std::vector<bool>{true}));
      EXPECT_TRUE(controller->Ended());
    }
    controller.reset();
    std::remove(LogPath().c_str());
  }
}

// A silent server after the pause: the loss is counted from the resumed pass, and on
// battery its event shuts down at once (the spell's time ran out long ago).
TEST_F(GapTest, ASilentServerAfterThePauseCountsItsLossAfresh) {
  ASSERT_NO_FATAL_FAILURE(StartOnBattery());
  CUPSEventCfg& loss = Entry(0).aEvents[EVENT_COMM_LOSS_ON_BATTERY];
  loss.bShutdown = loss.bForced = 1;
  loss.nShutdownDelay = 600;
  Entry(0).nNoReply = 3;  // one more silent pass would have been a loss before the pause
  clock.AdvanceSeconds(60);
  server().answerQueries = false;
  Pass();  // resumed, asks nothing
  for (int i = 0; i < 3; ++i) Pass();
  EXPECT_EQ(Entry(0).nLastStatus, STATE_ON_BATTERY);
  EXPECT_TRUE(shutdown.calls.empty());
  Pass();
  EXPECT_EQ(Entry(0).nLastStatus, STATE_NO_COMMUNICATION);
  EXPECT_EQ(shutdown.calls, (std::vector<bool>{true}));
  EXPECT_TRUE(Logged(EVENT_COMM_LOSS_ON_BATTERY));
}

// A machine so starved that every pass comes 2.5 s after the last: each is a gap, yet the
// answers to what the passes since the first gap asked still count, so decisions are made.
TEST_F(GapTest, AMachineStarvedPassAfterPassStillDecides) {
  ASSERT_NO_FATAL_FAILURE(StartOnBattery());
  for (int i = 0; i < 20 && shutdown.calls.empty(); ++i) {
    clock.AdvanceMs(1500);  // Pass adds the other second
    Pass();
  }
  EXPECT_EQ(shutdown.calls, (std::vector<bool>{true}));
  EXPECT_GE(clock.NowMs(), failedAt + 30'000);
  EXPECT_LE(clock.NowMs(), failedAt + 30'000 + 3 * 2500);
}

// Between client and server, a relay on loopback that holds back some of the answers until
// the next pass's answers are through, and sends others twice (at once or late).
class ReorderingRelay {
 public:
  ReorderingRelay(const QHostAddress& front, uint16_t serverPort) : serverPort_(serverPort) {
    EXPECT_TRUE(front_.bind(front, 0));
    EXPECT_TRUE(back_.bind(QHostAddress::LocalHost, 0));
    QObject::connect(&front_, &QUdpSocket::readyRead, [this] { FromClient(); });
    QObject::connect(&back_, &QUdpSocket::readyRead, [this] { FromServer(); });
  }
  uint16_t Port() const { return front_.localPort(); }
  // Before a pass: what was held back so far goes out after that pass's answers.
  void NextPass() {
    late_.insert(late_.end(), held_.begin(), held_.end());
    held_.clear();
  }
  // After the pass's answers: the late ones, in shuffled order.
  void ReleaseLate() {
    std::shuffle(late_.begin(), late_.end(), random_);
    for (const QByteArray& d : late_) ToClient(d);
    late_.clear();
  }
  int held = 0;
  int doubled = 0;

 private:
  void FromClient() {
    while (front_.hasPendingDatagrams()) {
      QByteArray d(static_cast<int>(front_.pendingDatagramSize()), '\0');
      front_.readDatagram(d.data(), d.size(), &client_, &clientPort_);
      back_.writeDatagram(d, QHostAddress("127.0.0.3"), serverPort_);
    }
  }
  void FromServer() {
    while (back_.hasPendingDatagrams()) {
      QByteArray d(static_cast<int>(back_.pendingDatagramSize()), '\0');
      back_.readDatagram(d.data(), d.size());
      const unsigned pick = random_() % 10;
      if (pick < 4) {
        held_.push_back(d);
        ++held;
      } else if (pick < 7) {
        ToClient(d);
        if (pick == 6) {
          held_.push_back(d);
        } else {
          ToClient(d);
        }
        ++doubled;
      } else {
        ToClient(d);
      }
    }
  }
  void ToClient(const QByteArray& d) { front_.writeDatagram(d, client_, clientPort_); }

  uint16_t serverPort_;
  QUdpSocket front_;
  QUdpSocket back_;
  QHostAddress client_;
  quint16 clientPort_ = 0;
  std::vector<QByteArray> held_;
  std::vector<QByteArray> late_;
  std::mt19937 random_{20270103};
};

// Ten changes of the UPS through a relay that reorders and duplicates answers: ten events,
// one per change, and never the state before a change again.
TEST_F(EngineTest, LateAndDoubledAnswersMakeOneEventPerChange) {
  test::FakeServer server(QHostAddress("127.0.0.3"));
  ReorderingRelay relay(QHostAddress("127.0.0.2"), server.Port());
  WriteConfig({"127.0.0.2"}, relay.Port());
  Start();
  for (CUPSEventCfg& ev : Entry(0).aEvents) ev.bShutdown = ev.bWarn = 0;
  SkipStartPause();
  auto pass = [&] {
    relay.NextPass();
    Pass();
    relay.ReleaseLate();
    test::Settle(40);
  };
  for (int i = 0; i < 20 && Entry(0).nLastStatus != STATE_NORMAL; ++i) pass();
  ASSERT_EQ(Entry(0).nLastStatus, STATE_NORMAL);
  std::vector<int> expected{EVENT_PROGRAM_STARTUP};
  for (int change = 0; change < 10; ++change) {
    const bool onBattery = change % 2 == 0;
    server.SetStatus(onBattery ? 1 : 0, 0);
    expected.push_back(onBattery ? EVENT_MAINS_FAILURE : EVENT_MAINS_PRESENT);
    for (int i = 0; i < 5; ++i) pass();
    EXPECT_EQ(Entry(0).nLastStatus, onBattery ? STATE_ON_BATTERY : STATE_NORMAL);
  }
  EXPECT_EQ(LogCodes(LogPath()), expected);
  EXPECT_GT(relay.held, 10);
  EXPECT_GT(relay.doubled, 10);
  EXPECT_LE(Entry(0).nPending, kMaxPendingPolls);
}

// Answers nobody asked for, and more answers than requests, are dropped.
TEST_F(EngineTest, EachRequestTakesOneAnswer) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2"}, server.Port());
  Start();
  for (CUPSEventCfg& ev : Entry(0).aEvents) ev.bShutdown = 0;
  SkipStartPause();
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_NORMAL; }));
  EXPECT_EQ(Entry(0).nPending, 0);
  server.SetStatus(1, 0);
  server.SendStatusTo(server.lastClient, server.lastClientPort);  // nothing was asked
  test::Settle();
  EXPECT_EQ(Entry(0).nLastStatus, STATE_NORMAL);

  // Three passes unanswered: three answers are taken, the fourth is one too many.
  server.answerQueries = false;
  for (int i = 0; i < 3; ++i) Pass();
  EXPECT_EQ(Entry(0).nPending, 3);
  server.SetStatus(0, 0);
  for (int i = 0; i < 2; ++i) server.SendStatusTo(server.lastClient, server.lastClientPort);
  test::Settle();
  EXPECT_EQ(Entry(0).nPending, 1);
  EXPECT_EQ(Entry(0).nNoReply, 0u);
  server.SetStatus(1, 0);
  server.SendStatusTo(server.lastClient, server.lastClientPort);  // changes the state
  server.SetStatus(0, 0);
  server.SendStatusTo(server.lastClient, server.lastClientPort);  // one too many
  test::Settle();
  EXPECT_EQ(Entry(0).nLastStatus, STATE_ON_BATTERY);
  EXPECT_EQ(LogCodes(LogPath()), (std::vector<int>{EVENT_PROGRAM_STARTUP, EVENT_MAINS_FAILURE}));
}

// The start pause lasts eight whole ticks of the real timer: the first poll leaves with the
// ninth, never before nine seconds.
TEST_F(EngineTest, TheFirstPollLeavesOnTheNinthTickOfTheTimer) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig({"127.0.0.2"}, server.Port());
  QElapsedTimer sinceStart;
  sinceStart.start();
  Start([](MonitorSettings& s) { s.timer = true; });
  ASSERT_TRUE(WaitFor([&] { return !server.requests.empty(); }, 15'000));
  const qint64 elapsed = sinceStart.elapsed();
  EXPECT_GE(elapsed, 9000) << "the first poll left " << elapsed << " ms after the start";
  EXPECT_EQ(server.requests.front(), MSG_GET_INFO);
  EXPECT_EQ(controller->SkipCounter(), 0);
}

// A client started again during a spell on battery keeps the shutdown time the spell set:
// stopped 20 s into a 60 s delay and started 5 s later, it shuts down 60 s after the mains
// failed, not 60 s after its start.
TEST_F(EngineTest, AClientStartedAgainKeepsTheShutdownTimeOfTheSpell) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  ClientConfig cfg;
  cfg.options.nPort = server.Port();
  auto e = std::make_unique<CUPSConfig>();
  e->sAddress = "127.0.0.2";
  e->dwId = 1;
  FailureActsAfterDelays(*e);
  e->aEvents[EVENT_MAINS_FAILURE].nShutdownDelay = 60;
  cfg.aUps.push_back(std::move(e));
  ConfigFile(dir.Path()).SaveConfig(cfg);
  const std::string spellFile = dir.File("run/trvxc.spell");
  auto settings = [&](MonitorSettings& s) {
    s.spellFile = spellFile;
    s.bootId = [] { return std::optional<std::string>("boot-of-this-test"); };
  };
  Start(settings);
  SkipStartPause();
  server.SetStatus(1, 0);
  Pass();
  ASSERT_TRUE(WaitFor([&] { return Entry(0).nLastStatus == STATE_ON_BATTERY; }));
  const uint64_t failedAt = clock.NowMs();
  for (int i = 0; i < 10; ++i) {
    clock.AdvanceSeconds(1);
    Pass(5);
  }
  ASSERT_TRUE(test::ReadAll(spellFile).find("boot boot-of-this-test\n") != std::string::npos);
  controller.reset();
  clock.AdvanceSeconds(5);
  testing::internal::CaptureStderr();
  Start(settings);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("127.0.0.2: the spell on battery that began 25 s ago goes on; its shutdown "
                      "stays due in 35 s"),
            std::string::npos)
      << said;
  SkipStartPause();
  while (shutdown.calls.empty() && clock.NowMs() < failedAt + 120'000) Pass(5);
  ASSERT_EQ(shutdown.calls, (std::vector<bool>{true}));
  EXPECT_GE(clock.NowMs(), failedAt + 60'000);
  EXPECT_LE(clock.NowMs(), failedAt + 61'000);
}

}  // namespace
}  // namespace trvx
