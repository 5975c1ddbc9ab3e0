// The test harness itself: every test process runs with its own registry store and no way
// to reach systemd, and the test command notices a run that changed the installation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/file_util.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "platform/service_manager.h"
#include "tests/platform/temp_dir.h"

namespace trvx::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // A std::string cannot be built from a null pointer, so an unset variable comes back empty and
  // looks the same as one set to nothing.
  return v ? v : "";
}

TEST(TestHarness, EveryTestProcessHasItsOwnStoreAndNoSystemd) {
  const std::string store = Env("TRVX_REGISTRY");
  // A fatal assertion, so without a store path the test ends before the write further down.
  ASSERT_FALSE(store.empty()) << "tests must run through CTest";
  EXPECT_EQ(store.rfind("/", 0), 0u) << store;
  EXPECT_EQ(store.rfind("/etc/", 0), std::string::npos) << store;
  // A folder of this test alone, so tests running side by side never share a store.
  EXPECT_NE(store.find("/platform_test_harness_test/"), std::string::npos) << store;
  EXPECT_EQ(RegistryStore().Path(), store);
  ASSERT_TRUE(RegistryStore().SetNumber(kProductKey, "dwHarnessProbe", 7));
  // The value is written through a default-constructed store and read through one opened by
  // explicit path, so both must lead to the same data.
  EXPECT_EQ(RegistryStore(store).GetNumber(kProductKey, "dwHarnessProbe"), 7u);

  const std::string units = Env("TRVX_UNIT_DIR");
  EXPECT_FALSE(units.empty());
  EXPECT_EQ(units.rfind("/etc/", 0), std::string::npos) << units;
  EXPECT_FALSE(CreateSystemServiceManager()->Available());
}

class InstallationGuardTest : public ::testing::Test {
 protected:
  // The folder "absent" is deliberately not created: it is on the guarded list, and its later
  // appearance has to count as a change.
  void SetUp() override {
    ASSERT_EQ(RunProcess("/bin/mkdir", {dir.File("etc-tarvex"), dir.File("units")}), 0);
    ASSERT_TRUE(WriteFileAtomic(dir.File("etc-tarvex/registry"), "# store\n"));
  }
  // Keeps the guard's output in a file that Check hands back to it. That file lies beside the
  // guarded folders, not inside them, so saving it does not disturb the result.
  std::string Snapshot() {
    std::string out;
    EXPECT_EQ(RunProcess(kGuard, {"snapshot"}, &out), 0) << out;
    EXPECT_TRUE(WriteFileAtomic(dir.File("snapshot"), out));
    return out;
  }
  // The exit code is the verdict: the tests expect 0 for unchanged and 1 for changed.
  int Check() { return RunProcess(kGuard, {"check", dir.File("snapshot")}); }

  static constexpr const char* kGuard = TRVX_SOURCE_DIR "/scripts/installation-guard";
  // Must stay declared before the two ScopedEnv members, whose initializers call dir.File; members
  // are built in declaration order.
  TempDir dir;
  // Two paths in one value, separated by a blank.
  ScopedEnv paths{"TRVX_GUARDED_PATHS", dir.File("etc-tarvex") + " " + dir.File("absent")};
  ScopedEnv unitDir{"TRVX_GUARDED_UNITS", dir.File("units")};
};

TEST_F(InstallationGuardTest, AnUntouchedInstallationPasses) {
  const std::string before = Snapshot();
  EXPECT_NE(before.find("registry"), std::string::npos) << before;
  EXPECT_NE(before.find(dir.File("absent") + " absent"), std::string::npos) << before;
  EXPECT_EQ(Check(), 0);
}

TEST_F(InstallationGuardTest, EveryKindOfChangeFails) {
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"content", [&] { WriteFileAtomic(dir.File("etc-tarvex/registry"), "# other\n"); }},
      {"same content rewritten",
       [&] { WriteFileAtomic(dir.File("etc-tarvex/registry"), "# store\n"); }},
      {"new file", [&] { WriteFileAtomic(dir.File("etc-tarvex/registry.lock"), ""); }},
      {"absent path created", [&] { RunProcess("/bin/mkdir", {dir.File("absent")}); }},
      {"unit installed",
       [&] { WriteFileAtomic(dir.File("units/tarvex-client-3.0-nt.service"), ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Changes pile up in the same folder from case to case, so each case takes a new baseline.
    // With a single one, the first change would make every later check fail.
    Snapshot();
    c.change();
    EXPECT_EQ(Check(), 1);
  }
  // Units of other software are not ours to watch.
  Snapshot();
  // This goes into the same watched folder as the unit in the table above, yet passes, so the
  // guard must tell units apart by name.
  WriteFileAtomic(dir.File("units/other.service"), "");
  EXPECT_EQ(Check(), 0);
}

}  // namespace
}  // namespace trvx::platform
