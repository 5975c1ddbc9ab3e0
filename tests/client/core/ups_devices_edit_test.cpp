// The UPS devices and options dialogs without their widgets: the editing rules, and what
// "Apply" does to the UPS list, the events log, the mail queue and the file.
#include "client/core/ups_devices_edit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <QTcpServer>
#include <QTcpSocket>

#include "client/core/monitor_controller.h"
#include "client/core/options_edit.h"
#include "common/shared_memory.h"
#include "platform/registry_store.h"
#include "tests/client/core/engine_test_util.h"

namespace trvx {
namespace {

// Fills in only the id and the address; every other field keeps its CUPSConfig default, so a test
// that needs a location sets it afterwards. The list owns its entries through unique pointers, so
// it can be moved but not copied.
UpsList MakeList(const std::vector<std::pair<uint32_t, std::string>>& entries) {
  UpsList list;
  for (const auto& [id, address] : entries) {
    auto e = std::make_unique<CUPSConfig>();
    e->dwId = id;
    e->sAddress = address;
    list.push_back(std::move(e));
  }
  return list;
}

// Keeps the order of the list, so comparing the result checks the position of each entry as well
// as its id.
std::vector<uint32_t> Ids(const UpsList& list) {
  std::vector<uint32_t> ids;
  for (const auto& e : list) ids.push_back(e->dwId);
  return ids;
}

class UpsDevicesEditTest : public ::testing::Test {
 protected:
  void SetUp() override { test::LoadEnglishTexts(); }
};

// The address stands in brackets, with the location before it when there is one. The data of an
// item is the entry's dwId, not its index: the second item carries 9.
TEST_F(UpsDevicesEditTest, ItemsShowLocationAndAddressAndCarryTheIds) {
  UpsList list = MakeList({{4, "10.0.0.4"}, {9, "ups.example"}});
  list[1]->sLocation = "Hall";
  UpsDevicesEdit edit(list);
  ASSERT_EQ(edit.Items().size(), 2u);
  EXPECT_EQ(edit.Items()[0].text, "[10.0.0.4]");
  EXPECT_EQ(edit.Items()[0].data, 4u);
  EXPECT_EQ(edit.Items()[1].text, "Hall [ups.example]");
  EXPECT_EQ(edit.Items()[1].data, 9u);
}

// The first entry reads "Server room [localhost]", so its location must not hide the duplicate.
// "LOCALHOST" is refused against it, while "host" is taken although the address ends in it.
TEST_F(UpsDevicesEditTest, AddTrimsAndRefusesDuplicatesInAnyCase) {
  UpsList list = MakeList({{1, "localhost"}});
  list[0]->sLocation = "Server room";
  UpsDevicesEdit edit(list);
  struct Case {
    std::string typed;
    UpsDevicesEdit::AddResult result;
  };
  const std::vector<Case> cases = {
      {"LOCALHOST", UpsDevicesEdit::AddResult::kDuplicate},
      {"  10.0.0.7 \t", UpsDevicesEdit::AddResult::kAdded},
      {"10.0.0.7", UpsDevicesEdit::AddResult::kDuplicate},
      {"   ", UpsDevicesEdit::AddResult::kEmpty},
      {"Ups.Example", UpsDevicesEdit::AddResult::kAdded},
      {"ups.EXAMPLE", UpsDevicesEdit::AddResult::kDuplicate},
      // Only the whole bracketed address counts, not its end.
      {"host", UpsDevicesEdit::AddResult::kAdded},
  };
  for (const Case& c : cases) EXPECT_EQ(edit.Add(c.typed), c.result) << c.typed;
  // One entry from the start plus the three kAdded rows; a refused address leaves no item behind.
  // The spelling typed first is the one kept, as "[Ups.Example]" shows.
  ASSERT_EQ(edit.Items().size(), 4u);
  EXPECT_EQ(edit.Items()[1].text, "[10.0.0.7]");
  // A new item carries 0 because it has no id yet; Apply gives it one.
  EXPECT_EQ(edit.Items()[1].data, 0u);
  EXPECT_EQ(edit.Items()[2].text, "[Ups.Example]");
}

TEST_F(UpsDevicesEditTest, AddRefusesControlCharactersAndTakesPolishLetters) {
  UpsList list;
  UpsDevicesEdit edit(list);
  struct Case {
    std::string typed;
    UpsDevicesEdit::AddResult result;
  };
  const std::vector<Case> cases = {
      // A line break inside would forge a line of the events log and of mail texts.
      {"10.0.0.1\nMains failure", UpsDevicesEdit::AddResult::kNotOneLine},
      {"10.0.0.1\r\n10.0.0.2", UpsDevicesEdit::AddResult::kNotOneLine},
      {"ups\x1b[2J.example", UpsDevicesEdit::AddResult::kNotOneLine},
      {"a\tb", UpsDevicesEdit::AddResult::kNotOneLine},
      // Blanks around the address are trimmed first, as trvx-config does.
      {"  10.0.0.3\r\n", UpsDevicesEdit::AddResult::kAdded},
      {"serwerownia-\xB3\xF3"
       "d\xBC",
       UpsDevicesEdit::AddResult::kAdded},  // "łódź", code page 1250
  };
  for (const Case& c : cases) EXPECT_EQ(edit.Add(c.typed), c.result) << c.typed;
  // Only the last two rows are added, the four refused ones leave the items as they were.
  ASSERT_EQ(edit.Items().size(), 2u);
  EXPECT_EQ(edit.Items()[0].text, "[10.0.0.3]");
  // The literal is split before "d" because a hex escape takes in all the hex digits that follow
  // it: "\xF3d" would be read as one character code.
  EXPECT_EQ(edit.Items()[1].text,
            "[serwerownia-\xB3\xF3"
            "d\xBC]");
}

TEST_F(UpsDevicesEditTest, AddressesAreCutAtTheEditLimit) {
  UpsList list;
  UpsDevicesEdit edit(list);
  // Too long an address is shortened without an error: 300 characters still give kAdded.
  ASSERT_EQ(edit.Add(std::string(300, 'a')), UpsDevicesEdit::AddResult::kAdded);
  // The 2 stands for the brackets around the address.
  EXPECT_EQ(edit.Items()[0].text.size(), UpsDevicesEdit::kMaxAddress + 2);
}

// Each row edits a working copy and applies it to the list it was made from. `selected` is an
// index into the list, not an id, with -1 for no monitored entry, so it has to be worked out again
// whenever an entry before it goes.
TEST_F(UpsDevicesEditTest, ApplyTable) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ids;  // existing entries
    int32_t selected;
    std::function<void(UpsDevicesEdit&)> edit;
    bool changed;
    std::vector<uint32_t> idsAfter;
    int32_t selectedAfter;
    std::vector<uint32_t> removed;
  };
  // Added entries go to the end of the list and take the lowest free ids in turn, so idsAfter need
  // not be sorted.
  const std::vector<Case> cases = {
      {"add then remove leaves no change",
       {1, 2},
       1,
       [](UpsDevicesEdit& e) {
         // The new item lands at index 2, behind the two existing ones, and Remove(2) takes it
         // away again. It never had an id, so no removal is reported and the edit counts as
         // unchanged.
         e.Add("10.9.9.9");
         e.Remove(2);
       },
       false,
       {1, 2},
       1,
       {}},
      {"new ids fill the gaps",
       {1, 3},
       0,
       [](UpsDevicesEdit& e) {
         // With 1 and 3 in use, "a" gets 2 and "b" gets 4, which makes the list {1, 3, 2, 4}.
         e.Add("a");
         e.Add("b");
       },
       true,
       {1, 3, 2, 4},
       0,
       {}},
      {"removing the monitored entry",
       {1, 2, 3},
       1,
       [](UpsDevicesEdit& e) { e.Remove(1); },
       true,
       {1, 3},
       -1,
       {2}},
      {"the monitored entry moves up",
       {1, 2, 3},
       2,
       [](UpsDevicesEdit& e) { e.Remove(0); },
       true,
       {2, 3},
       1,
       {1}},
      {"removing everything",
       {5, 6},
       0,
       [](UpsDevicesEdit& e) {
         // Remove takes an index into the items as they are now, so the later one goes first here.
         // The removed ids are reported in the order of removal, 6 then 5, not in list order.
         e.Remove(1);
         e.Remove(0);
       },
       true,
       {},
       -1,
       {6, 5}},
      {"no monitored entry stays none",
       {},
       -1,
       [](UpsDevicesEdit& e) { e.Add("x"); },
       true,
       {1},
       -1,
       {}},
      {"removed id reused by a new entry",
       {1, 2},
       0,
       [](UpsDevicesEdit& e) {
         // The new entry gets id 1, which this removal sets free, so the same id is both in the
         // removed ids and in the list afterwards. The monitored entry still becomes -1: the
         // choice does not pass to a new device just because it has the old id.
         e.Remove(0);
         e.Add("new");
       },
       true,
       {2, 1},
       -1,
       {1}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint32_t, std::string>> entries;
    // The address is made from the id, so the entries of a row differ from each other and from
    // what its edit adds.
    for (uint32_t id : c.ids) entries.push_back({id, "10.0.0." + std::to_string(id)});
    UpsList list = MakeList(entries);
    UpsDevicesEdit edit(list);
    c.edit(edit);
    std::vector<uint32_t> seen;
    // The callback must be given the same ids in the same order as removedIds; both are compared
    // with the one `removed` column.
    const auto applied = edit.Apply(list, c.selected, [&](uint32_t id) { seen.push_back(id); });
    EXPECT_EQ(applied.changed, c.changed) << c.name;
    EXPECT_EQ(Ids(list), c.idsAfter) << c.name;
    EXPECT_EQ(applied.selected, c.selectedAfter) << c.name;
    EXPECT_EQ(applied.removedIds, c.removed) << c.name;
    EXPECT_EQ(seen, c.removed) << c.name;
  }
}

// The edit applied again over a newer list (its first apply was refused and the window shows
// the service's list now): it removes what the person took off, keeps what joined meanwhile.
TEST_F(UpsDevicesEditTest, ApplyOverANewerListKeepsTheEntriesThatJoinedSince) {
  const UpsList seen = MakeList({{1, "10.0.0.1"}, {2, "10.0.0.2"}});
  UpsDevicesEdit edit(seen);
  // Index 1 is the entry with id 2 in the list the edit was made from.
  ASSERT_TRUE(edit.Remove(1));
  ASSERT_EQ(edit.Add("10.0.0.5"), UpsDevicesEdit::AddResult::kAdded);
  UpsList now = MakeList({{1, "10.0.0.1"}, {2, "10.0.0.2"}, {3, "10.0.0.3"}});
  std::vector<uint32_t> removed;
  // The removal is matched by id, so entry 3, which the edit has never seen, stays. Id 2 is then
  // free and goes to the new address, giving {1, 3, 2}.
  const UpsDevicesEdit::Applied applied =
      edit.Apply(now, 0, [&](uint32_t id) { removed.push_back(id); });
  EXPECT_TRUE(applied.changed);
  EXPECT_EQ(removed, (std::vector<uint32_t>{2}));
  EXPECT_EQ(Ids(now), (std::vector<uint32_t>{1, 3, 2}));
  // The ids alone would not tell the old id 2 from the new one; the addresses show that 3 is the
  // entry that joined and 2 now belongs to the added device.
  EXPECT_EQ(now[1]->sAddress, "10.0.0.3");
  EXPECT_EQ(now[2]->sAddress, "10.0.0.5");
}

TEST_F(UpsDevicesEditTest, NewEntriesTakeTheTrimmedAddressAndTheDefaults) {
  UpsList list;
  UpsDevicesEdit edit(list);
  edit.Add("  ups.example  ");
  // The callback may be left out when nobody needs to hear of removals.
  const auto applied = edit.Apply(list, -1);
  ASSERT_EQ(applied.added.size(), 1u);
  EXPECT_EQ(list[0]->sAddress, "ups.example");
  EXPECT_EQ(list[0]->nLastStatus, STATE_NONE);
  EXPECT_EQ(list[0]->aReadout, (std::array<uint8_t, 4>{1, 0, 2, 3}));
}

// Each row is one press of "OK". In newPassword no value means keep the stored password, an empty
// string means have none, and other text replaces it.
TEST(OptionsEditTest, PortAndPasswordRules) {
  CTrvxConfig withPassword;
  ASSERT_TRUE(withPassword.SetPassword("secret"));
  const CTrvxConfig without;
  struct Case {
    const char* name;
    const CTrvxConfig* options;
    std::string port;
    bool edited;
    std::string password, repeat;
    OptionsEdit::Error error;
    uint32_t portAfter;
    std::optional<std::string> newPassword;
  };
  // The first row has "x" and "y", which differ, yet gives no error: unedited fields over a stored
  // password are not compared. Without a stored password they are read even when unedited, hence
  // the empty string instead of no value. 4294967297 is 2^32 + 1 and would pass as port 1 if it
  // were cut to 32 bits.
  const std::vector<Case> cases = {
      {"untouched placeholder keeps the password", &withPassword, "8881", false, "x", "y",
       OptionsEdit::Error::kNone, 8881, std::nullopt},
      {"two cleared fields remove it", &withPassword, "8881", true, "", "",
       OptionsEdit::Error::kNone, 8881, std::string()},
      {"typed text replaces it", &withPassword, "8881", true, "new", "new",
       OptionsEdit::Error::kNone, 8881, std::string("new")},
      {"case matters", &without, "8881", true, "Abc", "abc", OptionsEdit::Error::kPasswordsDiffer,
       0, std::nullopt},
      {"no password, nothing typed", &without, "8881", false, "", "", OptionsEdit::Error::kNone,
       8881, std::string()},
      {"empty port is 0", &without, "", false, "", "", OptionsEdit::Error::kNone, 0, std::string()},
      {"leading digits only", &without, "123abc", false, "", "", OptionsEdit::Error::kNone, 123,
       std::string()},
      {"highest port", &without, "65535", false, "", "", OptionsEdit::Error::kNone, 65535,
       std::string()},
      {"above the highest port", &without, "65536", false, "", "", OptionsEdit::Error::kBadPort, 0,
       std::nullopt},
      {"far above, no wrap", &without, "4294967297", false, "", "", OptionsEdit::Error::kBadPort, 0,
       std::nullopt},
      // trvx-config reads the password as a line: one with a control character could never
      // be given there, so the dialog refuses it too, before the port.
      {"line break", &withPassword, "65536", true, "a\nb", "a\nb",
       OptionsEdit::Error::kPasswordNotOneLine, 0, std::nullopt},
      {"escape", &without, "8881", true, "\x1b[0m", "\x1b[0m",
       OptionsEdit::Error::kPasswordNotOneLine, 0, std::nullopt},
      {"polish letters", &without, "8881", true, "za\xBF\xF3\xB3\xE6", "za\xBF\xF3\xB3\xE6",
       OptionsEdit::Error::kNone, 8881, std::string("za\xBF\xF3\xB3\xE6")},
      {"untouched placeholder is not read", &withPassword, "8881", false, "\n", "\n",
       OptionsEdit::Error::kNone, 8881, std::nullopt},
  };
  for (const Case& c : cases) {
    OptionsEdit edit(*c.options);
    OptionsValues out;
    // Starting from 0 makes sure that an expected 8881 or 65535 was written by Read and is not a
    // default.
    out.nPort = 0;
    const auto error = edit.Read(c.port, true, false, c.edited, c.password, c.repeat, out);
    EXPECT_EQ(error, c.error) << c.name;
    // The port and password columns of the error rows are fillers and are not compared.
    if (error != OptionsEdit::Error::kNone) continue;
    EXPECT_EQ(out.nPort, c.portAfter) << c.name;
    EXPECT_EQ(out.newPassword, c.newPassword) << c.name;
  }
  EXPECT_TRUE(OptionsEdit(withPassword).ShowsPlaceholder());
  EXPECT_FALSE(OptionsEdit(without).ShowsPlaceholder());
}

// The dialog opens on the options as the client reads them: any lock flag but 0 locks (the
// client asks for the password then), so the box must show changes as not allowed, or "OK"
// on an untouched dialog would lift the lock. What "OK" then hands back stores the same.
TEST(OptionsEditTest, TheDialogReadsTheStoredFlagsAsTheClientDoes) {
  // The last row uses 2 and 7 so that a test for exactly 1 would fail where a test for non-zero
  // passes.
  const struct {
    uint8_t locked, hide;
    bool allow, hidden;
  } kCases[] = {{0, 0, true, false}, {1, 1, false, true}, {2, 7, false, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "bLocked " << int(c.locked) << ", hide " << int(c.hide));
    CTrvxConfig stored;
    stored.nPort = 9001;
    stored.bLocked = c.locked;
    stored.bHideMonitoring = c.hide;
    const OptionsEdit edit(stored);
    EXPECT_EQ(edit.AllowChanges(), c.allow);
    EXPECT_EQ(edit.HideMonitoring(), c.hidden);
    // Works on a copy of the stored options, as the dialog's values cover only some of the fields.
    // The flags are compared as zero or non-zero because a 2 may come back as another non-zero
    // value with the same meaning.
    CTrvxConfig after = stored;
    edit.Values().ApplyTo(after);
    EXPECT_EQ(after.nPort, 9001u);
    EXPECT_EQ(after.bLocked != 0, stored.bLocked != 0);
    EXPECT_EQ(after.bHideMonitoring != 0, stored.bHideMonitoring != 0);
    EXPECT_FALSE(edit.Values().newPassword.has_value());
  }
}

// The commands of the dialogs on a running controller over real files.
class DialogCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    test::LoadEnglishTexts();
    // The process id keeps test processes that run at the same time from sharing one segment.
    shmName = "TrvxDialogTest" + std::to_string(::getpid());
  }
  void TearDown() override {
    // The controller goes first, so that the shared memory is removed only after its user is gone.
    controller.reset();
    CSharedMemory::Remove(shmName);
  }
  // Writes a configuration file and starts a controller that loads it, as a real start would. Ids
  // count up from 1 in the order of the addresses, while `selected` is an index, so index 2 means
  // id 3. A test that wants its own mail port must set mailPort before this call, since the
  // settings take its value here.
  void Start(const std::vector<std::string>& addresses, int32_t selected) {
    ClientConfig cfg;
    uint32_t id = 1;
    for (const std::string& a : addresses) {
      auto e = std::make_unique<CUPSConfig>();
      e->sAddress = a;
      e->dwId = id++;
      cfg.aUps.push_back(std::move(e));
    }
    cfg.options.nSelected = selected;
    ASSERT_TRUE(ConfigFile(dir.Path()).SaveConfig(cfg));
    MonitorSettings s;
    s.folder = dir.Path();
    s.changeDirectory = false;
    // Port 0 lets the system pick a free port, so that tests do not collide with each other or
    // with a running client.
    s.clientPort = 0;
    s.bindAddress = QHostAddress::LocalHost;
    s.sharedMemoryName = shmName;
    s.timer = false;
    // An address from the range reserved for documentation, which matches none of the devices used
    // in these tests.
    s.localAddresses = std::vector<std::string>{"192.0.2.200"};
    s.mailPort = mailPort;
    controller = std::make_unique<CMonitorController>(view, clock, shutdown, registry, s);
    ASSERT_TRUE(controller->OnInitDialog());
  }
  // Loads the file anew instead of asking the controller, so the tests see what was really saved.
  ClientConfig ReadBack() {
    ClientConfig cfg;
    EXPECT_TRUE(ConfigFile(dir.Path()).LoadConfig(cfg));
    return cfg;
  }

  test::ModelTempDir dir;
  std::string shmName;
  // Built from `dir`, so it must stay declared after it.
  platform::RegistryStore registry{dir.File("registry")};
  platform::ManualClock clock;
  test::RecordingShutdown shutdown;
  test::RecordingView view;
  uint16_t mailPort = 25;
  // Declared last so that it is destroyed before the view, clock, shutdown and registry passed to
  // it, even if TearDown has not reset it.
  std::unique_ptr<CMonitorController> controller;
};

