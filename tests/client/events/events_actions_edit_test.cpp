// The editing state of the events and actions dialogs: copies, the template for all UPS
// devices, mixed check boxes, spreading, defaults and what Apply writes.
#include "client/events/events_actions_edit.h"

#include <gtest/gtest.h>

#include "client/model/config_file.h"
#include "common/string_table.h"
#include "tests/client/model/model_test_util.h"

namespace trvx {
namespace {

constexpr size_t kFailure = EVENT_MAINS_FAILURE;

// Each test builds its devices in cfg, opens an EventsActionsEdit on cfg.aUps, changes the
// editor's copies, and looks at cfg again after Apply. A value read through a device reference is
// the stored one. A value read through Copy, Source or SourceEvent belongs to the editor and may
// differ until Apply.
class EventsActionsEditTest : public ::testing::Test {
 protected:
  // Several tests compare default texts and device lines with English literals, so the string
  // table must be loaded before a device or an editor is made.
  void SetUp() override { test::LoadEnglishTexts(); }

  // The returned reference stays valid when more devices are added, because the vector moves only
  // the unique_ptr and not the device it owns. It dangles after cfg.aUps.clear(). Ids follow the
  // position: the first device gets 1, the second 2, and counting restarts after a clear.
  CUPSConfig& Add(const std::string& address, const std::string& location) {
    auto e = std::make_unique<CUPSConfig>();
    e->sAddress = address;
    e->sLocation = location;
    e->dwId = static_cast<uint32_t>(cfg.aUps.size() + 1);
    cfg.aUps.push_back(std::move(e));
    return *cfg.aUps.back();
  }
  // The whole configuration in serialized form, so that one comparison shows whether anything that
  // gets written to the file has changed.
  std::string Bytes() const { return WriteConfigBytes(cfg); }

