// The events log file TrvxC.log.
#include "client/events/event_log.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "client/model/ups_config.h"
#include "common/codepage.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "tests/client/model/model_test_util.h"

namespace trvx {
namespace {

class RecordingList : public EventList {
 public:
  void InsertTop(const EventLogRow& row) override { rows.insert(rows.begin(), row); }
  std::vector<EventLogRow> rows;
};

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LoadPolishTexts();
    clock_.SetLocalTime(2026, 3, 5, 14, 7, 31);
    log_.SetClock(&clock_);
    log_.SetNotice([this](const std::string& text) { notices_.push_back(text); });
    ups_.dwId = 0x2A;
    ups_.sLocation = "Serwerownia";
    ups_.sAddress = "10.0.0.1";
  }

  std::string Date() const { return CEventLog::FormatDate(clock_.LocalTime()); }
  std::string File() const { return test::ReadAll(log_.LogPath()); }
  void SetFile(const std::string& text) { test::WriteAll(log_.LogPath(), text); }
  std::vector<EventLogRow> Load(uint32_t id, bool* incorrect = nullptr) {
    std::vector<EventLogRow> rows;
    const bool bad = log_.LoadInto(rows, id);
    if (incorrect) *incorrect = bad;
    return rows;
  }

  test::ModelTempDir dir_;
  CEventLog log_{dir_.Path()};
  platform::ManualClock clock_;
  CUPSConfig ups_;
  std::vector<std::string> notices_;
};

TEST_F(EventLogTest, WritesOneLinePerEventWithCodesOnly) {
  RecordingList list;
  ASSERT_TRUE(log_.WriteEvent(ups_, 1, 1, std::nullopt, &list));
  ASSERT_TRUE(log_.WriteEvent(ups_, 9, 3, std::string("serwer1")));
  ASSERT_TRUE(log_.WriteEvent(ups_, 9, 14, std::string("0x02"), &list));
  const std::string head = Date() + " 14:07 - Serwerownia [10.0.0.1]:  ";
  EXPECT_EQ(File(), "\r\n0000002A101" + head + "\r\n0000002A903" + head + "serwer1" +
                        "\r\n0000002A914" + head + "0x02");
  ASSERT_EQ(list.rows.size(), 2u);
  EXPECT_EQ(list.rows[0].text, Date() +
                                   " 14:07 - Serwerownia [10.0.0.1]: "
                                   "B\xB3\xB9"
                                   "d wysy\xB3"
                                   "ania e-mail/SMS: 0x02");
  EXPECT_EQ(list.rows[0].state, 9);
  EXPECT_EQ(list.rows[1].state, 1);

  // Read back, the stored lines give exactly what was shown, newest first.
  std::vector<EventLogRow> rows = Load(0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], list.rows[0]);
  EXPECT_EQ(rows[2], list.rows[1]);
  EXPECT_EQ(
      Cp1250ToUtf8(rows[1].text),
      Cp1250ToUtf8(Date()) + " 14:07 - Serwerownia [10.0.0.1]: Zamykanie systemu - \"serwer1\"");
  EXPECT_TRUE(notices_.empty());
}

TEST_F(EventLogTest, NameAndParameterStayOnTheirLine) {
  ups_.sLocation = "";
  ASSERT_TRUE(log_.WriteEvent(ups_, 0, 0));
  ups_.sLocation = "   Hala B";
  ASSERT_TRUE(log_.WriteEvent(ups_, 0, 0));
  // A location reported by a server must not be able to start lines of its own.
  ups_.sLocation = "x\r\n00000001001fake";
  ASSERT_TRUE(log_.WriteEvent(ups_, 0, 11, std::string("\"/bin/a\nb\"")));
  ASSERT_TRUE(log_.WriteEvent(ups_, 12, 0));  // a state out of range is written as 9
  const std::string head = Date() + " 14:07 - ";
  EXPECT_EQ(File(), "\r\n0000002A000" + head + "[10.0.0.1]:  " +  //
                        "\r\n0000002A000" + head + "Hala B [10.0.0.1]:  " + "\r\n0000002A011" +
                        head + "x  00000001001fake [10.0.0.1]:  \"/bin/a b\"" + "\r\n0000002A900" +
                        head + "x  00000001001fake [10.0.0.1]:  ");
  EXPECT_EQ(Load(1).size(), 0u);
}

