// Start-up of TrvxS: command line, language, platform check, single instance, "/exit".
#include "server/app/server_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <fstream>
#include <thread>

#include "common/shared_memory.h"
#include "platform/platform_identity.h"
#include "resources/catalogues.h"
#include "server/app/server_dlg.h"
#include "tests/server/app/server_test_support.h"

namespace trvx {
namespace {

using test::RecordingView;

// The argument count matters as well as the text: the last case has "/exit" in second place but
// three arguments in all, and is not an exit command. The case with a trailing space shows that
// nothing is trimmed.
TEST(ServerStartup, ExitCommandIsExactAndCaseSensitive) {
  struct Case {
    std::vector<const char*> argv;
    bool exit;
  } cases[] = {
      {{"TrvxS", "/exit"}, true}, {{"TrvxS", "/EXIT"}, false}, {{"TrvxS", "/exit "}, false},
      {{"TrvxS", "exit"}, false}, {{"TrvxS"}, false},          {{"TrvxS", "/exit", "x"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsExitCommand(static_cast<int>(c.argv.size()), c.argv.data()), c.exit)
        << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
}

// The Polish texts come from the built-in catalogue, the English ones from a module file in the
// build folder, so that file must have been built before this test runs. A new server text belongs
// in the id list below, or a gap in one language goes unnoticed.
TEST(ServerTexts, BothLanguagesCarryEveryServerText) {
  StringTable polish, english;
  ASSERT_TRUE(polish.LoadCatalogue(res::TrvxSPolish()));
  ASSERT_TRUE(english.LoadModuleFile(TRVX_BINARY_DIR "/bin/TrvxS__.en"));
  std::vector<uint32_t> ids = {1, 2, 102, 103, 143, 144, 32773, 32775, 32776, 57360, 57361};
  for (uint32_t id = 1004; id <= 1011; ++id) ids.push_back(id);
  for (uint32_t id = 57344; id <= 57349; ++id) ids.push_back(id);
  for (uint32_t id = 57351; id <= 57359; ++id) ids.push_back(id);
  for (uint32_t id = 57376; id <= 57383; ++id) ids.push_back(id);
  for (uint32_t id : ids) {
    EXPECT_TRUE(polish.Has(id)) << id;
    EXPECT_TRUE(english.Has(id)) << id;
    // Tray tips must fit the 63 characters of the notification area.
    if (id >= 57351 && id <= 57383) {
      // Polish texts are held in code page 1250, one byte per character, so size() counts
      // characters here.
      EXPECT_LE(polish.Get(id).size(), 63u) << id;
    }
  }
  EXPECT_EQ(english.Get(57379), "Tarvex Server 3.0 - Simulated normal");
  EXPECT_EQ(english.Get(57345), "Language module error.\nLanguage will be set to Polish.");
  EXPECT_EQ(english.Get(1008), " Simulated state of UPS device ");
  EXPECT_EQ(polish.Get(102), "Tarvex Serwer 3.0");
}

class ServerStartupDirTest : public ::testing::Test {
 protected:
  // Every path leads into the temporary folder, so no test reads or writes a real configuration.
  // The retry sleep is replaced by an empty function to keep retries from waiting. The current
  // folder is remembered because SelectLanguage can change it.
  void SetUp() override {
    test::EnsureCoreApp();
    ASSERT_TRUE(dir_.isValid());
    options_.registryPath = dir_.filePath("registry").toStdString();
    options_.configPath = dir_.filePath("TrvxS.cfg").toStdString();
    options_.languageModule = dir_.filePath("TrvxS__.en").toStdString();
    options_.configRetry.sleep = [](std::chrono::milliseconds) {};
    oldDir_ = QDir::currentPath();
  }
  // Current folder, platform override and string table belong to the whole process and would leak
  // into the next test. This runs before dir_ is destroyed, so the process has left the temporary
  // folder by the time it is deleted.
  void TearDown() override {
    QDir::setCurrent(oldDir_);
    platform::ResetPlatformForTesting();
    test::LoadPolishTexts();
  }
  // A failed ASSERT_TRUE leaves only this helper, not the calling test. The other fields keep the
  // defaults of ServerConfig.
  void WriteLanguage(uint32_t language) {
    ServerConfig c;
    c.dwLanguage = language;
    ASSERT_TRUE(SaveServerConfig(options_.configPath, c));
  }

  QTemporaryDir dir_;
  StartupOptions options_;
  RecordingView view_;
  QString oldDir_;
};

TEST_F(ServerStartupDirTest, EnglishComesFromTheLanguageModule) {
  // The module written next holds one text per line: id, tab, text. The braces around the stream
  // end its life at once, so the file is flushed and closed before SelectLanguage reads it.
  WriteLanguage(1);
  { std::ofstream(options_.languageModule) << "57344\tTarvex Server 3.0\n57347\tin use\n"; }
  EXPECT_EQ(SelectLanguage(view_, options_), 1u);
  EXPECT_TRUE(view_.messages.empty());
  EXPECT_EQ(LoadStr(57347), "in use");
}

TEST_F(ServerStartupDirTest, MissingModuleFallsBackToPolishWithAMessage) {
  WriteLanguage(1);
  // No module file was written, so the configured 1 cannot be honoured and the result is 0, the
  // language really in use.
  EXPECT_EQ(SelectLanguage(view_, options_), 0u);
  ASSERT_EQ(view_.messages.size(), 1u);
  // Loaded afresh so that the expected texts come from the catalogue, whatever SelectLanguage has
  // left in the table.
  test::LoadPolishTexts();
  EXPECT_EQ(view_.messages[0].text, LoadStr(57345));
  EXPECT_EQ(view_.messages[0].caption, LoadStr(57344));
  EXPECT_EQ(view_.messages[0].icon, MessageIcon::kError);
}

TEST_F(ServerStartupDirTest, LanguageFromTheRegistryWithoutAFileAndFolderFromThePath) {
  // There is no configuration file yet, so the 1 stored here is the only source for the language.
  platform::RegistryStore registry(options_.registryPath);
  ASSERT_TRUE(registry.SetNumber(platform::kProductKey, "dwServerLanguage", 1));
  ASSERT_TRUE(
      registry.SetString(platform::kProductKey, "sUpsServerPath", dir_.path().toStdString()));
  options_.configPath = "./TrvxS.cfg";  // relative: found in sUpsServerPath
  options_.languageModule = "./TrvxS__.en";
  { std::ofstream(dir_.filePath("TrvxS__.en").toStdString()) << "57344\tTarvex Server 3.0\n"; }
  EXPECT_EQ(SelectLanguage(view_, options_), 1u);
  // The system reports the current folder with symbolic links resolved, so the expected path has
  // to be canonical too.
  EXPECT_EQ(QDir::currentPath(), QDir(dir_.path()).canonicalPath());
  // Language 2 is no language: Polish, silently.
  WriteLanguage(2);
  // The relative configPath now leads into dir_, the current folder since the first call. The
  // registry still holds 1, so the 0 shows that the file's 2 was used and the file goes before the
  // registry.
  EXPECT_EQ(SelectLanguage(view_, options_), 0u);
  EXPECT_TRUE(view_.messages.empty());
}

// The starter runs the one Linux program as TrvxS9x.exe on platform class 1.
TEST_F(ServerStartupDirTest, PlatformCheckAcceptsBothFamiliesOnly) {
  test::LoadPolishTexts();
  EXPECT_TRUE(CheckPlatform(view_));
  // The first number is the platform class: 1 and 2 pass without a message, 0 is refused with one.
  // The check before this line ran on the real platform.
  platform::SetPlatformForTesting({1, 4, 10});
  EXPECT_TRUE(CheckPlatform(view_));
  platform::SetPlatformForTesting({2, 5, 1});
  EXPECT_TRUE(CheckPlatform(view_));
  EXPECT_TRUE(view_.messages.empty());
  platform::SetPlatformForTesting({0, 3, 10});
  EXPECT_FALSE(CheckPlatform(view_));
  platform::ResetPlatformForTesting();
  ASSERT_EQ(view_.messages.size(), 1u);
  EXPECT_EQ(view_.messages[0].text, LoadStr(57377));
}

// Two servers on one port: the second one reports 57347 and the first one goes on.
TEST_F(ServerStartupDirTest, SecondInstanceEndsWithAlreadyRunning) {
  test::LoadPolishTexts();
  ServerConfig c;
  c.nPort = 0;
  ASSERT_TRUE(SaveServerConfig(options_.configPath, c));
  std::string shm = test::UniqueShmName();
  // Both servers get the same shared memory and files; only the view and the port differ, so each
  // one's messages can be told apart.
  auto make = [&](RecordingView& view, uint16_t port) {
    ServerOptions o;
    o.serverPort = port;
    o.bindAddress = QHostAddress(QHostAddress::LocalHost);
    o.bindPause = std::chrono::milliseconds(1);
    o.sharedMemoryName = shm;
    o.configPath = options_.configPath;
    o.registryPath = options_.registryPath;
    o.runTimer = false;
    return std::make_unique<CServerDlg>(view, 0, o);
  };
  RecordingView secondView;
  // Port 0 lets the system pick a free port. The second server is then given exactly that port,
  // which makes the clash certain without a fixed number that might be taken.
  auto first = make(view_, 0);
  ASSERT_TRUE(first->Init());
  auto second = make(secondView, first->BoundPort());
  EXPECT_FALSE(second->Init());
  ASSERT_EQ(secondView.messages.size(), 1u);
  EXPECT_EQ(secondView.messages[0].text, LoadStr(57347));
  EXPECT_EQ(secondView.messages[0].icon, MessageIcon::kError);
  EXPECT_FALSE(secondView.shown);
  EXPECT_TRUE(view_.messages.empty());
  EXPECT_TRUE(view_.shown);
  second.reset();
  first.reset();
  CSharedMemory::Remove(shm);
}

// A server started by systemd and a "/exit" typed in a login shell see different
// environments (XDG_RUNTIME_DIR above all) but the same user id.
TEST_F(ServerStartupDirTest, ExitFolderFollowsTheUserIdAlone) {
  EXPECT_EQ(ExitFolder(0), "/run/tarvex");
  EXPECT_EQ(ExitFolder(1000), "/tmp/tarvex-1000");
  const char* title = ServerTitle(0);
  const char* was = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv and unsetenv may invalidate the pointer from getenv. Afterwards the
  // pointer only tells whether the variable existed, so that an unset one is not restored as an
  // empty one.
  const std::string saved = was != nullptr ? was : "";
  unsetenv("TRVX_RUNTIME_DIR");
  // TRVX_RUNTIME_DIR has to be unset before this point, since it overrides the folder derived from
  // the user id.
  const std::string own = ExitFolder(geteuid()) + "/" + title;
  for (const char* xdg : {"", "/run/user/1000", "/nonexistent"}) {
    setenv("XDG_RUNTIME_DIR", xdg, 1);
    EXPECT_EQ(ExitEndpoint(title), own) << xdg;
  }
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(ExitEndpoint(title), own);
  // Tests keep apart from a real server through their own folder.
  setenv("TRVX_RUNTIME_DIR", "/some/test/run", 1);
  EXPECT_EQ(ExitEndpoint(title), std::string("/some/test/run/") + title);
  unsetenv("TRVX_RUNTIME_DIR");
  if (was != nullptr) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

// The folder is shared with nobody: made private when missing, refused when someone else
// could have prepared it.
TEST_F(ServerStartupDirTest, ExitFolderMustBeOursAlone) {
  const std::string base = dir_.path().toStdString();
  const std::string fresh = base + "/fresh";
  // The argument is the path of the endpoint; what gets created and checked is the folder that
  // holds it.
  ASSERT_TRUE(PrepareExitFolder(fresh + "/Tarvex Serwer 3.0"));
  struct stat st;
  ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(PrepareExitFolder(fresh + "/Tarvex Serwer 3.0"));  // again: still ours

  const std::string open = base + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // The mode given to mkdir is cut by the umask, for example 0777 to 0755 with 022. chmod is not,
  // so the folder is really open to everyone.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string link = base + "/link";
  ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
  // The link is refused although it leads to the good folder. "missing/deeper" fails because its
  // parent does not exist: only the last folder is created.
  for (const std::string& folder : {open, link, base + "/missing/deeper", std::string()}) {
    EXPECT_FALSE(PrepareExitFolder(folder + "/Tarvex Serwer 3.0")) << folder;
  }
}

TEST_F(ServerStartupDirTest, ExitEndpointEndsTheRunningServer) {
  test::LoadPolishTexts();
  std::string runtime = dir_.filePath("run").toStdString();
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(runtime)));
  // Nobody listens: nothing happens.
  EXPECT_FALSE(SendExit(runtime));

  ServerConfig c;
  c.nPort = 0;
  ASSERT_TRUE(SaveServerConfig(options_.configPath, c));
  std::string shm = test::UniqueShmName();
  ServerOptions o;
  o.serverPort = 0;
  o.bindAddress = QHostAddress(QHostAddress::LocalHost);
  o.sharedMemoryName = shm;
  o.configPath = options_.configPath;
  o.registryPath = options_.registryPath;
  o.runTimer = false;
  o.exitEndpoint = ExitEndpoint(ServerTitle(0), runtime);
  EXPECT_EQ(o.exitEndpoint, runtime + "/Tarvex Serwer 3.0");
  CServerDlg server(view_, 0, o);
  ASSERT_TRUE(server.Init());
  bool ended = false;
  QObject::connect(&server, &CServerDlg::Ended, [&] { ended = true; });

  // SendExit blocks until the server has hung up, so it runs beside our event loop.
  std::atomic<bool> sent{false};
  // The sender thread writes `sent`, hence the atomic. Calling SendExit directly here would block
  // the event loop that the server needs to answer it.
  std::thread sender([&] { sent = SendExit(runtime); });
  EXPECT_TRUE(test::WaitUntil([&] { return ended && sent; }));
  sender.join();
  EXPECT_TRUE(server.IsEnded());
  // The view is told to close the simulation dialog even though none was opened in this test.
  EXPECT_EQ(view_.closedSimulation, 1);
  EXPECT_FALSE(view_.shown);
  CSharedMemory::Remove(shm);
}

}  // namespace
}  // namespace trvx
