// scripts/package end to end: the Debian package it builds, read back with dpkg-deb, its
// maintainer scripts run against a temporary root, and lintian's verdict.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/process.h"
#include "platform/registry_store.h"
#include "tests/server/link/link_test_support.h"

namespace trvx {
namespace {

namespace fs = std::filesystem;

// The folder scripts/package uses by default, so the test and a packager share one Release
// build (and the compiler cache its objects).
const char* const kBuildDir = TRVX_SOURCE_DIR "/build/release";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs a command; its output (standard output and error) in `output`.
int RunCommand(const std::string& program, const std::vector<std::string>& args,
               std::string& output) {
  output.clear();
  return platform::RunProcess(program, args, &output);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One entry of `dpkg-deb -c`: path (without the leading "."), mode text and link target.
struct Entry {
  std::string mode;
  std::string owner;
  std::string target;
};

class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string output;
    const int rc = RunCommand("/bin/bash", {TRVX_SOURCE_DIR "/scripts/package", kBuildDir}, output);
    buildLog_ = new std::string(output);
    if (rc != 0) return;
    const std::vector<std::string> lines = Lines(output);
    if (!lines.empty()) deb_ = new std::string(lines.back());
  }
  static void TearDownTestSuite() {
    delete deb_;
    delete buildLog_;
    deb_ = nullptr;
    buildLog_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(deb_, nullptr) << *buildLog_;
    ASSERT_TRUE(fs::exists(*deb_)) << *buildLog_;
  }

  static std::map<std::string, Entry> Contents() {
    std::string output;
    EXPECT_EQ(RunCommand("/usr/bin/dpkg-deb", {"-c", *deb_}, output), 0) << output;
    std::map<std::string, Entry> entries;
    for (const std::string& line : Lines(output)) {
      // drwxr-xr-x root/root         0 2026-12-16 12:00 ./opt/tarvex/
      std::istringstream in(line);
      Entry e;
      std::string size, date, time, path;
      in >> e.mode >> e.owner >> size >> date >> time >> path;
      std::string arrow;
      if (in >> arrow && arrow == "->") in >> e.target;
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      entries[path.substr(1)] = e;
    }
    return entries;
  }