TEST_F(DialogCommandsTest, ApplyDropsTheRemovedDevicesLinesAndMailAndSavesTheListShown) {
  // A mail server that accepts and never speaks keeps the first mail busy, so the others
  // wait in the queue.
  QTcpServer smtp;
  ASSERT_TRUE(smtp.listen(QHostAddress::LocalHost, 0));
  std::vector<QTcpSocket*> sessions;
  // The sockets belong to the server object, so the list holds plain pointers and deletes nothing.
  QObject::connect(&smtp, &QTcpServer::newConnection,
                   [&] { sessions.push_back(smtp.nextPendingConnection()); });
  mailPort = smtp.serverPort();
  // The monitored device is index 2, id 3, so removing index 1 later has to shift it.
  Start({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 2);
  auto job = [](uint32_t id) {
    MailJob j;
    j.upsId = id;
    j.server = "127.0.0.1";
    j.sender = "ups@127.0.0.1";
    j.recipient = "admin@127.0.0.1";
    j.subject = "Mains failure";
    j.text = "Mains failure\r\n";
    return j;
  };
  CMailSender& mail = controller->MailSender();
  mail.SendMail(job(1));
  mail.SendMail(job(2));
  mail.SendMail(job(2));
  mail.SendMail(job(3));
  // Four mails were handed over: the first, for UPS 1, is already being sent, and those for 2, 2
  // and 3 wait.
  ASSERT_EQ(mail.QueuedCount(), 3u);
  ASSERT_TRUE(test::WaitFor([&] { return sessions.size() == 1; }));

  const std::string log = dir.File("TrvxC.log");
  auto linesOf = [&](uint32_t id) {
    size_t n = 0;
    for (const auto& l : test::ReadLog(log)) n += l.id == id;
    return n;
  };
  ASSERT_EQ(linesOf(2), 1u);  // its "Program startup"

  // The edit holds its own items; the controller's list changes only in ApplyDevices.
  UpsDevicesEdit edit(controller->Config().aUps);
  ASSERT_TRUE(edit.Remove(1));
  // This device will take id 2, just freed. That makes the clean-up by id matter: old log lines
  // and mails left under 2 would seem to belong to the new device.
  ASSERT_EQ(edit.Add("10.0.0.9"), UpsDevicesEdit::AddResult::kAdded);
  ASSERT_TRUE(controller->ApplyDevices(edit));

  EXPECT_EQ(linesOf(2), 0u);
  EXPECT_EQ(linesOf(1), 1u);
  EXPECT_EQ(linesOf(3), 1u);
  // The server hangs up on UPS 1's mail; the next mail that goes out is UPS 3's, the
  // removed device's two mails are never sent.
  sessions[0]->close();
  ASSERT_TRUE(test::WaitFor([&] { return sessions.size() == 2; }));
  // Gives a wrongly kept mail time to open a third connection before the count is checked again.
  test::Settle(200);
  EXPECT_EQ(sessions.size(), 2u);
  // UPS 3's mail is in progress on the second connection, so it no longer counts as queued.
  EXPECT_EQ(mail.QueuedCount(), 0u);

  // The monitored entry (id 3) moved from index 2 to 1; the new one is resolved at once.
  EXPECT_EQ(controller->Config().options.nSelected, 1);
  const UpsList& ups = controller->Config().aUps;
  ASSERT_EQ(Ids(ups), (std::vector<uint32_t>{1, 3, 2}));
  // A numeric address resolves to itself, so the test needs no name server.
  EXPECT_EQ(ups[2]->sIpAddress, "10.0.0.9");
  EXPECT_EQ(ups[2]->bPoll, 1);

  const ClientConfig saved = ReadBack();
  ASSERT_EQ(saved.aUps.size(), edit.Items().size());
  for (size_t i = 0; i < saved.aUps.size(); ++i) {
    // None of these devices has a location, so the text of an item is just the address in
    // brackets.
    EXPECT_EQ("[" + saved.aUps[i]->sAddress + "]", UpsDevicesEdit(saved.aUps).Items()[i].text);
    EXPECT_NE(edit.Items()[i].text.find(saved.aUps[i]->sAddress), std::string::npos);
  }
  EXPECT_EQ(saved.options.nSelected, 1);
}

TEST_F(DialogCommandsTest, RemovingTheMonitoredDeviceMonitorsTheFirstOrNone) {
  Start({"10.0.0.1", "10.0.0.2"}, 1);
  {
    UpsDevicesEdit edit(controller->Config().aUps);
    edit.Remove(1);
    ASSERT_TRUE(controller->ApplyDevices(edit));
    // Apply itself gives -1 when the monitored entry is removed, as the table above shows; the
    // controller turns that into the first entry as long as one is left.
    EXPECT_EQ(controller->Config().options.nSelected, 0);
    EXPECT_EQ(controller->Monitored(), controller->Config().aUps[0].get());
  }
  {
    // Made afresh from the current list, where the one remaining device is at index 0.
    UpsDevicesEdit edit(controller->Config().aUps);
    edit.Remove(0);
    ASSERT_TRUE(controller->ApplyDevices(edit));
    EXPECT_EQ(controller->Config().options.nSelected, -1);
    EXPECT_EQ(controller->Monitored(), nullptr);
  }
  // Nothing changed: nothing saved, nothing refreshed.
  UpsDevicesEdit edit(controller->Config().aUps);
  // False here means there was nothing to apply, so a caller cannot take it for a failed save
  // alone.
  EXPECT_FALSE(controller->ApplyDevices(edit));
}

TEST_F(DialogCommandsTest, OptionsAreSavedAndThePasswordOnlyAsAHash) {
  Start({"10.0.0.1"}, 0);
  OptionsValues v;
  v.nPort = 9000;
  // Stored the other way round: allowChanges false becomes bLocked 1.
  v.allowChanges = false;
  v.hideMonitoring = true;
  v.newPassword = "Tajne1";
  ASSERT_TRUE(controller->ApplyOptions(v));
  ClientConfig saved = ReadBack();
  EXPECT_EQ(saved.options.nPort, 9000u);
  EXPECT_EQ(saved.options.bLocked, 1);
  EXPECT_EQ(saved.options.bHideMonitoring, 1);
  // Looks for the plain text in what was read back from the file; CheckPassword must still accept
  // it.
  EXPECT_EQ(saved.options.sPassword.find("Tajne1"), std::string::npos);
  EXPECT_TRUE(saved.options.CheckPassword("Tajne1"));
  EXPECT_FALSE(controller->CheckPassword("tajne1"));
  EXPECT_TRUE(controller->CheckPassword("Tajne1"));

  // The placeholder left alone keeps the password.
  v.newPassword.reset();
  // Port and flags are written again while the password has no new value, so lifting the lock must
  // not clear the hash.
  v.allowChanges = true;
  ASSERT_TRUE(controller->ApplyOptions(v));
  EXPECT_TRUE(ReadBack().options.CheckPassword("Tajne1"));
  EXPECT_EQ(ReadBack().options.bLocked, 0);
}

// Holds the address space of the process to its present size plus `extraMb` while it lives, so
// that a large allocation (the password hash wants 64 MiB) fails as it would on a computer
// out of memory.
class AddressSpaceLimit {
 public:
  // The first number in statm is the total size of the process in pages. With 50000 pages of 4096
  // bytes and extraMb 8, the limit is 204800000 + 8388608 bytes.
  explicit AddressSpaceLimit(size_t extraMb) {
    getrlimit(RLIMIT_AS, &old_);
    size_t pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlimit lower = old_;
    // Only the soft limit is lowered; the hard one stays, so the destructor may raise the soft
    // limit again without special rights.
    lower.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + extraMb * 1024 * 1024;
    // Without a page count the limit would be extraMb alone, far below what the process already
    // uses, so it is not set at all.
    active_ = pages != 0 && setrlimit(RLIMIT_AS, &lower) == 0;
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &old_); }
  // A test has to check this first: with no limit in force the allocation would succeed and the
  // test would prove nothing.
  bool Active() const { return active_; }

 private:
  rlimit old_{};
  bool active_ = false;
};

