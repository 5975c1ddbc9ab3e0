// Start-up and service mode: the console verbs against an in-memory service manager, the
// verb words, the platform check, the language choice, status reports, the stop hand-over
// and the control thread.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include <gmock/gmock.h>

#include "client/core/client_service.h"
#include "client/core/service_control.h"
#include "client/core/service_verbs.h"
#include "common/codepage.h"
#include "platform/file_util.h"
#include "platform/in_memory_service_manager.h"
#include "platform/platform_identity.h"
#include "platform/registry_store.h"
#include "tests/client/core/engine_test_util.h"

namespace trvx {
namespace {

// Before any thread exists, as TrvxC's main does, so a SIGTERM sent to the process can only
// be taken by the control thread.
const bool kSignalsBlocked = (BlockControlSignals(), true);

using platform::InMemoryServiceManager;
using platform::ServiceState;

// Runs console verbs against an in-memory manager and returns what each one printed. The manager
// is kept between the runs of one test, so the order of Run and AddService calls is part of each
// case: an install followed by another install meets the service the first one made.
class VerbTest : public ::testing::Test {
 protected:
  void SetUp() override { test::LoadEnglishTexts(); }
  // The platform override lies outside the fixture, so a test that sets one would otherwise pass
  // it on to the tests after it.
  void TearDown() override { platform::ResetPlatformForTesting(); }

  std::string Run(ClientVerb verb) {
    // Emptied first, so the returned text belongs to this verb alone, even after earlier runs in
    // the same test.
    out.str("");
    // Waits are recorded instead of slept, and the root answer is read from the field at the time
    // of the call, so a test can change `root` before Run.
    VerbEnvironment env{manager, out, "/opt/tarvex/TrvxC",
                        [this](std::chrono::milliseconds ms) { waits.push_back(ms); },
                        [this] { return root; }};
    RunClientVerb(verb, env);
    return out.str();
  }
  void AddService(ServiceState state) {
    manager.AddService({kClientServiceName, kClientDisplayName, "/opt/tarvex/TrvxC", state});
  }