  static std::string* deb_;
  static std::string* buildLog_;
};

std::string* PackageTest::deb_ = nullptr;
std::string* PackageTest::buildLog_ = nullptr;

TEST_F(PackageTest, HoldsTheInstallationLayoutHookManPagesAndDocumentation) {
  EXPECT_EQ(fs::path(*deb_).filename(), "tarvex_" TRVX_VERSION "_amd64.deb");
  const std::map<std::string, Entry> entries = Contents();
  auto has = [&](const std::string& path) { return entries.count(path) == 1; };

  for (const char* program : {"TrvxS", "TrvxC", "Server", "Client", "trvx-turnoff", "trvx-status",
                              "trvx-config", "trvx-nut-account", "trvx-web", "upsim"}) {
    SCOPED_TRACE(program);
    const std::string path = std::string("/opt/tarvex/") + program;
    ASSERT_TRUE(has(path));
    EXPECT_EQ(entries.at(path).mode, "-rwxr-xr-x");
    EXPECT_EQ(entries.at(path).owner, "root/root");
  }
  for (const char* module : {"TrvxS__.en", "TrvxC__.en", "Server__.en", "Client__.en"}) {
    EXPECT_TRUE(has(std::string("/opt/tarvex/") + module)) << module;
  }
  EXPECT_EQ(entries.at("/opt/tarvex/TrvxSNT.exe").target, "TrvxS");
  EXPECT_EQ(entries.at("/opt/tarvex/TrvxCsrv.exe").target, "TrvxC");
  EXPECT_EQ(entries.at("/usr/lib/systemd/system-shutdown/trvx-turnoff").target,
            "/opt/tarvex/trvx-turnoff");
  // The commands an administrator types are on the PATH.
  EXPECT_EQ(entries.at("/usr/bin/trvx-status").target, "/opt/tarvex/trvx-status");
  EXPECT_EQ(entries.at("/usr/bin/trvx-config").target, "/opt/tarvex/trvx-config");
  EXPECT_EQ(entries.at("/usr/bin/trvx-web").target, "/opt/tarvex/trvx-web");

  for (const char* page : {"man8/TrvxS.8.gz", "man8/TrvxC.8.gz", "man8/Server.8.gz",
                           "man8/Client.8.gz", "man1/trvx-status.1.gz", "man8/trvx-config.8.gz",
                           "man1/upsim.1.gz", "man8/trvx-turnoff.8.gz", "man8/trvx-web.8.gz"}) {
    EXPECT_TRUE(has(std::string("/usr/share/man/") + page)) << page;
  }
  for (const char* doc : {"copyright", "changelog.gz", "README.md", "trvx-web.conf.example"}) {
    EXPECT_TRUE(has(std::string("/usr/share/doc/tarvex/") + doc)) << doc;
  }
  // The client's menu entry, the autostart entry of its desktop window, and the icon come
  // along once the tree has them.
  if (fs::exists(TRVX_SOURCE_DIR "/resources/TrvxC/desktop/tarvex-client.desktop.in")) {
    EXPECT_TRUE(has("/usr/share/applications/tarvex-client.desktop"));
    EXPECT_TRUE(has("/etc/xdg/autostart/tarvex-client.desktop"));
    EXPECT_TRUE(has("/usr/share/icons/hicolor/scalable/apps/tarvex-client.svg"));
  }
  // The registry store is made by the postinst, so an upgrade never replaces it.
  for (const auto& [path, entry] : entries) {
    EXPECT_NE(path.rfind("/etc/tarvex", 0), 0u) << path;
  }
}

TEST_F(PackageTest, LayoutMatchesAnInstallationByHand) {
  test::TempDir root;
  std::string output;
  ASSERT_EQ(RunCommand("/bin/bash",
                       {TRVX_SOURCE_DIR "/scripts/install-layout", "--root", root.Path(),
                        "--no-registry", kBuildDir},
                       output),
            0)
      << output;
  std::set<std::string> byHand;
  for (const auto& e : fs::recursive_directory_iterator(root.Path())) {
    const std::string path = e.path().string().substr(root.Path().size());
    if (path.rfind("/opt/tarvex/", 0) == 0 || path.rfind("/usr/lib/systemd/", 0) == 0)
      byHand.insert(path);
  }
  std::set<std::string> packaged;
  for (const auto& [path, entry] : Contents()) {
    if (path.rfind("/opt/tarvex/", 0) == 0 || path.rfind("/usr/lib/systemd/", 0) == 0)
      packaged.insert(path);
  }
  EXPECT_EQ(packaged, byHand);
}

TEST_F(PackageTest, ControlFieldsAndDependenciesFromTheBinaries) {
  std::string output;
  auto field = [&](const char* name) {
    EXPECT_EQ(RunCommand("/usr/bin/dpkg-deb", {"-f", *deb_, name}, output), 0) << output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  };
  EXPECT_EQ(field("Package"), "tarvex");
  EXPECT_EQ(field("Version"), TRVX_VERSION);
  EXPECT_EQ(field("Architecture"), "amd64");
  EXPECT_EQ(field("Section"), "admin");
  EXPECT_NE(field("Maintainer").find('@'), std::string::npos);
  EXPECT_NE(field("Description").find("\n"), std::string::npos);  // a long description too
  // dpkg-shlibdeps read them off the programs: the C library, Qt, libsodium and libsystemd.
  const std::string depends = field("Depends");
  for (const char* library : {"libc6", "libqt6core6", "libqt6network6", "libqt6widgets6",
                              "libsodium23", "libstdc++6", "libsystemd0"}) {
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  }
}

TEST_F(PackageTest, MaintainerScriptsStartNothingAndKeepTheStore) {
  test::TempDir control;
  std::string output;
  ASSERT_EQ(RunCommand("/usr/bin/dpkg-deb", {"-e", *deb_, control.File("DEBIAN")}, output), 0)
      << output;
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    const std::string path = control.File(std::string("DEBIAN/") + script);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    const std::string text = ReadAll(path);
    // Installing starts nothing; only the removal stops (prerm, checked below).
    for (const char* starter : {"systemctl start", "deb-systemd-invoke", "invoke-rc.d",
                                "/etc/init.d/", "systemctl enable"}) {
      EXPECT_EQ(text.find(starter), std::string::npos) << starter;
    }
    EXPECT_EQ(RunCommand("/bin/sh", {"-n", path}, output), 0) << output;
  }

