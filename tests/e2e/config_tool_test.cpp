// A server and a client set up from a shell alone: trvx-config writes TrvxS.cfg (mapping the
// simulated UPS's terminal to a port number) and TrvxC.cfg, the real programs start from
// them and a mains failure is logged; trvx-status then reads the running client's snapshot.
// With the client running, trvx-config changes it through its session socket.
#include <chrono>
#include <thread>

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

  // A UPS added from the shell is watched at once by the running client, and kept: the
  // client saved it and shows it to the next reader.
  ASSERT_EQ(install.RunTool({ConfigToolPath(), "client", "ups", "add", "127.0.0.2"}, &out), 0)
      << out;
  EXPECT_NE(out.find("applied by the running TrvxC"), std::string::npos) << out;
  EXPECT_NE(out.find("added [127.0.0.2] as UPS 2"), std::string::npos) << out;
  bool watched = false;
  for (auto until = std::chrono::steady_clock::now() + Deadline(seconds(20));
       !watched && std::chrono::steady_clock::now() < until;) {
    install.RunTool({StatusToolPath(), "--json"}, &out);
    watched = out.find("\"127.0.0.2\"") != std::string::npos &&
              out.find("\"state\": 0") != std::string::npos;
    if (!watched) std::this_thread::sleep_for(milliseconds(500));
  }
  EXPECT_TRUE(watched) << "the running client does not watch the new UPS: " << out;
  ASSERT_EQ(install.RunTool({ConfigToolPath(), "client", "show"}, &out), 0) << out;
  EXPECT_NE(out.find("live from the running TrvxC"), std::string::npos) << out;
  EXPECT_NE(out.find("[127.0.0.2]"), std::string::npos) << out;
}

// Twenty trvx-config runs adding a UPS each at the same moment: every one is kept, whether
// the running client takes them in turn or, without a client, the lock file lines them up.
TEST_F(ConfigToolTest, TwentyParallelAddsKeepAllTwentyWithAndWithoutARunningClient) {
  ClientSettings settings;
  ASSERT_NO_FATAL_FAILURE(StartAll(settings));
  auto addTwenty = [this](const std::string& prefix) {
    std::vector<std::vector<std::string>> runs;
    for (int i = 1; i <= 20; ++i) {
      runs.push_back({ConfigToolPath(), "client", "ups", "add", prefix + std::to_string(i)});
    }
    std::vector<std::string> outs;
    const std::vector<int> codes = install.RunTools(runs, &outs);
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], 0) << outs[i];
  };
  auto listed = [this](const std::string& prefix) {
    std::string out;
    EXPECT_EQ(install.RunTool({ConfigToolPath(), "client", "ups", "list"}, &out), 0) << out;
    int n = 0;
    for (int i = 1; i <= 20; ++i) {
      n += out.find("[" + prefix + std::to_string(i) + "]") != std::string::npos ? 1 : 0;
    }
    return n;
  };

  addTwenty("127.0.9.");
  EXPECT_EQ(listed("127.0.9."), 20);

  // The client saves what it holds when it ends; then the file alone.
  install.Client().Stop();
  ASSERT_FALSE(install.Client().Running());
  addTwenty("127.0.10.");
  EXPECT_EQ(listed("127.0.9."), 20);
  EXPECT_EQ(listed("127.0.10."), 20);
  std::string out;
  ASSERT_EQ(install.RunTool({ConfigToolPath(), "client", "show"}, &out), 0) << out;
  EXPECT_EQ(out.find("live from the running TrvxC"), std::string::npos) << out;
}

}  // namespace
}  // namespace trvx::e2e
