// What an image changes, by kind: the list the rights table is checked against.
#include "client/core/config_changes.h"

#include <functional>

#include <gtest/gtest.h>

#include "client/events/events_actions_edit.h"
#include "client/events/scheduler.h"
#include "tests/client/core/engine_test_util.h"

namespace trvx {
namespace {

// Two entries with the ids 1 and 2. The program on mains failure is there for the cases that
// switch Run on beside it or append arguments to it.
ClientConfig Base() {
  ClientConfig cfg;
  for (uint32_t id : {1u, 2u}) {
    auto e = std::make_unique<CUPSConfig>();
    e->sAddress = "10.0.0." + std::to_string(id);
    e->dwId = id;
    e->SetDefaultActions();
    cfg.aUps.push_back(std::move(e));
  }
  cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE].sProgram = "/usr/bin/logger mains";
  return cfg;
}

// Copies by writing the configuration to bytes and reading it back, since the entries are held by
// unique_ptr. The "nothing" case therefore also shows that this round trip causes no change of its
// own. EXPECT is used because ASSERT cannot return from a function with a result.
ClientConfig Copy(const ClientConfig& from) {
  ClientConfig to;
  EXPECT_TRUE(ReadConfigBytes(WriteConfigBytes(from), to));
  return to;
}

// Holds the results by value, because the two configurations compared are locals of ChangesOf and
// end with it.
struct Outcome {
  ConfigChanges::Problem error;
  std::vector<Change> list;
  std::string reason;
};

// What `edit` makes of the base configuration.
Outcome ChangesOf(const std::function<void(ClientConfig&)>& edit) {
  const ClientConfig now = Base();
  ClientConfig next = Copy(now);
  edit(next);
  const ConfigChanges changes(now, next);
  return {changes.Error(), changes.List(), changes.Reason()};
}

// An expected change reads as kind, entry id, event and action, with 0 where no entry id is given
// and -1 where no event or action applies. The whole list is compared in order, so a surplus
// change fails the case as well as a missing one.
TEST(ConfigChangesTest, ListsEveryChangeByKind) {
  test::App();
  test::LoadEnglishTexts();
  using K = ChangeKind;
  // Reaches into the first entry, whose id is 1; that is the 1 in the expected event changes.
  auto ev = [](ClientConfig& c, int event) -> CUPSEventCfg& {
    return c.aUps[0]->aEvents[static_cast<size_t>(event)];
  };
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> edit;
    std::vector<Change> changes;
  };
  const Case cases[] = {
      {"nothing", [](ClientConfig&) {}, {}},
      {"an entry added",
       [](ClientConfig& c) {
         auto e = std::make_unique<CUPSConfig>();
         e->sAddress = "10.0.0.9";
         // The id 77 does not appear in the expected change, which carries 0 for an added entry.
         e->dwId = 77;
         c.aUps.push_back(std::move(e));
       },
       {{K::kEntryAdded, 0, -1, -1}}},
      {"an entry removed",
       [](ClientConfig& c) { c.aUps.erase(c.aUps.begin() + 1); },
       {{K::kEntryRemoved, 2, -1, -1}}},
      {"a shutdown delay",
       [&](ClientConfig& c) { ev(c, EVENT_MAINS_FAILURE).nShutdownDelay = 60; },
       {{K::kEventAction, 1, EVENT_MAINS_FAILURE, ACTION_SHUTDOWN}}},
      {"a setting under a cleared box counts",
       [&](ClientConfig& c) {
         // Both fields belong to the shutdown action, so together they make one change, not two.
         ev(c, EVENT_AVR_MODE).bShutdown = 0;
         ev(c, EVENT_AVR_MODE).nShutdownDelay = 4242;
       },
       {{K::kEventAction, 1, EVENT_AVR_MODE, ACTION_SHUTDOWN}}},
      {"the log box",
       [&](ClientConfig& c) { ev(c, EVENT_BYPASS_MODE).bLog ^= 1; },
       {{K::kEventAction, 1, EVENT_BYPASS_MODE, ACTION_LOG}}},
      {"Run on keeps the program",
       [&](ClientConfig& c) { ev(c, EVENT_MAINS_FAILURE).bRun = 1; },
       {{K::kEventAction, 1, EVENT_MAINS_FAILURE, ACTION_RUN}}},
      {"the program while Run is off",
       [&](ClientConfig& c) { ev(c, EVENT_COMM_LOSS).sProgram = "/tmp/x"; },
       {{K::kRunProgram, 1, EVENT_COMM_LOSS, ACTION_RUN}}},
      {"the program's arguments",
       [&](ClientConfig& c) { ev(c, EVENT_MAINS_FAILURE).sProgram += " -p"; },
       {{K::kRunProgram, 1, EVENT_MAINS_FAILURE, ACTION_RUN}}},
      {"readouts and the warning's place",
       [](ClientConfig& c) {
         // Two different display settings of one entry are reported once, under its id 2.
         c.aUps[1]->aReadout = {0, 0, 0, 0};
         c.aUps[1]->ptWarnPosX = 40;
       },
       {{K::kDisplay, 2, -1, -1}}},
      {"what the client fills in itself",
       [](ClientConfig& c) {
         // The engine fills in the location from a server's reply and bLocal from the address
         // lookup, so differences in such fields must not count as edits by a user.
         c.aUps[0]->sLocation = "Hall";
         c.aUps[0]->bLocal = 1;
         c.aUps[0]->nRatedPower = 9000;
         c.options.nSelected = 1;
       },
       {}},
      {"a task",
       [](ClientConfig& c) {
         c.aTasks.push_back(
             std::make_unique<CTaskConfig>(*MakeTask(2031, 1, 1, 3, 0, 0, false, 0, 0)));
       },
       {{K::kTasks, 0, -1, -1}}},
      {"options and language",
       [](ClientConfig& c) {
         // One edit of two kinds: both must be listed, options before language.
         c.options.bLocked = 1;
         c.nLanguage = 1;
       },
       {{K::kOptions, 0, -1, -1}, {K::kLanguage, 0, -1, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = ChangesOf(c.edit);
    EXPECT_EQ(got.error, ConfigChanges::Problem::kNone) << got.reason;
    EXPECT_EQ(got.list, c.changes);
  }
}

// A refused image must give its problem code, a reason text and an empty list, so a caller never
// gets part of the changes of an image that was turned down.
TEST(ConfigChangesTest, RefusesWhatBreaksARuleAndListsNothingThen) {
  test::App();
  test::LoadEnglishTexts();
  using E = ConfigChanges::Problem;
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> edit;
    E error;
  };
  const Case cases[] = {
      {"over the entry cap",
       [](ClientConfig& c) {
         // These come on top of the two base entries, which puts the image two over the cap. The
         // ids from 100 and the addresses h0, h1 and so on are all distinct, so no rule about
         // duplicates can be what refuses it.
         for (uint32_t i = 0; i < ConfigChanges::kMaxEntries; ++i) {
           auto e = std::make_unique<CUPSConfig>();
           e->sAddress = "h" + std::to_string(i);
           e->dwId = 100 + i;
           c.aUps.push_back(std::move(e));
         }
       },
       E::kTooManyEntries},
      {"one address twice", [](ClientConfig& c) { c.aUps[1]->sAddress = " 10.0.0.1"; },
       E::kBadImage},
      {"an address changed under its id", [](ClientConfig& c) { c.aUps[1]->sAddress = "10.9.9.9"; },
       E::kBadImage},
      {"a program with a line break",
       [](ClientConfig& c) { c.aUps[0]->aEvents[0].sProgram = "/bin/true\n/bin/false"; },
       E::kBadImage},
      {"a restart after no time",
       [](ClientConfig& c) {
         // The task is built with a restart and a delay, and only the delay is then zeroed, so the
         // rest stays as MakeTask made it.
         auto t = std::make_unique<CTaskConfig>(*MakeTask(2031, 1, 1, 3, 0, 0, true, 1, 0));
         t->nRestartDelay = 0;
         c.aTasks.push_back(std::move(t));
       },
       E::kBadTask},
      {"a month 13",
       [](ClientConfig& c) {
         // Starts from the same task that the list test accepts, so the month alone is the cause
         // of the refusal.
         auto t = std::make_unique<CTaskConfig>(*MakeTask(2031, 1, 1, 3, 0, 0, false, 0, 0));
         t->tWhen.month = 13;
         c.aTasks.push_back(std::move(t));
       },
       E::kBadTask},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message, since the checks below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    const Outcome got = ChangesOf(c.edit);
    EXPECT_EQ(got.error, c.error);
    EXPECT_FALSE(got.reason.empty());
    EXPECT_TRUE(got.list.empty());
  }
  // The dialog's own switch-off task (no restart delay) is valid.
  EXPECT_TRUE(ConfigChanges::ValidTask(*MakeTask(2031, 1, 1, 3, 0, 1, false, 0, 0)));
}

}  // namespace
}  // namespace trvx