  // dpkg hands a maintainer script its root in DPKG_ROOT; here a temporary one.
  test::TempDir root;
  ScopedEnv dpkgRoot("DPKG_ROOT", root.Path());
  ScopedEnv polish("LANG", "pl_PL.UTF-8");
  ScopedEnv messages("LC_MESSAGES", "");
  ScopedEnv all("LC_ALL", "");
  const std::string postinst = control.File("DEBIAN/postinst");
  ASSERT_EQ(RunCommand("/bin/sh", {postinst, "configure"}, output), 0) << output;
  platform::RegistryStore store(root.File("etc/tarvex/registry"));
  EXPECT_EQ(store.GetString(platform::kProductKey, "sUpsServerPath"), "/opt/tarvex");
  EXPECT_EQ(store.GetString(platform::kProductKey, "sUpsClientPath"), "/opt/tarvex");
  EXPECT_EQ(store.GetNumber(platform::kProductKey, "dwServerLanguage"), 0u);
  EXPECT_EQ(store.GetNumber(platform::kProductKey, "dwAutoexecChanged"), 0u);

  // An upgrade keeps what was written since.
  ASSERT_TRUE(store.SetNumber(platform::kProductKey, "dwServerLanguage", 1));
  ASSERT_TRUE(store.SetString(platform::kSerialCommKey, "/dev/ttyUSB0", "COM3"));
  ASSERT_EQ(RunCommand("/bin/sh", {postinst, "configure", TRVX_VERSION}, output), 0) << output;
  EXPECT_EQ(store.GetNumber(platform::kProductKey, "dwServerLanguage"), 1u);
  EXPECT_EQ(store.GetString(platform::kSerialCommKey, "/dev/ttyUSB0"), "COM3");