  ClientConfig cfg;
};

// The location is shown without its leading blanks, and a device with an empty location is named
// by its bracketed address alone.
TEST_F(EventsActionsEditTest, OpensOnTheShownDeviceWithItsCopyAndNamesEveryLine) {
  CUPSConfig& a = Add("10.0.0.1", "  Server room");
  Add("ups.example", "");
  a.aEvents[kFailure].bWarn = 0;
  a.aEvents[kFailure].sWarnText = "stored but disabled";

  EventsActionsEdit edit(cfg.aUps, 0);
  EXPECT_EQ(edit.DeviceLines(),
            (std::vector<std::string>{"Setting for all UPS devices", "Server room [10.0.0.1]",
                                      "[ups.example]"}));
  EXPECT_EQ(EventsActionsEdit::EventNames().size(), 11u);
  EXPECT_EQ(EventsActionsEdit::EventNames()[1], "Mains failure");
  EXPECT_EQ(edit.DeviceLine(), 1);
  EXPECT_EQ(edit.Event(), 0);
  // A disabled action of a copy shows the default settings, not the stored ones.
  EXPECT_EQ(edit.Copy(0).aEvents[kFailure].sWarnText,
            "Mains failure. System will be shut down in: %t sec.");

  EventsActionsEdit none(cfg.aUps, -1);  // no UPS shown: all devices
  EXPECT_TRUE(none.AllDevices());
}

// Two devices with different warning texts for "Mains failure", seen together.
TEST_F(EventsActionsEditTest, MixedWarningLeftOffOrOn) {
  struct Case {
    const char* name;
    int clicks;  // on the mixed box: 1 ticks it, 2 clears it
    uint8_t warn;
  };
  // Both rows start from the same mixed box. The first click never clears it, so two clicks are
  // needed to switch the warning off on both devices.
  const Case cases[] = {{"left on", 1, 1}, {"left off", 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroys the devices of the previous case, which is why a and b are fetched anew in each
    // pass.
    cfg.aUps.clear();
    CUPSConfig& a = Add("10.0.0.1", "A");
    CUPSConfig& b = Add("10.0.0.2", "B");
    a.aEvents[kFailure].sWarnText = "first text %t";
    b.aEvents[kFailure].sWarnText = "second text %t";

    // The editor copies the devices here, so the differing texts have to be in place before this
    // line.
    EventsActionsEdit edit(cfg.aUps, -1);
    edit.Select(0, EVENT_MAINS_FAILURE);
    EXPECT_EQ(edit.Check(ACTION_WARN), ActionCheck::kMixed);
    EXPECT_FALSE(edit.SettingsEnabled(ACTION_WARN));
    // The devices agree on the other actions: plain boxes from the first copy.
    EXPECT_EQ(edit.Check(ACTION_LOG), ActionCheck::kOn);
    EXPECT_EQ(edit.Check(ACTION_SHUTDOWN), ActionCheck::kOn);
    EXPECT_TRUE(edit.SettingsEnabled(ACTION_SHUTDOWN));
    EXPECT_EQ(edit.Check(ACTION_RUN), ActionCheck::kOff);

    edit.Click(ACTION_WARN);
    EXPECT_EQ(edit.Check(ACTION_WARN), ActionCheck::kOn);
    EXPECT_TRUE(edit.SettingsEnabled(ACTION_WARN));
    if (c.clicks == 2) {
      edit.Click(ACTION_WARN);
      EXPECT_EQ(edit.Check(ACTION_WARN), ActionCheck::kOff);
    }
    edit.Apply(cfg.aUps);
    EXPECT_EQ(a.aEvents[kFailure].bWarn, c.warn);
    EXPECT_EQ(b.aEvents[kFailure].bWarn, c.warn);
    if (c.warn) {
      // Both take the template's settings: the defaults, as nothing was edited.
      EXPECT_EQ(a.aEvents[kFailure].sWarnText,
                "Mains failure. System will be shut down in: %t sec.");
      EXPECT_EQ(b.aEvents[kFailure].sWarnText, a.aEvents[kFailure].sWarnText);
    } else {
      // Apply writes the cleared flag but not the settings of an action that is off, so each
      // device keeps its own text for the day the warning is enabled again.
      EXPECT_EQ(a.aEvents[kFailure].sWarnText, "first text %t");
      EXPECT_EQ(b.aEvents[kFailure].sWarnText, "second text %t");
    }
  }
}

// Both devices have shutdown on and differ only in the delay, 300 against the default 600. That is
// enough for a mixed box: the comparison covers an action's settings as well as its flag.
TEST_F(EventsActionsEditTest, UntouchedMixedActionKeepsEachDevicesOwnSettings) {
  CUPSConfig& a = Add("10.0.0.1", "A");
  CUPSConfig& b = Add("10.0.0.2", "B");
  a.aEvents[kFailure].nShutdownDelay = 300;
  EventsActionsEdit edit(cfg.aUps, -1);
  edit.Select(0, EVENT_MAINS_FAILURE);
  ASSERT_EQ(edit.Check(ACTION_SHUTDOWN), ActionCheck::kMixed);
  // Edited settings of an action they agree on reach both; the mixed one stays apart.
  edit.SourceEvent().nFirstWarn = 42;
  // Moves to another event before Apply, so the edit made for the mains failure has to survive the
  // change of selection.
  edit.Select(0, EVENT_BATTERY_DISCHARGED);
  edit.Apply(cfg.aUps);
  EXPECT_EQ(a.aEvents[kFailure].nShutdownDelay, 300u);
  EXPECT_EQ(b.aEvents[kFailure].nShutdownDelay, 600u);
  EXPECT_EQ(a.aEvents[kFailure].nFirstWarn, 42u);
  EXPECT_EQ(b.aEvents[kFailure].nFirstWarn, 42u);
}

TEST_F(EventsActionsEditTest, LogFlagSpreadsWhenTheEventChangesAndCancelDropsIt) {
  Add("10.0.0.1", "A");
  Add("10.0.0.2", "B");
  // Taken before the editor exists; the comparison at the end proves that clicks, spreading,
  // defaults and direct edits stay in the editor when Apply is not called.
  const std::string before = Bytes();
  {
    EventsActionsEdit edit(cfg.aUps, -1);
    edit.Select(0, EVENT_PROGRAM_STARTUP);
    ASSERT_EQ(edit.Check(ACTION_LOG), ActionCheck::kOn);
    edit.Click(ACTION_LOG);
    edit.Click(ACTION_RUN);  // ticked with the template's (empty) program
    // Leaving the event is what spreads the template's boxes into the device copies; the loop
    // below reads the copies without any Apply.
    edit.Select(0, EVENT_PROGRAM_SHUTDOWN);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(edit.Copy(i).aEvents[EVENT_PROGRAM_STARTUP].bLog, 0);
      EXPECT_EQ(edit.Copy(i).aEvents[EVENT_PROGRAM_STARTUP].bRun, 1);
    }
    // One device on its own shows the spread value too.
    edit.Select(2, EVENT_PROGRAM_STARTUP);
    EXPECT_EQ(edit.Check(ACTION_LOG), ActionCheck::kOff);
    edit.SetDefaults();
    edit.Source().aEvents[3].sWarnText = "changed";
  }  // "Cancel"
  EXPECT_EQ(Bytes(), before);
}

// ev refers to the stored event, so it shows only what Apply wrote. Run goes from on to off and
// must keep its stored program and delay. Mail goes from off to on and takes the copy's settings,
// which replace the stored address with an empty one.
TEST_F(EventsActionsEditTest, ApplyWritesOnlyTheSettingsOfEnabledActions) {
  CUPSConfig& a = Add("10.0.0.1", "A");
  CUPSEventCfg& ev = a.aEvents[kFailure];
  ev.bRun = 1;
  ev.sProgram = "/opt/notify/run.sh";
  ev.nRunDelay = 30;
  ev.bMail = 0;
  ev.sMailTo = "stored@example.org";

  EventsActionsEdit edit(cfg.aUps, 0);
  edit.Select(1, EVENT_MAINS_FAILURE);
  ASSERT_EQ(edit.Check(ACTION_RUN), ActionCheck::kOn);
  edit.Click(ACTION_RUN);
  EXPECT_FALSE(edit.SettingsEnabled(ACTION_RUN));
  edit.Click(ACTION_MAIL);  // ticked: the copy's mail settings are the defaults (empty)
  edit.Apply(cfg.aUps);

  EXPECT_EQ(ev.bRun, 0);
  EXPECT_EQ(ev.sProgram, "/opt/notify/run.sh");  // the stored program stays
  EXPECT_EQ(ev.nRunDelay, 30u);
  EXPECT_EQ(ev.bMail, 1);
  EXPECT_EQ(ev.sMailTo, "");
}

// Both devices start with two departures from the defaults, in different events. Since only one
// event can be selected at a time, finding both reset shows that SetDefaults covers more than the
// selected event.
TEST_F(EventsActionsEditTest, DefaultsForOneDeviceOrForAll) {
  CUPSConfig& a = Add("10.0.0.1", "A");
  CUPSConfig& b = Add("10.0.0.2", "B");
  for (CUPSConfig* e : {&a, &b}) {
    e->aEvents[kFailure].bShutdown = 0;
    e->aEvents[EVENT_AVR_MODE].bWarn = 1;
  }
  {
    EventsActionsEdit edit(cfg.aUps, 1);  // device B only
    edit.SetDefaults();
    edit.Apply(cfg.aUps);
  }
  EXPECT_EQ(a.aEvents[kFailure].bShutdown, 0);
  EXPECT_EQ(b.aEvents[kFailure].bShutdown, 1);
  EXPECT_EQ(b.aEvents[EVENT_AVR_MODE].bWarn, 0);
  {
    EventsActionsEdit edit(cfg.aUps, -1);
    edit.Select(0, EVENT_MAINS_FAILURE);
    // Device B was reset above and A was not, so the shutdown flags now differ: 0 for A, 1 for B.
    // SetDefaults on the template settles the mix without a click.
    EXPECT_EQ(edit.Check(ACTION_SHUTDOWN), ActionCheck::kMixed);
    edit.SetDefaults();
    EXPECT_EQ(edit.Check(ACTION_SHUTDOWN), ActionCheck::kOn);
    edit.Apply(cfg.aUps);
  }
  EXPECT_EQ(a.aEvents[kFailure].bShutdown, 1);
  EXPECT_EQ(a.aEvents[kFailure].nShutdownDelay, 600u);
  EXPECT_EQ(a.aEvents[EVENT_AVR_MODE].bWarn, 0);
}

// The delay is stored in seconds but edited in minutes, rounded down: 90 opens as 1 and is written
// back as 60, even though the minutes were not touched.
TEST_F(EventsActionsEditTest, ShutdownDelayInWholeMinutes) {
  CUPSConfig& a = Add("10.0.0.1", "A");
  a.aEvents[kFailure].nShutdownDelay = 90;
  EventsActionsEdit edit(cfg.aUps, 0);
  edit.Select(1, EVENT_MAINS_FAILURE);
  // Needs the device as well as the event number, because the switch-off boxes depend on both. Its
  // Apply changes only the editor's copy; edit.Apply then carries the result to the configuration.
  ShutdownSettingsEdit s(edit.Source(), edit.Event());
  EXPECT_EQ(s.minutes, 1u);
  EXPECT_TRUE(s.forced);
  s.forced = false;
  s.Apply(edit.SourceEvent());
  edit.Apply(cfg.aUps);
  EXPECT_EQ(a.aEvents[kFailure].nShutdownDelay, 60u);
  EXPECT_EQ(a.aEvents[kFailure].bForced, 0);
}

// Switch-off needs a local device able to do it, a single device rather than the template, and an
// event other than the scheduled switch-off. Automatic start needs all of that and the restart
// ability too.
TEST_F(EventsActionsEditTest, SwitchOffBoxesOnlyForALocalEntryThatCanDoIt) {
  struct Case {
    const char* name;
    bool local, canSwitchOff, canRestart;
    int event;
    bool useTemplate;
    bool switchOffEnabled, autoStartEnabled;
  };
  const Case cases[] = {
      {"local, both", true, true, true, EVENT_MAINS_FAILURE, false, true, true},
      {"local, switch-off only", true, true, false, EVENT_MAINS_FAILURE, false, true, false},
      {"remote", false, true, true, EVENT_MAINS_FAILURE, false, false, false},
      {"scheduled switch-off", true, true, true, EVENT_SCHEDULED_SWITCH_OFF, false, false, false},
      {"template", true, true, true, EVENT_MAINS_FAILURE, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.aUps.clear();
    CUPSConfig& e = Add("127.0.0.1", "L");
    e.bLocal = c.local;
    e.bCanSwitchOff = c.canSwitchOff;
    e.bCanAutoRestart = c.canRestart;
    // The stored values are the opposite of what the test later puts in the boxes, so a disabled
    // box that was written back by mistake would show as a flipped flag.
    for (CUPSEventCfg& ev : e.aEvents) {
      ev.bShutdown = 1;
      ev.bSwitchOff = 1;
      ev.bAutoStart = 0;
    }
    EventsActionsEdit edit(cfg.aUps, c.useTemplate ? -1 : 0);
    edit.Select(edit.DeviceLine(), c.event);
    ShutdownSettingsEdit s(edit.Source(), edit.Event());
    EXPECT_EQ(s.switchOffEnabled, c.switchOffEnabled);
    EXPECT_EQ(s.autoStartEnabled, c.autoStartEnabled);
    // A disabled box appears cleared even though the stored flag is 1.
    EXPECT_EQ(s.switchOff, c.switchOffEnabled);
    // Disabled boxes are not read back: the stored values stay.
    s.switchOff = false;
    s.autoStart = true;
    s.Apply(edit.SourceEvent());
    EXPECT_EQ(edit.SourceEvent().bSwitchOff, c.switchOffEnabled ? 0 : 1);
    EXPECT_EQ(edit.SourceEvent().bAutoStart, c.autoStartEnabled ? 1 : 0);
  }
}

TEST_F(EventsActionsEditTest, MailFieldsAreCheckedInOrder) {
  const std::string l = "\xB3";  // "ł" in code page 1250
  struct Case {
    const char* to;
    std::string smtp;
    std::string from;
    MailSettingsEdit::Field field;
    uint32_t message;
  };
  // The first offending field in the order recipient, server, sender is the one reported. In the
  // fourth row the server has a non-ASCII letter and the sender is empty: the answer is kSmtp with
  // 57359, not kFrom with 57360. In these rows 57360 goes with a blank field, 57359 with a
  // non-ASCII letter and 57620 with a control character.
  const Case cases[] = {
      {"", "smtp.example.org", "ups", MailSettingsEdit::kTo, 57360},
      {"   ", "", "", MailSettingsEdit::kTo, 57360},
      {"a@example.org", " \t ", "ups", MailSettingsEdit::kSmtp, 57360},
      {"a@example.org", "sm" + l + "tp", "", MailSettingsEdit::kSmtp, 57359},
      {"a@example.org", "smtp.example.org", "pawe" + l, MailSettingsEdit::kFrom, 57359},
      {"a@example.org", "smtp.example.org", "", MailSettingsEdit::kFrom, 57360},
      // A line break would add an SMTP command (a second recipient) or a header line.
      {"a@b>\r\nRCPT TO:<x@y>", "smtp.example.org", "ups", MailSettingsEdit::kTo, 57620},
      {"a@example.org", "smtp\x1b.example.org", "ups", MailSettingsEdit::kSmtp, 57620},
      {"a@example.org", "smtp.example.org", "ups\nx", MailSettingsEdit::kFrom, 57620},
  };
  CUPSEventCfg ev;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to + std::string("|") + c.smtp + "|" + c.from);
    MailSettingsEdit m(ev);
    m.to = c.to;
    m.smtp = c.smtp;
    m.from = c.from;
    // Differs from the 0 in ev, so a refusal that had already stored part of the fields would be
    // noticed. ev is shared by all rows.
    m.delay = 5;
    const auto refusal = m.Apply(ev);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->field, c.field);
    EXPECT_EQ(refusal->messageId, c.message);
    EXPECT_EQ(ev.nMailDelay, 0u);  // nothing written
  }
  {
    MailSettingsEdit m(ev);
    m.to = "a@example.org";
    m.smtp = "smtp.example.org";
    m.from = "ups";
    // The three address fields are valid here, so the check gets as far as the subject.
    m.subject = "Alarm\r\nBcc: x@example.org";
    const auto refusal = m.Apply(ev);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->field, MailSettingsEdit::kSubject);
    EXPECT_EQ(refusal->messageId, 57620u);
  }
  // The accepted case marks the limits of the checks: the subject may hold a non-ASCII letter and
  // outer blanks, and the text may hold line breaks, while the recipient, server and sender are
  // trimmed.
  MailSettingsEdit m(ev);
  m.to = " admin@example.org ";
  m.smtp = "smtp.example.org\t";
  m.from = "  ups";
  m.subject = " Zasilanie: " + l + " ";
  m.text = "Line 1\r\nLine 2";
  m.delay = 7;
  EXPECT_FALSE(m.Apply(ev).has_value());
  EXPECT_EQ(ev.sMailTo, "admin@example.org");
  EXPECT_EQ(ev.sSmtpServer, "smtp.example.org");
  EXPECT_EQ(ev.sMailFrom, "ups");
  EXPECT_EQ(ev.sSubject, m.subject);  // subject and text as typed
  EXPECT_EQ(ev.sMailText, m.text);
  EXPECT_EQ(ev.nMailDelay, 7u);
}

