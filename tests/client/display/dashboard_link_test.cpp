// The way from the windows to the dashboard: its address in the window's language, and the
// check for trvx-web that answers later instead of waiting.

#include "client/display/dashboard_link.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <functional>
#include <vector>

namespace trvx {
namespace {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "dashboard_link_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

bool RunUntil(const std::function<bool()>& done, int limitMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limitMs)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  return done();
}

TEST(DashboardLinkTest, TheAddressIsLoopbackInTheWindowsLanguage) {
  EXPECT_EQ(DashboardAddress(0).toStdString(), "http://127.0.0.1:8890/?lang=pl");
  EXPECT_EQ(DashboardAddress(1).toStdString(), "http://127.0.0.1:8890/?lang=en");
  EXPECT_EQ(DashboardAddress(1, 18890).toStdString(), "http://127.0.0.1:18890/?lang=en");
}

// A listening port and a refused one (the same port once its server has closed).
TEST(DashboardLinkTest, TheCheckAnswersLaterOnceForEveryAsker) {
  App();
  QTcpServer web;
  ASSERT_TRUE(web.listen(QHostAddress::LocalHost, 0));
  const uint16_t port = web.serverPort();
  struct Case {
    bool listening;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    if (!c.listening) web.close();
    DashboardProbe probe(port, std::chrono::milliseconds(3000));
    std::vector<bool> answers;
    probe.Check([&](bool up) { answers.push_back(up); });
    // A second asker while the first check runs shares its answer.
    probe.Check([&](bool up) { answers.push_back(up); });
    EXPECT_TRUE(answers.empty()) << "answered inside the call";
    EXPECT_TRUE(probe.Busy());
    ASSERT_TRUE(RunUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (std::vector<bool>{c.listening, c.listening}));
    EXPECT_FALSE(probe.Busy());
    // Nothing more comes later, and the probe can ask again.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(answers.size(), 2u);
    probe.Check([&](bool up) { answers.push_back(up); });
    ASSERT_TRUE(RunUntil([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers.back(), c.listening);
  }
}

}  // namespace
}  // namespace trvx
