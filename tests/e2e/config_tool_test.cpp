// A server and a client set up from a shell alone: trvx-config writes TrvxS.cfg (mapping the
// simulated UPS's terminal to a port number) and TrvxC.cfg, the real programs start from
// them and a mains failure is logged; trvx-status then reads the running client's snapshot.
#include "tests/e2e/e2e_fixture.h"

namespace trvx::e2e {
namespace {

using ConfigToolTest = EndToEndTest;

TEST_F(ConfigToolTest, ProgramsRunFromFilesTheToolWroteAndTheStatusToolSeesThem) {
  ClientSettings settings;
  settings.viaConfigTool = true;
  settings.firstWarn = 2;
  settings.warnPeriod = 3;
  settings.shutdownDelay = 600;
  ASSERT_NO_FATAL_FAILURE(StartAll(settings));

  std::string out;
  ASSERT_EQ(install.RunTool({ConfigToolPath(), "server", "show"}, &out), 0) << out;
  EXPECT_NE(out.find("(" + install.Ups().PtyPath() + ")"), std::string::npos) << out;
  EXPECT_NE(out.find("location: Server room"), std::string::npos) << out;

  // The running client would overwrite a change with its own settings: refused.
  EXPECT_EQ(install.RunTool({ConfigToolPath(), "client", "ups", "add", "192.0.2.1"}, &out), 1);
  EXPECT_NE(out.find("TrvxC is running"), std::string::npos) << out;
  // The server reads its file only at start: changed, with the advice to restart it.
  ASSERT_EQ(install.RunTool({ConfigToolPath(), "server", "set", "location=Hall"}, &out), 0) << out;
  EXPECT_NE(out.find("TrvxS is running: restart it"), std::string::npos) << out;

  ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
  ASSERT_TRUE(install.WaitForEvent(1, 1, Deadline(seconds(15)))) << "no \"Mains failure\"";

  ASSERT_EQ(install.RunTool({StatusToolPath(), "--check"}, &out), 1) << out;
  EXPECT_EQ(out.rfind("TARVEX WARNING - Server room [127.0.0.1]: On battery", 0), 0u) << out;
  EXPECT_NE(out.find(", shutdown in 00:"), std::string::npos) << "the countdown runs: " << out;
  ASSERT_EQ(install.RunTool({StatusToolPath(), "127.0.0.1"}, &out), 0) << out;
  EXPECT_NE(out.find("ups.source: client\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ups.state: On battery\n"), std::string::npos) << out;
  // Asking the server directly needs the client port, which the client holds.
  EXPECT_EQ(install.RunTool({StatusToolPath(), "127.0.0.1", "--server"}, &out), 1);
  EXPECT_NE(out.find("cannot send from UDP port 8882"), std::string::npos) << out;

  ASSERT_NO_FATAL_FAILURE(Ups("mains return"));
  ASSERT_TRUE(install.WaitForEvent(0, 1, Deadline(seconds(15)))) << "no \"Mains present\"";
  EXPECT_TRUE(install.ShutdownCalls().empty());
  EXPECT_EQ(install.RunTool({StatusToolPath(), "--check"}, &out), 0) << out;
}

}  // namespace
}  // namespace trvx::e2e
