// Configuration records and the stored layout of TrvxC.cfg.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/model/config_file.h"
#include "common/archive.h"
#include "common/codepage.h"
#include "platform/registry_store.h"
#include "tests/client/model/model_test_util.h"

namespace trvx {
namespace {

using test::ModelTempDir;

// Takes ints so that values above 0x7F can be written without a narrowing error, and appends byte
// by byte, so embedded zeros do not end the string.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Builds the tag written before the first object of a class: the marker FF FF, a 16-bit schema
// number of 1, a 16-bit name length and the name, low bytes first. "CUPSConfig" has 10 letters and
// gives 16 bytes. The high length byte is fixed at zero, so names must stay below 256 characters.
std::string Tag(const std::string& name) {
  return Bytes({0xFF, 0xFF, 0x01, 0x00, static_cast<int>(name.size()), 0x00}) + name;
}

// Everything but the identifier and the address keeps the constructor's defaults.
std::unique_ptr<CUPSConfig> Ups(uint32_t id, const std::string& address) {
  auto ups = std::make_unique<CUPSConfig>();
  ups->dwId = id;
  ups->sAddress = address;
  return ups;
}

// Uses a fixed, valid date with zero seconds, since the stored form drops the seconds and a task
// should compare equal after a round trip.
std::unique_ptr<CTaskConfig> Task(uint8_t action) {
  auto task = std::make_unique<CTaskConfig>();
  task->nAction = action;
  task->tWhen = TaskDateTime{2025, 1, 2, 3, 4, 0};
  return task;
}

// Gives a device's fields without the class tag or count that stand before them in a full file, so
// tests can work out offsets.
std::string StoredUps(const CUPSConfig& ups) {
  ArchiveWriter ar;
  ups.Serialize(ar);
  return ar.Bytes();
}

// Counts attempts and never sleeps.
struct CountingRetry {
  int attempts = 0;
  // There is a pause between attempts but none after the last, so 15 attempts give 14 pauses.
  int pauses = 0;
  // Keeps the real policy's limits and replaces just the sleeping, so the tests run at once yet
  // count the real number of tries. The lambda captures this object, which must outlive the
  // ConfigFile that uses the policy.
  platform::RetryPolicy Policy() {
    platform::RetryPolicy p = platform::FileRetry();
    p.sleep = [this](std::chrono::milliseconds d) {
      ++pauses;
      EXPECT_EQ(d.count(), 20);
    };
    return p;
  }
};

class ModelConfigTest : public ::testing::Test {
 protected:
  // A new device takes its default warning texts from the string table, so the table has to be
  // filled before a device is built.
  void SetUp() override { test::LoadPolishTexts(); }
  ModelTempDir dir_;
};

TEST_F(ModelConfigTest, EmptyConfigurationIsNineteenBytes) {
  ClientConfig cfg;
  // Numbers are stored low byte first: B1 22 is 0x22B1, which is 8881. The parts add up to 4 + 4 +
  // 2 + 1 + 4 + 2 + 2 = 19 bytes, a size that other tests here rely on.
  EXPECT_EQ(WriteConfigBytes(cfg), Bytes({0, 0, 0, 0,              // language
                                          0xB1, 0x22, 0, 0,        // port 8881
                                          0, 0,                    // locked, hide
                                          0,                       // no password
                                          0xFF, 0xFF, 0xFF, 0xFF,  // nothing selected
                                          0, 0,                    // no devices
                                          0, 0}));                 // no tasks
}

// Classes and objects draw their numbers from one sequence. The first device takes 1 for its class
// and 2 for itself, the second takes 3, and so the task class gets 4. A writer that counted
// classes separately would produce back references that point at the wrong entry.
TEST_F(ModelConfigTest, ObjectTagsShareOneNumbering) {
  ClientConfig cfg;
  cfg.aUps.push_back(Ups(1, "10.0.0.1"));
  cfg.aUps.push_back(Ups(2, "ups.example"));
  cfg.aTasks.push_back(Task(1));
  cfg.aTasks.push_back(Task(2));
  const std::string bytes = WriteConfigBytes(cfg);

  const std::string first = StoredUps(*cfg.aUps[0]);
  const std::string second = StoredUps(*cfg.aUps[1]);
  // The header before the device count: language 4, port 4, two flags, an empty password's length
  // byte and the selection 4.
  size_t pos = 15;
  EXPECT_EQ(bytes.substr(pos, 2), Bytes({2, 0}));
  pos += 2;
  EXPECT_EQ(bytes.substr(pos, 16), Tag("CUPSConfig"));  // class 1, object 2
  pos += 16;
  EXPECT_EQ(bytes.substr(pos, first.size()), first);
  pos += first.size();
  // A later object of a known class has a two-byte tag instead of the full one: the class number
  // with the top bit set, here 0x8001.
  EXPECT_EQ(bytes.substr(pos, 2), Bytes({0x01, 0x80}));  // object 3
  pos += 2 + second.size();
  EXPECT_EQ(bytes.substr(pos, 2), Bytes({2, 0}));
  pos += 2;
  EXPECT_EQ(bytes.substr(pos, 17), Tag("CTaskConfig"));  // class 4, object 5
  // Skips the 17-byte tag and the 14 bytes of the first task.
  pos += 17 + 14;
  // The back reference is 0x8004, because the two devices and their class have already used up
  // numbers 1 to 3.
  EXPECT_EQ(bytes.substr(pos, 2), Bytes({0x04, 0x80}));
  EXPECT_EQ(bytes.size(), pos + 2 + 14);
}

// With no devices the same sequence starts at the tasks, so the back reference is 0x8001 instead
// of 0x8004. The task count stands at 15 + 2 = 17, the tag at 19 and the first task at 19 + 17 =
// 36.
TEST_F(ModelConfigTest, TaskClassTakesNumberOneWithoutDevices) {
  ClientConfig cfg;
  cfg.aTasks.push_back(Task(1));
  cfg.aTasks.push_back(Task(2));
  const std::string bytes = WriteConfigBytes(cfg);
  EXPECT_EQ(bytes.substr(17, 2), Bytes({2, 0}));
  EXPECT_EQ(bytes.substr(19, 17), Tag("CTaskConfig"));
  EXPECT_EQ(bytes.substr(36 + 14, 2), Bytes({0x01, 0x80}));
}

// Fills fields with values unlike the defaults, so one that is skipped or read in the wrong order
// shows up. Writing the loaded configuration again must give the same bytes, which also covers
// stored fields that are not compared one by one.
TEST_F(ModelConfigTest, StoredFieldsSurviveAndRunTimeFieldsDoNot) {
  ClientConfig cfg;
  cfg.nLanguage = 1;
  cfg.options.nPort = 9000;
  cfg.options.bLocked = 1;
  cfg.options.bHideMonitoring = 1;
  cfg.options.nSelected = 1;
  auto ups = Ups(7, "ups.example");
  // Windows-1250 text of 16 bytes. The literal is split before the "d", which would otherwise be
  // read as part of the hex escape.
  ups->sLocation = std::string(
      "Serwerownia \xA3\xF3"
      "d\x9F",
      16);
  ups->aReadout = {4, 5, 6, 7};
  ups->aPanel = {2, 2, 2};
  ups->bLocal = 1;
  // A window may stand left of the primary screen, so the stored position has to keep its sign.
  ups->ptWarnPosX = -20;
  ups->ptWarnPosY = 300;
  ups->nRatedBattVolt = 240;
  ups->nRatedCurrent = 50;
  ups->nRatedPower = 700;
  ups->aEvents[4].bMail = 1;
  ups->aEvents[4].sMailText = std::string(300, 'x');  // a long text takes the 16-bit length
  ups->aEvents[10].sProgram = "/usr/local/bin/notify";
  ups->nLastStatus = 1;          // run-time: not stored
  ups->sIpAddress = "10.1.1.1";  // run-time: not stored
  cfg.aUps.push_back(std::move(ups));
  cfg.aUps.push_back(Ups(8, "localhost"));
  cfg.aTasks.push_back(Task(2));
  cfg.aTasks[0]->nRestartDelay = 28800;
  cfg.aTasks[0]->nRepeat = 2;

  const std::string bytes = WriteConfigBytes(cfg);
  ClientConfig back;
  // The local addresses are not part of the file; reading must leave those that the caller already
  // has.
  back.options.aLocalAddr = {"192.168.1.5"};
  ASSERT_TRUE(ReadConfigBytes(bytes, back));
  EXPECT_EQ(WriteConfigBytes(back), bytes);
  EXPECT_EQ(back.nLanguage, 1u);
  EXPECT_EQ(back.options.nPort, 9000u);
  EXPECT_EQ(back.options.nSelected, 1);
  EXPECT_EQ(back.options.aLocalAddr, std::vector<std::string>{"192.168.1.5"});
  ASSERT_EQ(back.aUps.size(), 2u);
  const CUPSConfig& u = *back.aUps[0];
  EXPECT_EQ(u.sLocation, cfg.aUps[0]->sLocation);
  EXPECT_EQ(u.aReadout, (std::array<uint8_t, 4>{4, 5, 6, 7}));
  EXPECT_EQ(u.ptWarnPosX, -20);
  EXPECT_EQ(u.aEvents[4].sMailText.size(), 300u);
  EXPECT_EQ(u.aEvents[10].sProgram, "/usr/local/bin/notify");
  // The run-time fields come back with the values of a new device, not those set above.
  EXPECT_EQ(u.nLastStatus, STATE_NONE);
  EXPECT_EQ(u.sIpAddress, "");
  // Devices are found by identifier, not by position; an unknown identifier gives null.
  EXPECT_EQ(back.FindUps(8), back.aUps[1].get());
  EXPECT_EQ(back.FindUps(9), nullptr);
  ASSERT_EQ(back.aTasks.size(), 1u);
  EXPECT_EQ(back.aTasks[0]->nRestartDelay, 28800);
  EXPECT_EQ(back.aTasks[0]->nRepeat, 2);
}

// The year takes four bytes (E8 07 00 00 is 2024) and month, day, hour and minute take one each.
// No byte holds the 45 seconds, so they come back as zero.
TEST_F(ModelConfigTest, TaskKeepsItsMinuteButNotItsSeconds) {
  CTaskConfig task;
  task.nAction = 1;
  task.tWhen = TaskDateTime{2024, 3, 5, 7, 9, 45};
  ArchiveWriter w;
  task.Serialize(w);
  EXPECT_EQ(w.Bytes(), Bytes({1, 0, 0, 0, 0, 0xE8, 0x07, 0, 0, 3, 5, 7, 9, 0}));
  CTaskConfig back;
  ArchiveReader r(w.Bytes());
  ASSERT_TRUE(back.Serialize(r));
  EXPECT_EQ(back.tWhen, (TaskDateTime{2024, 3, 5, 7, 9, 0}));
}

// Weekdays are numbered from Sunday as 1 to Saturday as 7, so the Tuesday gives 3 and 30 December
// 1899, a Saturday, gives 7. Adding days has to carry through a leap day and a year's end without
// touching the time.
TEST(TaskDateTimeTest, CalendarHelpers) {
  EXPECT_TRUE(TaskDateTime{}.IsZero());
  EXPECT_EQ((TaskDateTime{2024, 3, 5}).DayOfWeek(), 3);  // a Tuesday
  EXPECT_EQ((TaskDateTime{1899, 12, 30}).DayOfWeek(), 7);
  EXPECT_EQ((TaskDateTime{2024, 2, 28, 22, 30}).AddDays(1), (TaskDateTime{2024, 2, 29, 22, 30}));
  EXPECT_EQ((TaskDateTime{2024, 12, 31, 1, 2}).AddDays(7), (TaskDateTime{2025, 1, 7, 1, 2}));
  EXPECT_LT((TaskDateTime{2024, 3, 5, 7, 9}), (TaskDateTime{2024, 3, 5, 7, 10}));
  const TaskDateTime t{2030, 6, 1, 12, 0, 0};
  EXPECT_EQ(TaskDateTime::FromTimeT(t.ToTimeT()), t);
}

// Every way a file can be missing or damaged ends the same way: defaults, saved at once.
TEST_F(ModelConfigTest, UnreadableFileFallsBackToSavedDefaults) {
  ClientConfig good;
  good.aUps.push_back(Ups(1, "10.0.0.1"));
  good.aTasks.push_back(Task(1));
  const std::string valid = WriteConfigBytes(good);
  std::string foreignClass = valid;
  // The replacement has the same length, so nothing else moves and the class name alone is what
  // gets refused.
  foreignClass.replace(foreignClass.find("CUPSConfig"), 10, "CUPSConfiG");
  std::string wrongSchema = valid;
  // The schema number's low byte lies four bytes before the name: two for the schema and two for
  // the length.
  wrongSchema[valid.find("CUPSConfig") - 4] = 2;
  std::string badDate = valid;
  // The file ends with the task's month, day, hour, minute and one further byte, so the month is
  // fifth from the end.
  badDate[badDate.size() - 5] = 13;  // task month 13
  struct Case {
    const char* name;
    std::optional<std::string> content;
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", std::string()},
      {"truncated", valid.substr(0, valid.size() - 1)},
      {"foreign class", foreignClass},
      {"wrong schema", wrongSchema},
      {"impossible task date", badDate},
  };
  platform::RegistryStore registry(dir_.File("registry"));
  // The value differs from the fallback of 0, so a language of 1 after loading can only have come
  // from the registry.
  ASSERT_TRUE(registry.SetNumber(platform::kProductKey, "dwClientLanguage", 1));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left freshly saved defaults here, which would load without trouble.
    platform::RemoveFile(dir_.File("TrvxC.cfg"));
    if (c.content) test::WriteAll(dir_.File("TrvxC.cfg"), *c.content);
    CountingRetry retry;
    ConfigFile file(dir_.Path(), retry.Policy(), &registry);
    ClientConfig cfg;
    // Starts from a configuration that is in use, to show that port, selection and lists are reset
    // while the local addresses stay.
    cfg.options.nPort = 1234;
    cfg.options.nSelected = 0;
    cfg.options.aLocalAddr = {"127.0.0.1"};
    cfg.aUps.push_back(Ups(3, "old"));
    cfg.aTasks.push_back(Task(1));
    EXPECT_FALSE(file.LoadConfig(cfg));
    EXPECT_EQ(retry.pauses, 14);  // 15 attempts
    EXPECT_EQ(cfg.nLanguage, 1u);
    EXPECT_EQ(cfg.options.nPort, 8881u);
    EXPECT_EQ(cfg.options.nSelected, -1);
    EXPECT_EQ(cfg.options.aLocalAddr.size(), 1u);
    EXPECT_TRUE(cfg.aUps.empty());
    EXPECT_TRUE(cfg.aTasks.empty());
    // What is saved is an empty configuration in the registry's language; that language is the
    // first byte of the file.
    std::string expected = WriteConfigBytes(ClientConfig{});
    expected[0] = 1;
    EXPECT_EQ(test::ReadAll(dir_.File("TrvxC.cfg")), expected);
    // What the user had is kept beside the defaults; an empty or missing file holds nothing.
    const bool holdsSomething = c.content && !c.content->empty();
    EXPECT_EQ(platform::FileExists(dir_.File("TrvxC.cfg.bad")), holdsSomething);
    if (holdsSomething) {
      EXPECT_EQ(test::ReadAll(dir_.File("TrvxC.cfg.bad")), *c.content);
    }
    // A leftover copy would make the next round's copy take another name and would upset its
    // check.
    platform::RemoveFile(dir_.File("TrvxC.cfg.bad"));
  }
}

// A file that cannot be read at all may be perfectly sound (a permission, a disk fault):
// it is neither set aside nor replaced, and the caller learns why.
TEST_F(ModelConfigTest, AFileThatCannotBeReadIsLeftAlone) {
  // A directory in the file's place fails the read even for root, unlike chmod 000.
  ASSERT_EQ(::mkdir(dir_.File("TrvxC.cfg").c_str(), 0700), 0);
  // Gives the directory a content whose survival shows that nothing was moved away or deleted.
  test::WriteAll(dir_.File("TrvxC.cfg/inside"), "x");
  CountingRetry retry;
  ConfigFile file(dir_.Path(), retry.Policy());
  ClientConfig cfg;
  cfg.options.nPort = 1234;
  cfg.aUps.push_back(Ups(3, "old"));
  std::string error;
  // Load tells an unreadable file from one replaced by defaults and can give the reason;
  // LoadConfig, used further down, reports both as false.
  EXPECT_EQ(file.Load(cfg, &error), ConfigFile::LoadResult::kUnreadable);
  // No file by its type: said at once, not retried.
  EXPECT_EQ(retry.pauses, 0);
  EXPECT_EQ(error, "not a regular file");
  // The caller's settings stay in force here, unlike with a missing or damaged file, where they
  // are reset to the defaults.
  EXPECT_EQ(cfg.options.nPort, 1234u);
  EXPECT_EQ(cfg.aUps.size(), 1u);
  EXPECT_EQ(test::ReadAll(dir_.File("TrvxC.cfg/inside")), "x");
  EXPECT_FALSE(platform::FileExists(dir_.File("TrvxC.cfg.bad")));
  EXPECT_FALSE(file.LoadConfig(cfg));

  // Missing and damaged files still give the defaults.
  std::filesystem::remove_all(dir_.File("TrvxC.cfg"));
  EXPECT_EQ(file.Load(cfg), ConfigFile::LoadResult::kDefaults);
  // The load above saved defaults at this path, so they are overwritten with content that cannot
  // be parsed.
  test::WriteAll(dir_.File("TrvxC.cfg"), "damaged");
  EXPECT_EQ(file.Load(cfg), ConfigFile::LoadResult::kDefaults);
  EXPECT_EQ(test::ReadAll(dir_.File("TrvxC.cfg.bad")), "damaged");
}

// Reading stops after the number of tasks given by their count. Treating trailing bytes as damage
// would throw away a configuration that is complete.
TEST_F(ModelConfigTest, BytesAfterTheTaskListAreIgnored) {
  ClientConfig good;
  good.aUps.push_back(Ups(1, "10.0.0.1"));
  good.aUps.push_back(Ups(2, "ups.example"));
  good.aTasks.push_back(Task(1));
  const std::string valid = WriteConfigBytes(good);
  // The layout has no end marker: a stray byte, a block of zeros, or a second copy (what an
  // interrupted copy tool leaves) all read as the first complete configuration.
  for (const std::string& tail :
       {std::string("x"), std::string(4096, '\0'), valid, std::string("\xFF\xFF\x01")}) {
    SCOPED_TRACE(tail.size());
    test::WriteAll(dir_.File("TrvxC.cfg"), valid + tail);
    CountingRetry retry;
    ClientConfig cfg;
    EXPECT_TRUE(ConfigFile(dir_.Path(), retry.Policy()).LoadConfig(cfg));
    // Accepted at the first attempt: the extra bytes do not even cause a retry.
    EXPECT_EQ(retry.pauses, 0);
    EXPECT_EQ(WriteConfigBytes(cfg), valid);
    EXPECT_EQ(test::ReadAll(dir_.File("TrvxC.cfg")), valid + tail);  // nothing written
    EXPECT_FALSE(platform::FileExists(dir_.File("TrvxC.cfg.bad")));
  }
}

// Each failed load moves the bad file to the first free name, .bad, then .bad.1, then .bad.2, and
// saves defaults in its place. The earliest copy, the likeliest to hold the user's real settings,
// thus survives.
TEST_F(ModelConfigTest, AKeptFileIsNeverOverwrittenByALaterFailure) {
  platform::RegistryStore registry(dir_.File("registry"));
  for (const std::string content : {"first", "second", "third"}) {
    test::WriteAll(dir_.File("TrvxC.cfg"), content);
    CountingRetry retry;
    ClientConfig cfg;
    EXPECT_FALSE(ConfigFile(dir_.Path(), retry.Policy(), &registry).LoadConfig(cfg));
  }
  EXPECT_EQ(test::ReadAll(dir_.File("TrvxC.cfg.bad")), "first");
  EXPECT_EQ(test::ReadAll(dir_.File("TrvxC.cfg.bad.1")), "second");
  EXPECT_EQ(test::ReadAll(dir_.File("TrvxC.cfg.bad.2")), "third");
  ClientConfig defaults;
  // The defaults saved by the last failure form a valid file.
  EXPECT_TRUE(ConfigFile(dir_.Path()).LoadConfig(defaults));
}

// The registry exists but has no language entry. The language of 1 set beforehand must not
// survive, or the fallback would depend on what the caller held.
TEST_F(ModelConfigTest, LanguageFallsBackToPolishWithoutRegistryValue) {
  platform::RegistryStore registry(dir_.File("registry"));
  CountingRetry retry;
  ClientConfig cfg;
  cfg.nLanguage = 1;
  EXPECT_FALSE(ConfigFile(dir_.Path(), retry.Policy(), &registry).LoadConfig(cfg));
  EXPECT_EQ(cfg.nLanguage, 0u);
  EXPECT_EQ(test::ReadAll(dir_.File("TrvxC.cfg")).size(), 19u);
}

TEST_F(ModelConfigTest, SavedFileLoadsAtFirstAttempt) {
  CountingRetry retry;
  ConfigFile file(dir_.Path(), retry.Policy());
  ClientConfig cfg;
  cfg.nLanguage = 1;
  cfg.aUps.push_back(Ups(5, "192.168.0.10"));
  ASSERT_TRUE(file.SaveConfig(cfg));
  ClientConfig back;
  EXPECT_TRUE(file.LoadConfig(back));
  EXPECT_EQ(retry.pauses, 0);
  ASSERT_EQ(back.aUps.size(), 1u);
  EXPECT_EQ(back.aUps[0]->sAddress, "192.168.0.10");
  uint32_t language = 0;
  // Reads the language on its own, without a ClientConfig to fill.
  EXPECT_TRUE(file.ReadLanguage(language));
  EXPECT_EQ(language, 1u);
}

// A short file may just be one that is still being written, so damaged content is retried and not
// given up at once.
TEST_F(ModelConfigTest, FileThatAppearsDuringTheRetriesIsRead) {
  ClientConfig saved;
  saved.aUps.push_back(Ups(4, "ups.example"));
  int pauses = 0;
  platform::RetryPolicy retry = platform::FileRetry();
  // The file is completed during the third pause, so the fourth attempt succeeds and the count
  // stops at three.
  retry.sleep = [&](std::chrono::milliseconds) {
    // Another process is still writing the file: it is complete after the third attempt.
    if (++pauses == 3) test::WriteAll(dir_.File("TrvxC.cfg"), WriteConfigBytes(saved));
  };
  // Thirty bytes end inside the first device's class tag, which covers bytes 17 to 32.
  test::WriteAll(dir_.File("TrvxC.cfg"), WriteConfigBytes(saved).substr(0, 30));
  ClientConfig cfg;
  EXPECT_TRUE(ConfigFile(dir_.Path(), retry).LoadConfig(cfg));
  EXPECT_EQ(pauses, 3);
  ASSERT_EQ(cfg.aUps.size(), 1u);
  EXPECT_EQ(cfg.aUps[0]->dwId, 4u);
}

// Cuts the file at each possible length, from empty to one byte short. The caller's lists may be
// replaced only after the whole input has been read, so the entry put there beforehand has to
// remain.
TEST_F(ModelConfigTest, EveryTruncationIsRefusedAndLeavesTheListsAlone) {
  ClientConfig good;
  good.aUps.push_back(Ups(1, "10.0.0.1"));
  good.aTasks.push_back(Task(1));
  const std::string valid = WriteConfigBytes(good);
  for (size_t n = 0; n < valid.size(); ++n) {
    ClientConfig cfg;
    cfg.aUps.push_back(Ups(9, "kept"));
    ASSERT_FALSE(ReadConfigBytes(std::string_view(valid).substr(0, n), cfg)) << n;
    ASSERT_EQ(cfg.aUps.size(), 1u);
    EXPECT_EQ(cfg.aUps[0]->dwId, 9u);
  }
}

// The folder does not exist, so each try fails; saving uses the same retry policy as loading.
TEST_F(ModelConfigTest, SaveFailsAfterFifteenAttempts) {
  CountingRetry retry;
  ConfigFile file(dir_.File("no-such-folder"), retry.Policy());
  EXPECT_FALSE(file.SaveConfig(ClientConfig{}));
  EXPECT_EQ(retry.pauses, 14);
}

// --- options password

TEST_F(ModelConfigTest, PasswordIsStoredOnlyAsHash) {
  ConfigFile file(dir_.Path());
  ClientConfig cfg;
  ASSERT_TRUE(cfg.options.SetPassword("Tajne\xB9\xE6-2024"));
  ASSERT_TRUE(cfg.options.HasPassword());
  ASSERT_TRUE(file.SaveConfig(cfg));
  const std::string bytes = test::ReadAll(file.CfgPath());
  EXPECT_EQ(bytes.find("Tajne"), std::string::npos);
  // The old reversible form must not appear in the file either.
  EXPECT_EQ(bytes.find(legacy_password::Scramble("Tajne")), std::string::npos);
  EXPECT_NE(bytes.find("$argon2id$"), std::string::npos);

  ClientConfig back;
  ASSERT_TRUE(file.LoadConfig(back));
  EXPECT_TRUE(back.options.CheckPassword("Tajne\xB9\xE6-2024"));
  // Upper and lower case count.
  EXPECT_FALSE(back.options.CheckPassword("tajne\xB9\xE6-2024"));
  EXPECT_FALSE(back.options.CheckPassword(""));

  // The same password hashes differently each time (salted).
  CTrvxConfig other;
  ASSERT_TRUE(other.SetPassword("Tajne\xB9\xE6-2024"));
  // The same password gives a different string under another salt, so passwords are compared
  // through CheckPassword and not by the stored text.
  EXPECT_NE(other.sPassword, back.options.sPassword);

  // An empty password removes the protection instead of being hashed, which brings the file back
  // to its 19 bytes.
  ASSERT_TRUE(back.options.SetPassword(""));
  EXPECT_FALSE(back.options.HasPassword());
  EXPECT_TRUE(back.options.CheckPassword(""));
  EXPECT_EQ(WriteConfigBytes(back).size(), 19u);
}

// The old form writes each byte as two characters: hex digits in which the decimal ones are
// swapped for other letters. It can be undone, so after a load it is replaced by a hash.
TEST_F(ModelConfigTest, OldScrambledPasswordIsAcceptedAndReplacedByHash) {
  const std::string scrambled = legacy_password::Scramble("abc");
  ASSERT_EQ(scrambled.size(), 6u);
  for (char c : scrambled) EXPECT_FALSE(c >= '0' && c <= '9');  // every digit replaced
  EXPECT_EQ(legacy_password::Unscramble(scrambled), "abc");
  EXPECT_EQ(legacy_password::Unscramble(scrambled + "k"), "abc");  // odd tail dropped
  // Both hex digits of FE are letters already, so they stay as they are.
  EXPECT_EQ(legacy_password::Scramble("\xFE").substr(0, 2), "fe");
  // Covers a byte above 0x7F and one with a leading zero digit; sign extension or a dropped zero
  // would break the pairs.
  EXPECT_EQ(legacy_password::Unscramble(legacy_password::Scramble("\x80\x09")), "\x80\x09");
  EXPECT_TRUE(legacy_password::LooksScrambled(scrambled));
  EXPECT_FALSE(legacy_password::LooksScrambled("$argon2id$"));

  ClientConfig old;
  old.options.bLocked = 1;
  old.options.sPassword = scrambled;
  ASSERT_EQ(WriteConfigBytes(old).size(), 25u);  // 19 + 6 characters
  EXPECT_TRUE(old.options.HasLegacyPassword());
  EXPECT_TRUE(old.options.CheckPassword("abc"));
  EXPECT_FALSE(old.options.CheckPassword("abd"));

  ConfigFile file(dir_.Path());
  test::WriteAll(file.CfgPath(), WriteConfigBytes(old));
  ClientConfig cfg;
  // The load succeeds with the old form and already leaves a hash in memory, so the same password
  // keeps working; the save below then clears the old text from the file.
  ASSERT_TRUE(file.LoadConfig(cfg));
  EXPECT_FALSE(cfg.options.HasLegacyPassword());
  EXPECT_TRUE(cfg.options.CheckPassword("abc"));
  ASSERT_TRUE(file.SaveConfig(cfg));
  EXPECT_EQ(test::ReadAll(file.CfgPath()).find(scrambled), std::string::npos);
}

// --- records

TEST_F(ModelConfigTest, NewEntryHasTheDefaultActions) {
  CUPSConfig ups;
  EXPECT_EQ(ups.aReadout, (std::array<uint8_t, 4>{1, 0, 2, 3}));
  EXPECT_EQ(ups.aPanel, (std::array<uint8_t, 3>{0, 1, 3}));
  struct Row {
    // The columns are event, warning flag, first warning in seconds, repeat flag, repeat period,
    // shutdown flag, shutdown delay and forced flag. Event 1 thus warns after 10 s and each 60 s
    // from then on, and forces a shutdown after 600 s.
    int event;
    uint8_t warn;
    uint32_t first, repeat, period;
    uint8_t shutdown;
    uint32_t delay;
    uint8_t forced;
  } rows[] = {
      {0, 1, 5, 0, 0, 0, 0, 0},  {1, 1, 10, 1, 60, 1, 600, 1}, {2, 1, 0, 0, 0, 1, 0, 1},
      {3, 1, 0, 0, 0, 0, 0, 0},  {4, 1, 10, 1, 60, 0, 0, 0},   {5, 0, 0, 0, 0, 0, 0, 0},
      {6, 0, 0, 0, 0, 0, 0, 0},  {7, 1, 10, 1, 60, 1, 600, 1}, {8, 0, 0, 0, 0, 0, 0, 0},
      {9, 1, 0, 1, 10, 1, 0, 1}, {10, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.event);
    const CUPSEventCfg& e = ups.aEvents[r.event];
    // Logging is on for all events by default, while running a program, mail, automatic start and
    // switching off are not.
    EXPECT_EQ(e.bLog, 1);
    EXPECT_EQ(e.bWarn, r.warn);
    EXPECT_EQ(e.nFirstWarn, r.first);
    EXPECT_EQ(e.bRepeatWarn, r.repeat);
    EXPECT_EQ(e.nWarnPeriod, r.period);
    EXPECT_EQ(e.bShutdown, r.shutdown);
    EXPECT_EQ(e.nShutdownDelay, r.delay);
    EXPECT_EQ(e.bForced, r.forced);
    EXPECT_EQ(e.bRun, 0);
    EXPECT_EQ(e.bMail, 0);
    EXPECT_EQ(e.bAutoStart, 0);
    EXPECT_EQ(e.bSwitchOff, 0);
  }
  EXPECT_EQ(Cp1250ToUtf8(ups.aEvents[1].sWarnText),
            "Zanik zasilania sieciowego. System zostanie zamknięty za: %t sek.");
  // An event that does not warn by default gets no text.
  EXPECT_EQ(ups.aEvents[5].sWarnText, "");
}

// The defaults go over existing settings and set just those fields that the table gives for an
// event. Event 0 has no repetition or shutdown, so its period and delay stay at 77 and 120, while
// event 1 has its changed delay of 5 put back to 600.
TEST_F(ModelConfigTest, DefaultActionsKeepWhatTheTableDoesNotName) {
  CUPSConfig ups;
  CUPSEventCfg& e = ups.aEvents[0];
  e.nWarnPeriod = 77;        // not named for event 0
  e.sProgram = "/bin/true";  // never named
  e.nShutdownDelay = 120;    // not named for event 0
  ups.aEvents[5].sWarnText = "kept";
  ups.aEvents[1].sWarnText = "replaced";
  ups.aEvents[1].nShutdownDelay = 5;
  ups.SetDefaultActions();
  EXPECT_EQ(e.nWarnPeriod, 77u);
  EXPECT_EQ(e.sProgram, "/bin/true");
  EXPECT_EQ(e.nShutdownDelay, 120u);
  EXPECT_EQ(ups.aEvents[5].sWarnText, "kept");
  EXPECT_NE(ups.aEvents[1].sWarnText, "replaced");
  EXPECT_EQ(ups.aEvents[1].nShutdownDelay, 600u);
}

TEST(ModelStringsTest, MissingTextsGiveTheirIdentifier) {
  // The table is emptied before the device is built, because the constructor is what looks the
  // texts up.
  Strings().Clear();
  CUPSConfig ups;
  EXPECT_EQ(ups.aEvents[0].sWarnText, "[Id=57422]");
  // The string table is shared by the whole process, so the texts are loaded again for later
  // tests.
  test::LoadPolishTexts();
}

TEST_F(ModelConfigTest, ResetReadingsForgetsWhatTheServerSaid) {
  CUPSConfig ups;
  ups.nRequest = 3;
  ups.nNoReply = 4;
  ups.bCanAutoRestart = ups.bCanSwitchOff = 1;
  ups.sManufacturer = "ACME";
  ups.sModel = "X";
  ups.sVersion = "1";
  // Zero and 10 are plausible readings, so a value that is not reset cannot be mistaken for the
  // marker -2.
  ups.readings.nBatteryCondition = ups.readings.nBatteryLow = ups.readings.nStatus = 0;
  ups.readings.wBatteryVoltage = ups.readings.wInputVoltage = ups.readings.wOutputCurrent =
      ups.readings.wLoad = 10;
  ups.readings.wOutputVoltage = ups.readings.wDiagnostic = 10;
  ups.readings.dwOutputPower = ups.readings.dwAutonomy = 10;
  ups.nShutdownLeft = 50;
  ups.readings.lSwitchOffCountdown = 30;
  ups.bSwitchOffRequested = 1;
  ups.ResetReadings();
  EXPECT_EQ(ups.nRequest, 1);
  EXPECT_EQ(ups.nNoReply, 0u);
  EXPECT_EQ(ups.bCanAutoRestart + ups.bCanSwitchOff, 0);
  // Each of the three texts is reset to a single blank, not to an empty string.
  EXPECT_EQ(ups.sManufacturer + ups.sModel + ups.sVersion, "   ");
  for (int v :
       {int{ups.readings.nBatteryCondition}, int{ups.readings.nBatteryLow},
        int{ups.readings.nStatus}, int{ups.readings.wBatteryVoltage},
        int{ups.readings.wInputVoltage}, int{ups.readings.wOutputCurrent}, int{ups.readings.wLoad},
        int{ups.readings.wOutputVoltage}, int{ups.readings.wDiagnostic},
        int{ups.readings.dwOutputPower}, int{ups.readings.dwAutonomy}}) {
    EXPECT_EQ(v, -2);
  }
  // The countdowns and the switch-off request are not readings: a shutdown under way must not be
  // forgotten when the readings are reset.
  EXPECT_EQ(ups.nShutdownLeft, 50);
  EXPECT_EQ(ups.readings.lSwitchOffCountdown, 30);
  EXPECT_EQ(ups.bSwitchOffRequested, 1);
}

// The on/off flags are copied in any case, but an action's settings only when it is on in the
// source. Switching an action off therefore keeps the target's old program or delay for the day it
// is switched on again.
TEST(EventCfgTest, CopyFromCopiesSettingsOfEnabledActionsOnly) {
  CUPSEventCfg from;
  from.bLog = 1;
  from.bWarn = 1;
  from.sWarnText = "new warning";
  from.nFirstWarn = 3;
  from.bRun = 0;
  from.sProgram = "/new/program";
  from.bMail = 1;
  from.sMailTo = "ops@example.com";
  from.nMailDelay = 9;
  from.bShutdown = 0;
  from.nShutdownDelay = 1;

  CUPSEventCfg to;
  to.bRun = 1;
  to.sProgram = "/old/program";
  to.nRunDelay = 4;
  to.bShutdown = 1;
  to.nShutdownDelay = 600;
  to.CopyFrom(from);
  EXPECT_EQ(to.bLog, 1);
  EXPECT_EQ(to.sWarnText, "new warning");
  EXPECT_EQ(to.nFirstWarn, 3u);
  // The flag was taken over as off while the program and its delay stayed.
  EXPECT_EQ(to.bRun, 0);
  EXPECT_EQ(to.sProgram, "/old/program");
  EXPECT_EQ(to.nRunDelay, 4u);
  EXPECT_EQ(to.sMailTo, "ops@example.com");
  EXPECT_EQ(to.nMailDelay, 9u);
  EXPECT_EQ(to.bShutdown, 0);
  EXPECT_EQ(to.nShutdownDelay, 600u);

  // Shows that CopyActions carries a single event's settings over to the same event of another
  // device.
  CUPSConfig a, b;
  b.aEvents[3].bRun = 1;
  b.aEvents[3].sProgram = "/x";
  a.CopyActions(b);
  EXPECT_EQ(a.aEvents[3].sProgram, "/x");
}

// The comparison mirrors the copying: the flags are compared first, and the settings count only
// while the action is on in both. Differences hidden behind a disabled action do not make two
// devices look mixed.
TEST(EventCfgTest, DiffersComparesSettingsOnlyWhenBothEnabled) {
  using Differs = bool (CUPSEventCfg::*)(const CUPSEventCfg&) const;
  struct Case {
    const char* name;
    Differs differs;
    // `enable` switches the action on and is applied to both sides in turn; `change` then alters
    // one setting on the second side.
    std::function<void(CUPSEventCfg&)> enable, change;
  } cases[] = {
      {"log", &CUPSEventCfg::LogDiffers, [](CUPSEventCfg& e) { e.bLog = 1; }, {}},
      {"warn", &CUPSEventCfg::WarnDiffers, [](CUPSEventCfg& e) { e.bWarn = 1; },
       [](CUPSEventCfg& e) { e.sWarnText = "Mains"; }},
      {"warn period", &CUPSEventCfg::WarnDiffers, [](CUPSEventCfg& e) { e.bWarn = 1; },
       [](CUPSEventCfg& e) { e.nWarnPeriod = 1; }},
      {"run", &CUPSEventCfg::RunDiffers, [](CUPSEventCfg& e) { e.bRun = 1; },
       [](CUPSEventCfg& e) { e.sProgram = "/BIN/x"; }},
      {"mail", &CUPSEventCfg::MailDiffers, [](CUPSEventCfg& e) { e.bMail = 2; },
       [](CUPSEventCfg& e) { e.sSubject = "Alarm"; }},
      {"mail text", &CUPSEventCfg::MailDiffers, [](CUPSEventCfg& e) { e.bMail = 1; },
       [](CUPSEventCfg& e) { e.sMailText = "x"; }},
      {"shutdown", &CUPSEventCfg::ShutdownDiffers, [](CUPSEventCfg& e) { e.bShutdown = 1; },
       [](CUPSEventCfg& e) { e.bSwitchOff = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUPSEventCfg a, b;
    // The texts start in lower case and some changes alter nothing but the case, such as "/bin/x"
    // to "/BIN/x", so a comparison that ignores case would fail.
    a.sProgram = b.sProgram = "/bin/x";
    a.sWarnText = b.sWarnText = "mains";
    a.sSubject = b.sSubject = "alarm";
    EXPECT_FALSE((a.*c.differs)(b));
    c.enable(a);
    EXPECT_TRUE((a.*c.differs)(b));  // flag differs
    c.enable(b);
    EXPECT_FALSE((a.*c.differs)(b));
    // Logging has no settings beyond its flag, so its `change` is empty, and calling an empty
    // std::function would throw.
    if (!c.change) continue;
    c.change(b);
    EXPECT_TRUE((a.*c.differs)(b));  // both on, a setting differs (case counts)
    // The copies keep the changed setting and lose just the flags, so the last check runs on data
    // that really does differ.
    CUPSEventCfg offA = a, offB = b;
    offA.bLog = offA.bWarn = offA.bRun = offA.bMail = offA.bShutdown = 0;
    offB.bLog = offB.bWarn = offB.bRun = offB.bMail = offB.bShutdown = 0;
    EXPECT_FALSE((offA.*c.differs)(offB));  // two disabled actions never differ
  }
}

}  // namespace
}  // namespace trvx