  // Removal stops and removes the units the starters installed, so that none points at a
  // deleted program after the next boot; other units stay, and an upgrade keeps ours.
  const std::string units = root.File("etc/systemd/system");
  fs::create_directories(units + "/multi-user.target.wants");
  fs::create_directories(units + "/sockets.target.wants");
  for (const char* unit : {"tarvex-server-3.0-nt.service", "tarvex-client-3.0-nt.service"}) {
    std::ofstream(units + "/" + unit) << "# Tarvex-Service-Name: x\n[Unit]\n";
    fs::create_symlink(units + "/" + unit, units + "/multi-user.target.wants/" + unit);
  }
  for (const char* unit : {"tarvex-server-3.0-nt.socket", "tarvex-client-3.0-nt.socket"}) {
    std::ofstream(units + "/" + unit) << "# Tarvex-Service-Name: x\n[Socket]\n";
    fs::create_symlink(units + "/" + unit, units + "/sockets.target.wants/" + unit);
  }
  std::ofstream(units + "/tarvex-other.service") << "[Unit]\n";
  std::ofstream(units + "/tarvex-other.socket") << "[Socket]\n";
  const std::string prerm = control.File("DEBIAN/prerm");
  ASSERT_EQ(RunCommand("/bin/sh", {prerm, "upgrade", TRVX_VERSION}, output), 0) << output;
  EXPECT_TRUE(fs::exists(units + "/tarvex-server-3.0-nt.service"));
  ASSERT_EQ(RunCommand("/bin/sh", {prerm, "remove"}, output), 0) << output;
  EXPECT_NE(output.find("stopped and removed tarvex-client-3.0-nt.service"), std::string::npos)
      << output;
  EXPECT_NE(output.find("stopped and removed tarvex-server-3.0-nt.socket"), std::string::npos)
      << output;
  for (const char* gone :
       {"tarvex-server-3.0-nt.service", "tarvex-client-3.0-nt.service",
        "multi-user.target.wants/tarvex-server-3.0-nt.service",
        "multi-user.target.wants/tarvex-client-3.0-nt.service", "tarvex-server-3.0-nt.socket",
        "tarvex-client-3.0-nt.socket", "sockets.target.wants/tarvex-server-3.0-nt.socket",
        "sockets.target.wants/tarvex-client-3.0-nt.socket"}) {
    EXPECT_FALSE(fs::exists(units + "/" + gone) || fs::is_symlink(units + "/" + gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(units + "/tarvex-other.service")) << "not one of ours";
  EXPECT_TRUE(fs::exists(units + "/tarvex-other.socket")) << "not one of ours";

  // A purge takes the store, what the programs wrote beside themselves, the copies of
  // damaged files and the temporaries a killed writer left.
  fs::create_directories(root.File("opt/tarvex"));
  for (const char* file : {"TrvxC.log", "TrvxC.cfg.bad", "TrvxC.cfg.bad.2", "TrvxC.log.bad",
                           "TrvxC.cfg.tmp-Ab12Cd34Ef56", "TrvxC.tmp-q1W2e3R4t5Y6"}) {
    std::ofstream(root.File(std::string("opt/tarvex/") + file)) << "x\n";
  }
  std::ofstream(root.File("etc/tarvex/registry.tmp-Ab12Cd34Ef56")) << "x\n";
  ASSERT_EQ(RunCommand("/bin/sh", {control.File("DEBIAN/postrm"), "remove"}, output), 0) << output;
  EXPECT_TRUE(fs::exists(root.File("etc/tarvex/registry")));
  ASSERT_EQ(RunCommand("/bin/sh", {control.File("DEBIAN/postrm"), "purge"}, output), 0) << output;
  EXPECT_FALSE(fs::exists(root.File("etc/tarvex")));
  EXPECT_FALSE(fs::exists(root.File("opt/tarvex")));
}

TEST_F(PackageTest, DpkgInstallsStartingNothingAndUpgradesKeepingTheStore) {
  // dpkg with its own root and database; the maintainer scripts run outside a chroot with
  // DPKG_ROOT set. A systemctl on the PATH records any call a script makes.
  test::TempDir root, tools;
  fs::create_directories(root.File("var/lib/dpkg/info"));
  fs::create_directories(root.File("var/lib/dpkg/updates"));
  std::ofstream(root.File("var/lib/dpkg/status")).flush();
  const std::string calls = tools.File("calls");
  for (const char* name : {"systemctl", "deb-systemd-invoke", "invoke-rc.d"}) {
    const std::string path = tools.File(name);
    std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> " << calls << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  ScopedEnv searchPath("PATH", tools.Path() + ":" + (path ? path : "/usr/bin:/bin"));
  ScopedEnv all("LC_ALL", "C");
  const std::vector<std::string> dpkg = {"--root=" + root.Path(), "--force-script-chrootless",
                                         "--force-depends", "--log=/dev/null"};
  auto withDpkg = [&](std::vector<std::string> more) {
    std::vector<std::string> args = dpkg;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };

  std::string output;
  ASSERT_EQ(RunCommand("/usr/bin/dpkg", withDpkg({"-i", *deb_}), output), 0) << output;
  EXPECT_TRUE(fs::exists(root.File("opt/tarvex/TrvxS")));
  EXPECT_TRUE(fs::is_symlink(root.File("usr/lib/systemd/system-shutdown/trvx-turnoff")));
  platform::RegistryStore store(root.File("etc/tarvex/registry"));
  EXPECT_EQ(store.GetString(platform::kProductKey, "sUpsServerPath"), "/opt/tarvex");
  EXPECT_EQ(store.GetNumber(platform::kProductKey, "dwServerLanguage"), 1u);  // C locale

  // The same package again, as an upgrade runs it: the store keeps what was written since.
  ASSERT_TRUE(store.SetString(platform::kSerialCommKey, "/dev/ttyUSB0", "COM3"));
  ASSERT_EQ(RunCommand("/usr/bin/dpkg", withDpkg({"-i", *deb_}), output), 0) << output;
  EXPECT_EQ(store.GetString(platform::kSerialCommKey, "/dev/ttyUSB0"), "COM3");

  ASSERT_EQ(RunCommand("/usr/bin/dpkg", withDpkg({"--purge", "tarvex"}), output), 0) << output;
  EXPECT_FALSE(fs::exists(root.File("opt/tarvex")));
  EXPECT_FALSE(fs::exists(root.File("etc/tarvex")));
  EXPECT_FALSE(fs::exists(root.File("usr/lib/systemd/system-shutdown/trvx-turnoff")));

  EXPECT_FALSE(fs::exists(calls)) << ReadAll(calls);
}

TEST_F(PackageTest, LintianFindsNoError) {
  std::string output;
  RunCommand("/usr/bin/lintian", {"--tag-display-limit", "0", *deb_}, output);
  for (const std::string& line : Lines(output)) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  }
  std::cout << output;  // warnings and notes, for whoever reads the log
}

}  // namespace
}  // namespace trvx