TEST_F(DialogCommandsTest, APasswordThatCannotBeStoredChangesNothing) {
  Start({"10.0.0.1"}, 0);
  OptionsValues v;
  v.nPort = 9000;
  v.allowChanges = false;
  v.hideMonitoring = false;
  v.newPassword = "Tajne1";
  // Starts as true so that only a refusal by ApplyOptions can make the check below pass.
  bool stored = true;
  {
    // 8 MiB of room is well under the 64 MiB the hash asks for. The block ends right after the
    // call, so the checks run with the old limit back.
    AddressSpaceLimit limit(8);
    ASSERT_TRUE(limit.Active());
    stored = controller->ApplyOptions(v);
  }
  EXPECT_FALSE(stored);
  // The lock is not put on over an unknown password, and nothing else changed either.
  EXPECT_EQ(controller->Config().options.bLocked, 0);
  // Still the default, not the 9000 of the refused values: the port must not be taken when the
  // password fails.
  EXPECT_EQ(controller->Config().options.nPort, 8881u);
  EXPECT_FALSE(controller->Config().options.HasPassword());
  // With memory to spare the same values are taken.
  ASSERT_TRUE(controller->ApplyOptions(v));
  EXPECT_EQ(controller->Config().options.bLocked, 1);
  EXPECT_TRUE(controller->CheckPassword("Tajne1"));
}