  InMemoryServiceManager manager;
  std::ostringstream out;
  // One entry for each pause a verb asked for; its size shows how often the verb waited without
  // the test taking that time.
  std::vector<std::chrono::milliseconds> waits;
  bool root = true;
};

TEST_F(VerbTest, InstallCreatesTheServiceOnce) {
  EXPECT_EQ(Run(ClientVerb::kInstall), "Tarvex Client 3.0 installed\n");
  const auto info = manager.Find(kClientServiceName);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->displayName, "Tarvex Client 3.0");
  EXPECT_EQ(info->programPath, "/opt/tarvex/TrvxC");
  // The first install left its record in the manager, so the same name is refused the second time.
  EXPECT_EQ(Run(ClientVerb::kInstall), "Error - CreateService\n");
  // With the manager unavailable the verb ends at the opening step, so the message names that step
  // and not the creation, although the service is still registered.
  manager.SetAvailable(false);
  EXPECT_EQ(Run(ClientVerb::kInstall), "Error - OpenSCManager\n");
}

TEST_F(VerbTest, AManagerRefusingAUserWithoutRootSaysRootIsNeeded) {
  manager.SetAvailable(false);
  root = false;
  const std::string refused =
      "Error - OpenSCManager\n"
      "Installing, removing, starting and stopping the service needs root.\n";
  // All four verbs must give the same two lines: the root hint follows the manager's refusal,
  // whichever verb was asked for.
  for (ClientVerb verb :
       {ClientVerb::kInstall, ClientVerb::kUninstall, ClientVerb::kStart, ClientVerb::kStop}) {
    EXPECT_EQ(Run(verb), refused) << static_cast<int>(verb);
  }
  // The refusal comes before any operation on a service, so the manager has recorded nothing.
  EXPECT_TRUE(manager.Calls().empty());
}

TEST_F(VerbTest, InstallWithoutProgramPath) {
  // An empty program path with an empty wait callback: the verb has to end before it would pause.
  // The empty call list below shows that it ends before the manager is asked to create anything.
  VerbEnvironment env{manager, out, "", {}};
  RunClientVerb(ClientVerb::kInstall, env);
  EXPECT_EQ(out.str(), "Unable to install Tarvex Client 3.0\n");
  EXPECT_TRUE(manager.Calls().empty());
}

TEST_F(VerbTest, UninstallOfARunningServiceWaitsForItToStop) {
  AddService(ServiceState::Running);
  // The service answers "stop pending" twice before it is stopped. Each such answer prints one
  // dot, hence the two dots in the expected text.
  manager.SetStopPendingQueries(2);
  EXPECT_EQ(Run(ClientVerb::kUninstall),
            "Stopping Tarvex Client 3.0 ..\nTarvex Client 3.0 stopped\n"
            "Tarvex Client 3.0 removed\n");
  // One more wait than there are dots: two pending answers give two dots and three pauses.
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_FALSE(manager.Find(kClientServiceName));
}

TEST_F(VerbTest, UninstallOutcomes) {
  EXPECT_EQ(Run(ClientVerb::kUninstall), "Error - OpenService\n");

  // The uninstall below removes this service again, which is why the next case has to add its own.
  AddService(ServiceState::Stopped);  // not running: straight to the removal
  EXPECT_EQ(Run(ClientVerb::kUninstall), "Tarvex Client 3.0 removed\n");

  // The stop is accepted, but the service cannot be queried afterwards.
  AddService(ServiceState::Running);
  manager.SetStopPendingQueries(-1);
  // Passes calls on to the test's manager except in two places: once a stop was asked for, queries
  // give no answer, and a removal fails each time. This reaches the two failure texts of uninstall
  // in a single run.
  struct LosingManager : platform::ServiceManager {
    InMemoryServiceManager& m;
    bool stopped = false;
    explicit LosingManager(InMemoryServiceManager& mm) : m(mm) {}
    bool Available() override { return m.Available(); }
    Result Create(const platform::ServiceInfo& i) override { return m.Create(i); }
    Result Delete(const std::string&) override { return Result::Failed; }
    Result Start(const std::string& n) override { return m.Start(n); }
    Result Stop(const std::string& n) override {
      // Set before the call is passed on, so the very next query already fails. Queries before the
      // stop still answer, and the verb must see Running there to take the stopping path at all.
      stopped = true;
      return m.Stop(n);
    }
    std::optional<ServiceState> Query(const std::string& n) override {
      if (stopped) return std::nullopt;
      return m.Query(n);
    }
    std::optional<std::vector<platform::ServiceInfo>> List() override { return m.List(); }
  } losing(manager);
  out.str("");
  VerbEnvironment env{losing, out, "/opt/tarvex/TrvxC", [](std::chrono::milliseconds) {}};
  RunClientVerb(ClientVerb::kUninstall, env);
  // No dot is printed, as the first query after the stop already fails. The last line shows that
  // the removal is still attempted after the failed stop.
  EXPECT_EQ(out.str(),
            "Stopping Tarvex Client 3.0 \nFailed to stop Tarvex Client 3.0\n"
            "Error - DeleteService\n");
}

TEST_F(VerbTest, StartAndStop) {
  EXPECT_EQ(Run(ClientVerb::kStart), "Error - OpenService\n");
  AddService(ServiceState::Stopped);
  EXPECT_EQ(Run(ClientVerb::kStart), "Tarvex Client 3.0 started\n");
  // The service is running since the line above, so a second start is refused; the second stop
  // below fails in the same way on a stopped service.
  EXPECT_EQ(Run(ClientVerb::kStart), "Unable to start Tarvex Client 3.0\n");
  EXPECT_EQ(Run(ClientVerb::kStop), "Tarvex Client 3.0 stopped\n");
  EXPECT_EQ(Run(ClientVerb::kStop), "Unable to stop Tarvex Client 3.0\n");
  EXPECT_TRUE(waits.empty());  // stop does not wait
}

TEST(ClientVerbs, WordsAreCaseBlindAndNeedTheirPrefix) {
  // Three outcomes are told apart: a known word after "-" or "/" in any letter case is its verb, a
  // word without a prefix or an empty one means the service run, and a prefix with anything else
  // is unknown. The whole word has to match: "-installed" and "/instal" are both unknown.
  const std::pair<const char*, ClientVerb> cases[] = {
      {"-install", ClientVerb::kInstall},     {"-INSTALL", ClientVerb::kInstall},
      {"/Uninstall", ClientVerb::kUninstall}, {"/start", ClientVerb::kStart},
      {"-StOp", ClientVerb::kStop},           {"-foreground", ClientVerb::kForeground},
      {"install", ClientVerb::kRunService},   {"-installed", ClientVerb::kUnknown},
      {"", ClientVerb::kRunService},          {"-", ClientVerb::kUnknown},
      {"--help", ClientVerb::kUnknown},       {"-bogus", ClientVerb::kUnknown},
      {"/instal", ClientVerb::kUnknown},
  };
  for (const auto& [word, verb] : cases) EXPECT_EQ(ParseClientVerb(word), verb) << word;
  // A null word counts as no argument and gives the service run, like the empty string.
  EXPECT_EQ(ParseClientVerb(nullptr), ClientVerb::kRunService);
}

TEST_F(VerbTest, OnlyUninstallRunsOnALaterPlatform) {
  platform::SetPlatformForTesting({2, 5, 1});
  EXPECT_TRUE(ClientPlatformAllows(ClientVerb::kUninstall));
  EXPECT_FALSE(ClientPlatformAllows(ClientVerb::kInstall));
  EXPECT_FALSE(ClientPlatformAllows(ClientVerb::kRunService));
  // Differs from the allowed {2, 4, 0} below in the first number alone, so that number is what
  // refuses even the uninstall here.
  platform::SetPlatformForTesting({1, 4, 0});
  EXPECT_FALSE(ClientPlatformAllows(ClientVerb::kUninstall));
  platform::SetPlatformForTesting({2, 4, 0});
  EXPECT_TRUE(ClientPlatformAllows(ClientVerb::kInstall));
}

// ClientMain with the in-memory manager: the refusal text, and silence outside a service
// manager.
class ClientMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    test::LoadEnglishTexts();
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    // Choosing the language moves the process into the client's folder, so the starting directory
    // is kept here for TearDown to restore.
    cwd = buf;
  }
  void TearDown() override {
    platform::ResetPlatformForTesting();
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    // The loaded texts are shared by the whole process; this undoes the English ones from SetUp
    // and whatever language a test chose.
    test::LoadPolishTexts();
  }
  // Calls ClientMain as the system would, with "TrvxC" as the first argument. `args` is taken by
  // value because argv points into its strings, which have to be writable and live until
  // ClientMain returns.
  int Main(std::vector<std::string> args) {
    std::vector<char*> argv;
    static char name[] = "TrvxC";
    argv.push_back(name);
    for (auto& a : args) argv.push_back(a.data());
    ClientEnvironment env{
        registry,
        out,
        err,
        [this] {
          return std::unique_ptr<platform::ServiceManager>(new ForwardingManager(manager));
        },
        shutdown,
        view,
        clock,
        [](std::chrono::milliseconds) {},
        {},
        [] { return false; },
        {}};
    return ClientMain(static_cast<int>(argv.size()), argv.data(), env);
  }

  // Hands every call to the test's manager, which outlives the verb.
  class ForwardingManager : public platform::ServiceManager {
   public:
    explicit ForwardingManager(InMemoryServiceManager& m) : m_(m) {}
    bool Available() override { return m_.Available(); }
    Result Create(const platform::ServiceInfo& i) override { return m_.Create(i); }
    Result Delete(const std::string& n) override { return m_.Delete(n); }
    Result Start(const std::string& n) override { return m_.Start(n); }
    Result Stop(const std::string& n) override { return m_.Stop(n); }
    std::optional<ServiceState> Query(const std::string& n) override { return m_.Query(n); }
    std::optional<std::vector<platform::ServiceInfo>> List() override { return m_.List(); }

   private:
    // Only a reference: ClientMain gets an owned wrapper it may destroy, while the services and
    // recorded calls stay in the fixture for the checks afterwards.
    InMemoryServiceManager& m_;
  };

  std::string cwd;
  // Has to stand before `registry`, whose file path is built from it; members are initialised in
  // the order of their declaration.
  test::ModelTempDir dir;
  platform::RegistryStore registry{dir.File("registry")};
  InMemoryServiceManager manager;
  std::ostringstream out;
  std::ostringstream err;
  test::RecordingShutdown shutdown;
  test::RecordingView view;
  platform::ManualClock clock;
};

