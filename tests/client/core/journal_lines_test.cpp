// What the headless service writes to its journal when a UPS server sends a location with a
// line break in it: every line the service writes stays one line, the forged one included
// as escaped text, wherever the location reaches (the warning, a failed mail, the events).
#include <QTcpServer>
#include <QTcpSocket>

#include "client/core/monitor_controller.h"
#include "client/core/service_view.h"
#include "common/shared_memory.h"
#include "platform/registry_store.h"
#include "tests/client/core/engine_test_util.h"
#include "tests/client/core/test_monitor_settings.h"
#include "tests/platform/stderr_capture.h"

namespace trvx {
namespace {

TEST(JournalLinesTest, ALocationWithALineBreakForgesNoLineOfTheServicesJournal) {
  test::App();
  test::LoadEnglishTexts();
  test::ModelTempDir dir;
  const std::string shm = "TrvxJournalLines" + std::to_string(::getpid());
  // A mail server that turns every mail away at once, on loopback.
  QTcpServer smtp;
  ASSERT_TRUE(smtp.listen(QHostAddress::LocalHost, 0));
  QObject::connect(&smtp, &QTcpServer::newConnection, [&smtp] {
    while (QTcpSocket* c = smtp.nextPendingConnection()) {
      c->write("554 5.7.1 no service here\r\n");
      c->disconnectFromHost();
    }
  });
  test::FakeServer server(QHostAddress("127.0.0.2"));
  server.location = "Hall\r\nTrvxC: forged";
  {
    ClientConfig cfg;
    cfg.options.nPort = server.Port();
    auto e = std::make_unique<CUPSConfig>();
    e->sAddress = "127.0.0.2";
    e->dwId = 1;
    CUPSEventCfg& ev = e->aEvents[EVENT_MAINS_FAILURE];
    ev.bLog = 1;
    ev.bWarn = 1;
    ev.sWarnText = "Shutdown in %t s";
    ev.bMail = 1;
    ev.sMailTo = "root@example.org";
    ev.sSmtpServer = "127.0.0.1";
    ev.sMailFrom = "ups";
    ev.sSubject = "Mains failure";
    ev.sMailText = "The mains failed.";
    cfg.aUps.push_back(std::move(e));
    cfg.options.nSelected = 0;
    ASSERT_TRUE(ConfigFile(dir.Path()).SaveConfig(cfg));
  }
  MonitorSettings settings = test::TestMonitorSettings(dir.Path(), shm);
  settings.loopbackIsLocal = false;
  settings.mailPort = smtp.serverPort();
  platform::RegistryStore registry{dir.File("registry")};
  platform::ManualClock clock;
  test::RecordingShutdown shutdown;
  ServiceView view(nullptr);

  test::StderrCapture journal;
  {
    CMonitorController controller(view, clock, shutdown, registry, settings);
    ASSERT_TRUE(controller.OnInitDialog());
    auto pass = [&] {
      clock.AdvanceSeconds(1);
      controller.OnMonitorTimer();
      test::Settle(60);
    };
    for (int i = 0; i < 8; ++i) controller.OnMonitorTimer();
    pass();
    ASSERT_TRUE(test::WaitFor([&] {
      pass();
      return controller.Config().aUps[0]->sLocation == "Hall\r\nTrvxC: forged" &&
             controller.Config().aUps[0]->nLastStatus == 0;
    }));
    server.SetStatus(1, 0);
    ASSERT_TRUE(test::WaitFor([&] {
      pass();
      return controller.Config().aUps[0]->pWarnWnd != nullptr;
    }));
    // The mail is tried, refused and given up; its line names the UPS.
    ASSERT_TRUE(test::WaitFor(
        [&] {
          pass();
          return journal.Peek().find("no service here") != std::string::npos;
        },
        30000));
  }
  const std::vector<std::string> lines = journal.Lines();
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  int escaped = 0;
  for (const std::string& l : lines) {
    EXPECT_NE(l.rfind("TrvxC: forged", 0), 0u) << "a forged line:\n" << all;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
    if (l.find("Hall\\x0D\\x0ATrvxC: forged [127.0.0.2]") != std::string::npos) ++escaped;
  }
  // The warning's line and the mail's at least.
  EXPECT_GE(escaped, 2) << all;
  CSharedMemory::Remove(shm);
}

}  // namespace
}  // namespace trvx