// A refused Apply leaves the delay alone as well as the program. Trimming affects only the ends,
// so the blank inside "my tools" survives.
TEST_F(EventsActionsEditTest, RunRefusesBlanksAndStoresThePathTrimmed) {
  CUPSEventCfg ev;
  ev.sProgram = "/old";
  RunSettingsEdit r(ev);
  EXPECT_EQ(r.program, "/old");
  r.program = " \t  ";
  r.delay = 9;
  EXPECT_FALSE(r.Apply(ev));
  EXPECT_EQ(ev.sProgram, "/old");
  EXPECT_EQ(ev.nRunDelay, 0u);
  r.program = "  /opt/my tools/alert.sh  ";
  EXPECT_TRUE(r.Apply(ev));
  EXPECT_EQ(ev.sProgram, "/opt/my tools/alert.sh");
  EXPECT_EQ(ev.nRunDelay, 9u);
}

TEST_F(EventsActionsEditTest, RunRefusesAProgramThatIsNotOneLine) {
  struct Case {
    std::string typed;
    uint32_t refusal;
  };
  // A refusal of 0 means accepted. A tab at either end is trimmed, but a trailing carriage return
  // is refused and not trimmed away. Bytes above 0x7F are allowed, unlike in the mail server
  // field.
  const Case cases[] = {
      // The service runs the path as root and writes it to the events log.
      {"/opt/alert.sh\n/tmp/evil", 57620},
      {"/opt/alert.sh --to ops\r", 57620},
      {"/opt/alert\x1b[2J.sh", 57620},
      {"\t/opt/alert.sh --flag\t", 0},  // blanks around it are trimmed
      {"/opt/zasilanie/\xB3\xF3"
       "d\xBC.sh -v",
       0},  // "łódź", code page 1250
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    CUPSEventCfg ev;
    ev.sProgram = "/old";
    RunSettingsEdit r(ev);
    r.program = c.typed;
    r.delay = 4;
    EXPECT_EQ(r.Refusal(), c.refusal);
    // Refusal() and Apply() must agree, so a caller may ask for the message first and store
    // afterwards.
    EXPECT_EQ(r.Apply(ev), c.refusal == 0);
    EXPECT_EQ(ev.sProgram, c.refusal == 0 ? TrimBlanks(c.typed) : "/old");
  }
}

// Switching the repetition off keeps the stored period of 60, so it is still there when the
// repetition is switched on again.
TEST_F(EventsActionsEditTest, WarningSettingsRoundTrip) {
  CUPSEventCfg ev;
  ev.sWarnText = "x %t";
  ev.bRepeatWarn = 1;
  ev.nWarnPeriod = 60;
  WarningSettingsEdit w(ev);
  EXPECT_TRUE(w.repeat);
  w.text = "Power gone, %t s left";
  w.repeat = false;
  w.firstWarn = 3;
  w.Apply(ev);
  EXPECT_EQ(ev.sWarnText, "Power gone, %t s left");
  EXPECT_EQ(ev.bRepeatWarn, 0);
  EXPECT_EQ(ev.nWarnPeriod, 60u);
  EXPECT_EQ(ev.nFirstWarn, 3u);
}

}  // namespace
}  // namespace trvx
