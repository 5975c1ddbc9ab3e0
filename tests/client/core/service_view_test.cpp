// The service's warnings on the terminals when no window of a desktop session shows them.
#include "client/core/service_view.h"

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

class RecordingTerminals final : public platform::TerminalMessenger {
 public:
  int Send(const std::string& text) override {
    sent.push_back(text);
    return 1;
  }
  std::vector<std::string> sent;
};

TEST(ServiceViewTest, AWarningNoWindowShowsGoesToTheTerminalsAtEveryShowing) {
  test::LoadEnglishTexts();
  platform::ManualClock clock;
  RecordingTerminals terminals;
  ServiceView view(&terminals);
  bool attached = false;
  view.SetWindowsAttached([&] { return attached; });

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
  ASSERT_EQ(terminals.sent.size(), 1u);
  EXPECT_NE(terminals.sent[0].find("Tarvex Client 3.0 - Warning"), std::string::npos);
  EXPECT_NE(
      terminals.sent[0].find("[10.0.0.1]: Mains failure. System will be shut down in: 590 sec."),
      std::string::npos)
      << terminals.sent[0];
  // What the terminal finally gets carries no escape of the UPS name.
  EXPECT_EQ(platform::TerminalSafe(terminals.sent[0]).find('\x1b'), std::string::npos);

  clock.AdvanceSeconds(60);
  entry.pWarnWnd->ShowWarning();  // a repetition
  ASSERT_EQ(terminals.sent.size(), 2u);
  EXPECT_NE(terminals.sent[1].find("530 sec."), std::string::npos);

  attached = true;  // a desktop window shows it now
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
