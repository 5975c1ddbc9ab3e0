// The service's warnings on the terminals when no window of a desktop session shows them.
#include "client/core/service_view.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/model/ups_config.h"
#include "client/model/ups_event_cfg.h"
#include "platform/clock.h"
#include "platform/terminal_message.h"
#include "tests/client/core/engine_test_util.h"

namespace trvx {
namespace {

TEST(ServiceViewTest, AWarningNoWindowShowsGoesToTheTerminalsAtEveryShowing) {
  test::LoadEnglishTexts();
  platform::ManualClock clock;
  test::RecordingTerminals terminals;
  ServiceView view(&terminals);
  std::set<uid_t> windows;  // users with a window of ours that shows the warnings
  view.SetWindowsAttached([&](uid_t uid) { return windows.count(uid) != 0; });

  CUPSConfig entry;
  entry.dwId = 1;
  entry.sLocation = "Server\x1b[2J room";
  entry.sAddress = "10.0.0.1";
  entry.nEvent = 1;
  entry.aEvents[1].sWarnText = "Mains failure. System will be shut down in: %t sec.";
  entry.aEvents[1].bShutdown = 1;
  entry.aEvents[1].nShutdownDelay = 600;
  entry.tEventStart = clock.NowMs();
  clock.AdvanceSeconds(10);

  entry.pWarnWnd = view.CreateWarning(entry, clock);  // the first showing
  ASSERT_EQ(terminals.sent.size(), 2u);
  terminals.sent.pop_back();
  EXPECT_NE(terminals.sent[0].find("Tarvex Client 3.0 - Warning"), std::string::npos);
  EXPECT_NE(
      terminals.sent[0].find("[10.0.0.1]: Mains failure. System will be shut down in: 590 sec."),
      std::string::npos)
      << terminals.sent[0];
  // What the terminal finally gets carries no escape of the UPS name.
  EXPECT_EQ(platform::TerminalSafe(terminals.sent[0]).find('\x1b'), std::string::npos);

  clock.AdvanceSeconds(60);
  windows = {4001};  // a desktop window of this user shows it now; the other user is told
  entry.pWarnWnd->ShowWarning();  // a repetition
  ASSERT_EQ(terminals.sent.size(), 2u);
  EXPECT_NE(terminals.sent[1].find("530 sec."), std::string::npos);

  windows = {4001, 4002};  // both have a window
  entry.pWarnWnd->ShowWarning();
  EXPECT_EQ(terminals.sent.size(), 2u);
  entry.pWarnWnd->DestroyWindow();
  EXPECT_EQ(entry.pWarnWnd, nullptr);

  // A client run by hand in a terminal has no terminals to tell.
  ServiceView quiet(nullptr);
  entry.pWarnWnd = quiet.CreateWarning(entry, clock);
  entry.pWarnWnd->DestroyWindow();
  EXPECT_EQ(terminals.sent.size(), 2u);
}

}  // namespace
}  // namespace trvx