TEST_F(ClientMainTest, VerbsPrintTheirOutcome) {
  EXPECT_EQ(Main({"-install"}), 0);
  EXPECT_EQ(out.str(), "Tarvex Client 3.0 installed\n");
  EXPECT_TRUE(manager.Find(kClientServiceName));
}

TEST_F(ClientMainTest, WrongPlatformIsPrintedForVerbsAndShownForTheServiceRun) {
  platform::SetPlatformForTesting({2, 5, 1});
  EXPECT_EQ(Main({"-install"}), 0);
  EXPECT_EQ(out.str(), "Application requires Windows NT/2000.\n");
  // The platform is checked before the verb does its work, so no service was created.
  EXPECT_TRUE(manager.Calls().empty());
  out.str("");
  EXPECT_EQ(Main({}), 0);
  EXPECT_EQ(out.str(), "");
  // The run without a verb shows the refusal through the view, where the verb printed it; both end
  // with status 0.
  EXPECT_EQ(view.messages, (std::vector<std::string>{"Application requires Windows NT/2000."}));
}

TEST_F(ClientMainTest, AWordThatIsNoVerbGetsTheUsageAndStatus2) {
  for (const char* arg : {"--help", "-bogus", "/instal"}) {
    err.str("");
    EXPECT_EQ(Main({arg}), 2) << arg;
    // Only the first line of the usage is fixed here; text after it may change without breaking
    // the test.
    EXPECT_THAT(err.str(),
                ::testing::StartsWith(
                    "Usage: TrvxC [-install | -uninstall | -start | -stop | -foreground]\n"))
        << arg;
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(view.messages.empty());
  EXPECT_TRUE(manager.Calls().empty());
  EXPECT_TRUE(shutdown.calls.empty());
}

TEST_F(ClientMainTest, ServiceRunOutsideAServiceManagerEndsSilently) {
  EXPECT_EQ(Main({"install"}), 0);  // a bare word means the service run
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(view.messages.empty());
  EXPECT_TRUE(manager.Calls().empty());
  EXPECT_TRUE(shutdown.calls.empty());
}

TEST_F(ClientMainTest, LanguageFromTheConfigurationOrTheRegistry) {
  // Names the folder in which the configuration is looked for; the language choice also makes it
  // the working directory, as the getcwd check below shows.
  registry.SetString(platform::kProductKey, "sUpsClientPath", dir.Path());
  ClientConfig cfg;
  cfg.nLanguage = 1;
  ASSERT_TRUE(ConfigFile(dir.Path()).SaveConfig(cfg));
  // English wanted but no module beside the program: message 57493 (in Polish), Polish.
  test::LoadPolishTexts();
  // The file asks for language 1, yet 0 comes back, the language actually in use. With `false` as
  // the first argument the message goes to the output stream.
  EXPECT_EQ(ChooseLanguage(false, registry, view, out), 0);
  EXPECT_EQ(out.str(), Cp1250ToUtf8(LoadStr(57493)) + "\n");
  char buf[4096];
  EXPECT_EQ(std::string(::getcwd(buf, sizeof buf)), dir.Path());

  // No configuration file, "dwClientLanguage" 1 and the module there: English.
  ASSERT_TRUE(platform::RemoveFile(dir.File("TrvxC.cfg")));
  registry.SetNumber(platform::kProductKey, "dwClientLanguage", 1);
  // Copies the real module into the client's folder, which lets the same wish for language 1
  // succeed this time.
  test::WriteAll(dir.File("TrvxC__.en"), test::ReadAll(platform::ExecutableDir() + "/TrvxC__.en"));
  out.str("");
  EXPECT_EQ(ChooseLanguage(true, registry, view, out), 1);
  // The return value alone would not show that the texts were switched, so one of them is read
  // back.
  EXPECT_EQ(LoadStr(57349), "Application is already running or network connection error.");
  EXPECT_TRUE(view.messages.empty());

  // Language 0 in the file wins over the registry.
  cfg.nLanguage = 0;
  ASSERT_TRUE(ConfigFile(dir.Path()).SaveConfig(cfg));
  // The registry still says 1 and the module is still there, so 0 can only come from the file.
  EXPECT_EQ(ChooseLanguage(true, registry, view, out), 0);
}

TEST(ServiceStatus, ReportsAndCheckPoints) {
  std::vector<std::string> sent;
  ServiceStatusReporter reporter([&sent](const std::string& s) {
    sent.push_back(s);
    return true;
  });
  // The hint is given in milliseconds and sent in microseconds: 3500 becomes 3500000.
  reporter.ReportStatus(ServiceStateCode::kStartPending, 0, 3500);
  EXPECT_EQ(sent.back(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3500000");
  EXPECT_EQ(reporter.Current().checkPoint, 1u);
  EXPECT_FALSE(reporter.Current().acceptsStop);
  reporter.ReportStatus(ServiceStateCode::kStartPending, 0, 3500);
  EXPECT_EQ(reporter.Current().checkPoint, 2u);
  reporter.ReportStatus(ServiceStateCode::kRunning, 0, 0);
  EXPECT_EQ(sent.back(), "READY=1\nSTATUS=Running");
  // The running state shows check point 0, but the count behind it goes on: the two start reports
  // used 1 and 2, so the stop report below gets 3.
  EXPECT_EQ(reporter.Current().checkPoint, 0u);
  EXPECT_TRUE(reporter.Current().acceptsStop);
  reporter.ReportStatus(ServiceStateCode::kStopPending, 0, 3000);
  EXPECT_EQ(sent.back(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=3000000");
  EXPECT_EQ(reporter.Current().checkPoint, 3u);
  reporter.ReportCurrent();  // an interrogation: same state, no hint
  EXPECT_EQ(sent.back(), "STOPPING=1\nSTATUS=Stopping");
  reporter.ReportStatus(ServiceStateCode::kStopped, 0, 0);
  EXPECT_EQ(sent.back(), "STATUS=Stopped");
}

TEST(ServiceLink, StopReachesTheWindowOnlyOnceItIsUp) {
  ServiceLink link;
  std::atomic<int> stops{0};
  // Not up within the wait: kept, and delivered when the window comes up.
  EXPECT_FALSE(link.RequestStop(std::chrono::milliseconds(10)));
  EXPECT_EQ(stops, 0);
  // Delivers the stop kept from above within this call, so the count can be checked straight away
  // without waiting.
  link.WindowStarted([&stops] { ++stops; });
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(link.RequestStop(std::chrono::milliseconds(10)));
  EXPECT_EQ(stops, 1);  // once is enough

  ServiceLink later;
  // Either thread may come first: a stop that arrives early waits for the window or is kept for
  // it, and a late one finds it up. Both orders must end in exactly one stop, so the test needs no
  // synchronising beyond the join.
  std::thread control([&later] { later.RequestStop(std::chrono::milliseconds(5000)); });
  std::atomic<int> laterStops{0};
  later.WindowStarted([&laterStops] { ++laterStops; });
  control.join();
  EXPECT_EQ(laterStops, 1);

  ServiceLink ended;
  std::atomic<int> endedStops{0};
  ended.WindowStarted([&endedStops] { ++endedStops; });
  // After this the window's callback must not be called again, as what it refers to may be gone;
  // the late stop below has no effect.
  ended.WindowEnded();
  ended.RequestStop(std::chrono::milliseconds(10));
  EXPECT_EQ(endedStops, 0);
}

TEST(ServiceControl, SigtermBecomesAStopOnTheControlThread) {
  // SIGTERM is sent to the test's own process below; were it not blocked, its default action would
  // end the whole test program.
  ASSERT_TRUE(kSignalsBlocked);
  std::vector<std::string> sent;
  // The reporter is called from the control thread while `sent` belongs to the test's thread, so
  // both take this lock.
  std::mutex m;
  ServiceStatusReporter reporter([&](const std::string& s) {
    std::lock_guard<std::mutex> lock(m);
    sent.push_back(s);
    return true;
  });
  ServiceLink link;
  std::atomic<int> stops{0};
  std::atomic<std::thread::id> where{};
  link.WindowStarted([&] {
    where = std::this_thread::get_id();
    // Counted after the thread id is stored: the test waits for this count, and so finds `where`
    // already set.
    ++stops;
  });
  {
    // The inner scope ends the control thread's object before the reports are checked.
    ServiceControlThread control(
        [&](ServiceControl c) { HandleServiceControl(c, reporter, link); });
    // Sent ahead of SIGTERM, so its report is expected first; it must not count as a stop.
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(test::WaitFor([&] { return stops.load() == 1; }));
  }
  EXPECT_NE(where.load(), std::this_thread::get_id());
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(sent.size(), 2u);
  // Nothing was reported before the signal, so the current state is still the reporter's initial
  // one, stopped.
  EXPECT_EQ(sent[0], "STATUS=Stopped");  // SIGHUP: the current state again
  EXPECT_EQ(sent[1], "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=3000000");
}

}  // namespace
}  // namespace trvx