// The field opens filled with ten bullets in place of the stored password, and typing may leave
// some of them around the new text. At most those ten are dropped, from both ends of the text.
TEST(OptionsEditTest, WhatIsTypedOverThePlaceholderIsAllThatCounts) {
  const std::string b = OptionsEdit::Placeholder();
  ASSERT_EQ(b, std::string(10, '\x95'));
  const struct {
    const char* name;
    std::string edited;
    // For the click in the middle, 4 bullets before and 6 after "new1" are dropped; for the
    // partial paste, 3 and 2. After one Backspace the 9 left give an empty text. In the last row
    // the ten in front are dropped and the one between "a" and "b" stays, since it was typed.
    std::string typed;
  } cases[] = {
      {"typed after a click at the end", b + "new1", "new1"},
      {"typed after a click at the start", "new1" + b, "new1"},
      {"typed after a click in the middle", b.substr(0, 4) + "new1" + b.substr(4), "new1"},
      {"pasted over all of it", "new1", "new1"},
      {"pasted over a part", b.substr(0, 3) + "new1" + b.substr(8), "new1"},
      {"one Backspace", b.substr(0, 9), ""},
      {"everything deleted", "", ""},
      {"a bullet typed as part of the password",
       b + "a\x95"
           "b",
       "a\x95"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OptionsEdit::TypedOverPlaceholder(c.edited), c.typed) << c.name;
  }
}

// Also covers a start with no devices and no monitored entry. The file is read straight after
// SetLanguage, so the choice must be saved at once and not at exit.
TEST_F(DialogCommandsTest, LanguageIsStoredForTheNextStart) {
  Start({}, -1);
  controller->SetLanguage(1);
  EXPECT_EQ(ReadBack().nLanguage, 1u);
}

}  // namespace
}  // namespace trvx