TEST_F(EventLogTest, UnknownCodeWritesNothing) {
  std::string text = "untouched";
  EXPECT_FALSE(CEventLog::EventText(18, "", text));
  EXPECT_FALSE(CEventLog::EventText(-1, "", text));
  EXPECT_EQ(text, "untouched");
  RecordingList list;
  EXPECT_FALSE(log_.WriteEvent(ups_, 9, 18, std::nullopt, &list));
  EXPECT_FALSE(platform::FileExists(log_.LogPath()));
  EXPECT_TRUE(list.rows.empty());
}

TEST_F(EventLogTest, MissingFileReadsEmptyAndIsCreated) {
  bool incorrect = true;
  EXPECT_TRUE(Load(0, &incorrect).empty());
  EXPECT_FALSE(incorrect);
  EXPECT_TRUE(platform::FileExists(log_.LogPath()));
  EXPECT_TRUE(notices_.empty());
}

// Which lines a read shows and which it reports, with and without a filter.
// A group other than this process's own that it may give its files: one of its
// supplementary groups, or for root any group.
std::optional<gid_t> AnotherGroup() {
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  if (!groups.empty())
    groups.resize(static_cast<size_t>(
        std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  for (gid_t g : groups) {
    if (g != ::getegid()) return g;
  }
  if (::geteuid() == 0) return ::getegid() == 65534 ? 65533 : 65534;
  return std::nullopt;
}

// Whichever operation creates the log (the first line, a window's first look, a clear) and
// whatever the umask, it is 0640 with the log's group, and so is what a clear of one UPS
// renames over it; without a group it has the creator's own.
TEST_F(EventLogTest, TheLogAndItsTemporaryAreCreatedReadableByTheGroup) {
  const std::optional<gid_t> other = AnotherGroup();
  if (!other) GTEST_SKIP() << "this user has no second group to give a file";
  const mode_t umask = ::umask(077);
  struct Case {
    const char* name;
    std::function<bool(CEventLog&)> create;
  } cases[] = {
      {"first line", [this](CEventLog& log) { return log.WriteEvent(ups_, 1, 1); }},
      {"first reading",
       [](CEventLog& log) {
         std::vector<EventLogRow> rows;
         return !log.LoadInto(rows, 0);
       }},
      {"clear all", [](CEventLog& log) { return log.ClearEntries(0); }},
      {"clear one UPS", [](CEventLog& log) { return log.ClearEntries(0x2A); }},
      {"clear several",
       [](CEventLog& log) {
         return log.ClearEntries(std::vector<uint32_t>{0x2A, 0x2B});
       }},
  };
  for (const bool withGroup : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (withGroup ? " with a group" : " without"));
      test::ModelTempDir folder;
      CEventLog log(folder.Path());
      log.SetClock(&clock_);
      log.SetGroup(withGroup ? other : std::nullopt);
      ASSERT_TRUE(c.create(log));
      struct stat st {};
      ASSERT_EQ(::stat(log.LogPath().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(st.st_gid, withGroup ? *other : ::getegid());
      // A line written later, then a clear that goes through the temporary: still so.
      ASSERT_TRUE(log.WriteEvent(ups_, 1, 1));
      ASSERT_TRUE(log.ClearEntries(0x2B));
      ASSERT_EQ(::stat(log.LogPath().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(st.st_gid, withGroup ? *other : ::getegid());
      EXPECT_NE(test::ReadAll(log.LogPath()).find("0000002A"), std::string::npos);
    }
  }
  ::umask(umask);
}

TEST_F(EventLogTest, ALogOfAnEarlierStartWithoutItsGroupIsHandedToIt) {
  const std::optional<gid_t> other = AnotherGroup();
  if (!other) GTEST_SKIP() << "this user has no second group to give a file";
  ASSERT_TRUE(log_.WriteEvent(ups_, 1, 1));
  struct stat st {};
  ASSERT_EQ(::stat(log_.LogPath().c_str(), &st), 0);
  ASSERT_EQ(st.st_gid, ::getegid());
  log_.SetGroup(other);
  ASSERT_EQ(::stat(log_.LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, *other);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(EventLogTest, ValidityRulesAndFilter) {
  const std::string file =
      "\r\n00000001101d 10:00 - A [a]:  "      // valid, UPS 1
      "\r\n00000002000d 10:01 - B [b]:  "      // valid, UPS 2
      "\r\n"                                   // empty: skipped silently
      "\r\n000000019"                          // too short
      "\r\n000000020x1d 10:02 - B [b]:  "      // bad code field, UPS 2
      "\r\n00000001914dxy"                     // 14 characters without ":  "
      "\r\n00000003918d 10:03 - C [c]:  7"     // unknown code 18
      "\n00000001903d 10:04 - A:  B [a]:  h";  // LF only; name holds ":  "
  struct Case {
    uint32_t filter;
    std::vector<std::string> texts;  // newest first
    bool incorrect;
  } cases[] = {
      {0,
       {"d 10:04 - A: Zamykanie systemu - \"B [a]:  h\"", "d 10:03 - C [c]: [Id=57493]",
        "d 10:01 - B [b]: Zasilanie sieciowe obecne",
        "d 10:00 - A [a]: Zanik zasilania sieciowego"},
       true},
      {1,
       {"d 10:04 - A: Zamykanie systemu - \"B [a]:  h\"",
        "d 10:00 - A [a]: Zanik zasilania sieciowego"},
       true},
      // The bad code field of UPS 2 is reported even when only UPS 3 is read.
      {3, {"d 10:03 - C [c]: [Id=57493]"}, true},
      {0xFFFFFFFF, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    SetFile(file);
    notices_.clear();
    bool incorrect = false;
    std::vector<std::string> texts;
    for (const EventLogRow& row : Load(c.filter, &incorrect))
      texts.push_back(Cp1250ToUtf8(row.text));
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(incorrect, c.incorrect);
    EXPECT_EQ(notices_.size(), c.incorrect ? 1u : 0u);
    EXPECT_EQ(File(), file);  // reading deletes nothing
  }
  EXPECT_EQ(Cp1250ToUtf8(notices_.at(0)),
            "Niepoprawne wpisy w dzienniku zdarzeń. Te wpisy zostaną usunięte.");

  // A 14-character line without separator of another UPS is not looked at under a filter.
  SetFile("\r\n00000002914dxy\r\n00000001101d 10:00 - A [a]:  ");
  bool incorrect = true;
  EXPECT_EQ(Load(1, &incorrect).size(), 1u);
  EXPECT_FALSE(incorrect);
}

// The head runs from position 11 to the first ":  "; a separator further forward, inside
// the identifier, leaves no head. Such a line is reported like any other incorrect one.
TEST_F(EventLogTest, SeparatorBeforeTheDateIsAnIncorrectLine) {
  const std::string good = "\r\n00000001101d 10:00 - A [a]:  ";
  for (const char* bad : {":  00000101d 10:00 - A [a]:  x", "0:  0000101d 10:00",
                          "00000:  101d 10:00 - A:  ", "abcde:  000xyz"}) {
    SCOPED_TRACE(bad);
    SetFile(good + "\r\n" + bad);
    notices_.clear();
    for (uint32_t filter : {0u, 1u}) {
      bool incorrect = false;
      std::vector<EventLogRow> rows;
      ASSERT_NO_THROW(rows = Load(filter, &incorrect));
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(Cp1250ToUtf8(rows[0].text), "d 10:00 - A [a]: Zanik zasilania sieciowego");
      EXPECT_EQ(incorrect, filter == 0 || std::string(bad).substr(0, 8) == "00000001");
    }
  }
}

TEST_F(EventLogTest, SettingTheLogAsideKeepsItsLinesAndStartsEmpty) {
  EXPECT_TRUE(log_.SetAsideAndClear());  // nothing written yet: nothing to keep
  EXPECT_FALSE(platform::FileExists(log_.LogPath() + ".bad"));
  ASSERT_TRUE(log_.WriteEvent(ups_, 1, 1));
  const std::string first = File();
  ASSERT_TRUE(log_.SetAsideAndClear());
  EXPECT_EQ(File(), "");
  EXPECT_EQ(test::ReadAll(log_.LogPath() + ".bad"), first);
  ASSERT_TRUE(log_.WriteEvent(ups_, 0, 0));
  const std::string second = File();
  ASSERT_TRUE(log_.SetAsideAndClear());
  EXPECT_EQ(test::ReadAll(log_.LogPath() + ".bad"), first);
  EXPECT_EQ(test::ReadAll(log_.LogPath() + ".bad.1"), second);
}

TEST_F(EventLogTest, ClearingOneDeviceDropsItsLinesAndEveryBadOne) {
  SetFile(
      "\r\n00000001101d 10:00 - A [a]:  \r\n00000002000d 10:01 - B [b]:  "
      "\r\n\r\n0000000x\r\n000000020x1d 10:02 - B [b]:  \n00000001914dxy"
      "\r\n00000002914dxy\r\n00000003918d 10:03 - C [c]:  7");
  ASSERT_TRUE(log_.ClearEntries(1));
  EXPECT_EQ(File(),
            "\r\n00000002000d 10:01 - B [b]:  \r\n00000002914dxy"
            "\r\n00000003918d 10:03 - C [c]:  7");
  EXPECT_FALSE(platform::FileExists(log_.TmpPath()));
  ASSERT_TRUE(log_.ClearEntries(2));
  EXPECT_EQ(File(), "\r\n00000003918d 10:03 - C [c]:  7");
  ASSERT_TRUE(log_.WriteEvent(ups_, 5, 5));
  ASSERT_TRUE(log_.ClearEntries(0));
  EXPECT_EQ(File(), "");
  EXPECT_TRUE(log_.ClearEntries(7));  // an empty log stays empty
  EXPECT_EQ(File(), "");
}

TEST_F(EventLogTest, LinksPlantedAtTheLogOrItsTemporaryReachNothing) {
  // Another user's link at either name would make root append to, or replace, its target.
  const std::string victim = dir_.File("victim");
  test::WriteAll(victim, "secret");
  ASSERT_EQ(::symlink(victim.c_str(), log_.TmpPath().c_str()), 0);
  SetFile("\r\n00000001101d 10:00 - A [a]:  \r\n00000002000d 10:01 - B [b]:  ");
  ASSERT_TRUE(log_.ClearEntries(1));
  EXPECT_EQ(File(), "\r\n00000002000d 10:01 - B [b]:  ");
  EXPECT_EQ(test::ReadAll(victim), "secret");

  ASSERT_EQ(::unlink(log_.LogPath().c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), log_.LogPath().c_str()), 0);
  EXPECT_FALSE(log_.WriteEvent(ups_, 1, 1));
  EXPECT_FALSE(log_.ClearEntries(0));
  EXPECT_EQ(test::ReadAll(victim), "secret");
}

TEST_F(EventLogTest, ATemporaryLeftByAKilledWriterGoesAtTheNextRewrite) {
  const std::string left = dir_.File("TrvxC.tmp-q1W2e3R4t5Y6");
  test::WriteAll(left, "half written");
  SetFile("\r\n00000001101d 10:00 - A [a]:  ");
  ASSERT_TRUE(log_.ClearEntries(1));
  EXPECT_FALSE(platform::FileExists(left));
  EXPECT_EQ(File(), "");
}

TEST_F(EventLogTest, FailuresAreReported) {
  CEventLog nowhere(dir_.File("missing-folder"));
  std::vector<EventLogRow> rows{{"stale", 1}};
  EXPECT_FALSE(nowhere.WriteEvent(ups_, 0, 0));
  EXPECT_FALSE(nowhere.LoadInto(rows, 0));
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(nowhere.ClearEntries(0));
  EXPECT_FALSE(nowhere.ClearEntries(1));
}

// The disk fills up in the middle of a line (a file-size limit stands in for it): the line
// goes in whole or not at all, and the lines before it stay as they were.
TEST_F(EventLogTest, AWriteCutShortLeavesNoPartOfTheLine) {
  ASSERT_TRUE(log_.WriteEvent(ups_, 1, 1));
  const std::string before = File();
  // Room for some of the next line but not all of it, and for the whole of it.
  const struct {
    rlim_t room;
    bool written;
  } cases[] = {{0, false}, {1, false}, {12, false}, {4096, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    SetFile(before);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Past the limit a write fails (EFBIG) instead of killing the writer, as a full
      // disk's ENOSPC does.
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{before.size() + c.room, before.size() + c.room};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
      ::_exit(log_.WriteEvent(ups_, 9, 3, std::string("serwer1")) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.written ? 0 : 1);
    if (c.written) {
      EXPECT_EQ(File(),
                before + "\r\n0000002A903" + Date() + " 14:07 - Serwerownia [10.0.0.1]:  serwer1");
    } else {
      EXPECT_EQ(File(), before);
    }
    bool incorrect = true;
    Load(0, &incorrect);
    EXPECT_FALSE(incorrect);
    EXPECT_TRUE(notices_.empty());
  }
}

// Lines that cannot go in at once wait, in order, and nothing counts as written before it
// is in the file.
class WaitingLinesTest : public EventLogTest {
 protected:
  void SetUp() override {
    EventLogTest::SetUp();
    log_.SetWaitingNotice([this](const std::string& text) { waitingNotices_.push_back(text); });
  }
  // Writes `count` numbered lines (code 3 carries a parameter); true when each was written.
  std::vector<bool> WriteNumbered(int from, int count, RecordingList* list = nullptr) {
    std::vector<bool> written;
    for (int i = from; i < from + count; ++i) {
      written.push_back(log_.WriteEvent(ups_, 9, 3, "line " + std::to_string(i), list));
    }
    return written;
  }
  // The parameters of the lines of the log at `path`, in file order.
  std::vector<std::string> Params() const { return Params(log_.LogPath()); }
  static std::vector<std::string> Params(const std::string& path) {
    std::vector<std::string> out;
    const std::string text = test::ReadAll(path);
    size_t pos = 0;
    while ((pos = text.find(":  ", pos)) != std::string::npos) {
      pos += 3;
      const size_t end = text.find("\r\n", pos);
      out.push_back(text.substr(pos, end == std::string::npos ? end : end - pos));
    }
    return out;
  }
  static std::vector<std::string> Numbered(int from, int count) {
    std::vector<std::string> out;
    for (int i = from; i < from + count; ++i) out.push_back("line " + std::to_string(i));
    return out;
  }
  std::vector<std::string> waitingNotices_;
};

TEST_F(WaitingLinesTest, AReadersLockHoldsLinesBackInOrderUntilItIsGone) {
  ASSERT_TRUE(log_.WriteEvent(ups_, 9, 3, std::string("line 0")));
  CEventLog reader(dir_.Path());
  const int held = reader.OpenForReading();
  ASSERT_GE(held, 0);
  RecordingList list;
  EXPECT_EQ(WriteNumbered(1, 3, &list), std::vector<bool>(3, false));
  EXPECT_EQ(log_.Waiting(), 3u);
  EXPECT_EQ(Params(), Numbered(0, 1));
  // The people watching see the lines at once, and hear once that they wait.
  EXPECT_EQ(list.rows.size(), 3u);
  ASSERT_EQ(waitingNotices_.size(), 1u);
  EXPECT_NE(waitingNotices_[0].find("TrvxC.log"), std::string::npos);
  EXPECT_FALSE(log_.WritePending());

  ::close(held);
  // The next line goes in after the waiting ones.
  EXPECT_TRUE(log_.WriteEvent(ups_, 9, 3, std::string("line 4")));
  EXPECT_EQ(log_.Waiting(), 0u);
  EXPECT_EQ(Params(), Numbered(0, 5));
  EXPECT_EQ(waitingNotices_.size(), 1u);

  // A second wait is reported again.
  const int again = reader.OpenForReading();
  ASSERT_GE(again, 0);
  EXPECT_EQ(WriteNumbered(5, 1), std::vector<bool>{false});
  EXPECT_EQ(waitingNotices_.size(), 2u);
  ::close(again);
  EXPECT_TRUE(log_.WritePending());
  EXPECT_EQ(Params(), Numbered(0, 6));
}

TEST_F(WaitingLinesTest, ClearingTheLogClearsTheLinesThatWaitForIt) {
  CUPSConfig other;
  other.dwId = 0x2B;
  other.sLocation = ups_.sLocation;
  CEventLog reader(dir_.Path());
  int held = reader.OpenForReading();
  ASSERT_GE(held, 0);
  EXPECT_FALSE(log_.WriteEvent(ups_, 9, 3, std::string("gone")));
  EXPECT_FALSE(log_.WriteEvent(other, 9, 3, std::string("kept")));
  ::close(held);
  ASSERT_TRUE(log_.ClearEntries(0x2A));
  EXPECT_TRUE(log_.WritePending());
  EXPECT_EQ(Params(), std::vector<std::string>{"kept"});

  held = reader.OpenForReading();
  ASSERT_GE(held, 0);
  EXPECT_FALSE(log_.WriteEvent(other, 9, 3, std::string("gone too")));
  ::close(held);
  ASSERT_TRUE(log_.ClearEntries(0));
  EXPECT_EQ(log_.Waiting(), 0u);
  EXPECT_EQ(File(), "");
}

TEST_F(WaitingLinesTest, MemoryIsBoundedByDroppingTheOldestWaitingLines) {
  CEventLog reader(dir_.Path());
  const int held = reader.OpenForReading();
  ASSERT_GE(held, 0);
  const std::string wide(1000, 'x');
  const size_t fits = CEventLog::kMaxWaitingBytes / (wide.size() + 60);
  const int total = static_cast<int>(fits) + 50;
  for (int i = 0; i < total; ++i) log_.WriteEvent(ups_, 9, 3, std::to_string(i) + wide);
  EXPECT_LT(log_.Waiting(), static_cast<size_t>(total));
  EXPECT_GE(log_.Waiting(), fits - 5);
  const size_t waited = log_.Waiting();
  ::close(held);
  ASSERT_TRUE(log_.WritePending());
  // The newest lines, whole and in order, the last one included.
  const std::vector<std::string> params = Params();
  ASSERT_EQ(params.size(), waited);
  for (size_t i = 0; i < params.size(); ++i) {
    EXPECT_EQ(params[i],
              std::to_string(total - static_cast<int>(params.size()) + static_cast<int>(i)) + wide);
  }
}

// A full disk: a small file system of its own in a private mount namespace, filled up. The
// lines wait, nothing of them reaches the file, and all go in, in order, once there is room.
TEST_F(WaitingLinesTest, AFullDiskKeepsEveryLineInOrderUntilThereIsRoom) {
  if (::unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  }
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  const std::string disk = dir_.File("disk");
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  ASSERT_EQ(::mount("trvx-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755"),
            0)
      << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  CEventLog log(disk);
  log.SetClock(&clock_);
  log.SetWaitingNotice([this](const std::string& text) { waitingNotices_.push_back(text); });

  const std::string filler = disk + "/filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(log.WriteEvent(ups_, 9, 3, "line " + std::to_string(i)));
  }
  EXPECT_EQ(log.Waiting(), 40u);
  EXPECT_EQ(test::ReadAll(log.LogPath()), "");
  EXPECT_EQ(waitingNotices_.size(), 1u);
  EXPECT_FALSE(log.WritePending());

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(log.WritePending());
  EXPECT_EQ(log.Waiting(), 0u);
  EXPECT_EQ(Params(log.LogPath()), Numbered(0, 40));
  std::vector<EventLogRow> rows;
  EXPECT_FALSE(log.LoadInto(rows, 0));
  EXPECT_EQ(rows.size(), 40u);
}

TEST_F(EventLogTest, TheSameFileReadsInEitherLanguage) {
  ASSERT_TRUE(log_.WriteEvent(ups_, 1, 1));
  ASSERT_TRUE(log_.WriteEvent(ups_, 9, 15, std::string("0x01")));
  test::LoadEnglishTexts();
  std::vector<EventLogRow> rows = Load(0x2A);
  test::LoadPolishTexts();
  ASSERT_EQ(rows.size(), 2u);
  const std::string head = Date() + " 14:07 - Serwerownia [10.0.0.1]: ";
  EXPECT_EQ(rows[0].text, head + "E-mail/SMS sending error: 0x01 (program stopped)");
  EXPECT_EQ(rows[1].text, head + "Mains failure");
}

TEST_F(EventLogTest, EarlierLinesSurviveEveryLaterWrite) {
  // Each line is on disk once WriteEvent returns: the file grows line by line.
  size_t last = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(log_.WriteEvent(ups_, 0, i));
    const std::string now = File();
    EXPECT_GT(now.size(), last);
    last = now.size();
  }
  EXPECT_EQ(Load(0).size(), 5u);
}

}  // namespace
}  // namespace trvx
