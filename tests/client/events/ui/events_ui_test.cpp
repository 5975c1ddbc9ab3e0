// The event windows on the offscreen platform: the warning window driven by the executor
// on a manual clock, and the wiring of the events and actions and scheduler dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <functional>

#include "client/events/action_executor.h"
#include "client/events/event_log.h"
#include "client/events/scheduler.h"
#include "client/events/ui/event_ui_text.h"
#include "client/events/ui/events_actions_dlg.h"
#include "client/events/ui/scheduler_dlg.h"
#include "client/events/ui/warning_dlg.h"
#include "client/model/date_text.h"
#include "common/codepage.h"
#include "common/string_table.h"
#include "tests/client/core/engine_test_util.h"

namespace trvx::ui {
namespace {

// Creates the one QApplication that the widget tests share, on the first call, and leaves it alive
// for the tests that follow. The argument count and array are static because QApplication keeps
// referring to them for as long as it lives.
void EnsureApp() {
  static int argc = 1;
  static char name[] = "events_ui_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) {
    auto* app = new QApplication(argc, argv);
    // The tests close their single visible window again and again; with the default setting the
    // last close would ask the application to quit.
    app->setQuitOnLastWindowClosed(false);
  }
}

// Lets deferred deletions and queued calls run.
void Spin() {
  // Deferred deletions are sent explicitly because processEvents alone does not deliver them
  // outside a running event loop. The rounds repeat because one handler may post further events or
  // deletions.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// Finds a child by object name and type. It returns a value, so it cannot use ASSERT; the name is
// streamed into the failure so that a renamed widget can be recognised.
template <typename T>
T* Child(QWidget* w, const char* name) {
  T* c = w->findChild<T*>(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// Runs `fn` on the next modal dialog (or message box) that opens.
void OnNextModal(std::function<void(QWidget*)> fn) {
  // A modal exec() blocks its caller, so this has to be armed before the click that opens the
  // dialog. The timer then fires inside the dialog's nested event loop; while no modal widget is
  // up, the function arms itself again.
  QTimer::singleShot(0, [fn] {
    QWidget* w = QApplication::activeModalWidget();
    if (w == nullptr) {
      OnNextModal(fn);
      return;
    }
    fn(w);
  });
}

// Answers the next message box with `button` and records its text.
void AnswerBox(QMessageBox::StandardButton button, QString* text = nullptr) {
  // Only the pointer `text` is captured, so the string must outlive the moment the box is
  // answered. The text is copied before the click that dismisses the box.
  OnNextModal([button, text](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    if (text) *text = box->text();
    box->button(button)->click();
  });
}

// A host whose warning windows are the real window.
class WindowHost : public test::TestHost {
 public:
  using TestHost::TestHost;
  // Stores the new window in pWarnWnd, which is where the fixture's Window() looks for it. The
  // window gets the host's manual clock, so its countdown follows AdvanceSeconds and not real
  // time.
  void CreateWarning(CUPSConfig& entry, int) override {
    ++created;
    entry.pWarnWnd = new CWarningDlg(entry, clock);
  }
  // Tells a reopened window from one that was kept: repetitions on an open window leave the count
  // as it is.
  int created = 0;
};

class EventsUiTest : public ::testing::Test {
 protected:
  // The application has to exist before a widget is built, and the expected strings in these tests
  // are the English ones.
  void SetUp() override {
    EnsureApp();
    test::LoadEnglishTexts();
  }
  // Runs while the host and its entries still exist, since the fixture's members are destroyed
  // after TearDown.
  void TearDown() override { Spin(); }

  // Advances the clock one second at a time with an executor pass after each step, so that no
  // second at which something falls due is jumped over.
  void RunFor(CUPSConfig& e, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      host.clock.AdvanceSeconds(1);
      RunActions(host, e, 0);
    }
  }
  // Null stands both for no window and for a window of another type.
  static CWarningDlg* Window(CUPSConfig& e) { return dynamic_cast<CWarningDlg*>(e.pWarnWnd); }

  // Declared before the host because the host's initialiser uses its path; members are built in
  // this order and destroyed in reverse.
  test::ModelTempDir dir;
  WindowHost host{dir.Path()};
};

// The numbers follow from the event's settings: a first warning at 10 s, repetitions 60 s apart
// and a shutdown at 600 s. The window therefore shows 600 - 10 = 590 first, then 530 at 70 s and
// 470 at 130 s.
TEST_F(EventsUiTest, WarningCountsDownAtEachRepetitionAndReopensWhereItWasLeft) {
  CUPSConfig& e = host.AddEntry("10.0.0.5", false);
  e.sLocation = "  Rack 3";
  // Gives the entry a known previous status, so that the call below is a change from normal to
  // battery.
  e.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, e, STATE_ON_BATTERY);
  RunActions(host, e, 0);
  RunFor(e, 10);
  CWarningDlg* w = Window(e);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->windowTitle(), "Tarvex Client 3.0 - Warning");
  // The location was stored with two leading blanks, yet the title has a single one: the text is
  // trimmed and the title adds its own blank at each end.
  EXPECT_EQ(Child<QGroupBox>(w, "upsGroupBox")->title(), " Rack 3 [10.0.0.5] ");
  EXPECT_EQ(w->Message(), "Mains failure. System will be shut down in: 590 sec.");
  // A new entry's first window: inside the screen's corner, its title bar on the screen.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(w->pos(), screen.topLeft() + QPoint(48, 48));

  // Between repetitions the seconds count down once a second all the same.
  RunFor(e, 30);
  // The clock stands at 40 s, but no Qt events have run since the window opened and the next
  // repetition is due at 70 s, so the text is still the first one.
  EXPECT_EQ(w->Message(), "Mains failure. System will be shut down in: 590 sec.");
  // Once events run, the window refreshes itself from the host's clock: 600 - 40 = 560. The wait
  // takes real time, up to three seconds, while the manual clock stands still, so the value cannot
  // run past 560.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return w->Message() == "Mains failure. System will be shut down in: 560 sec."; }, 3000))
      << w->Message().toStdString();
  RunFor(e, 30);
  // At 70 s the repetition updates the window that is already open instead of creating a second
  // one.
  EXPECT_EQ(Window(e), w);
  EXPECT_EQ(w->Message(), "Mains failure. System will be shut down in: 530 sec.");

  // Moved by the user and closed: the next repetition opens a new window at that place.
  w->move(140, 90);
  Child<QPushButton>(w, "closePushButton")->click();
  // The entry is detached and given the position during the click itself, before Spin lets the
  // deferred deletion run. An executor pass in between therefore finds no window pointer to use.
  EXPECT_EQ(e.pWarnWnd, nullptr);
  EXPECT_EQ(e.ptWarnPosX, 140);
  EXPECT_EQ(e.ptWarnPosY, 90);
  Spin();
  // Brings the clock to 130 s, past the repetition that opens the second window.
  RunFor(e, 60);
  ASSERT_NE(Window(e), nullptr);
  EXPECT_EQ(host.created, 2);
  EXPECT_EQ(Window(e)->pos(), QPoint(140, 90));
  EXPECT_EQ(Window(e)->Message(), "Mains failure. System will be shut down in: 470 sec.");

  // A status change closes it through the executor.
  OnStatusChange(host, e, STATE_NORMAL);
  EXPECT_EQ(e.pWarnWnd, nullptr);
}

// An event with no shutdown has no seconds to count, so %t turns into a dash. The other button
// silences the event under way, not the device.
TEST_F(EventsUiTest, WarningWithoutShutdownShowsADashAndDontShowAgainStopsThisEventOnly) {
  CUPSConfig& e = host.AddEntry("10.0.0.6", false);
  e.aEvents[EVENT_COMM_LOSS].sWarnText = "Lost %t%% %x %";
  e.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, e, STATE_NO_COMMUNICATION);
  RunActions(host, e, 0);
  RunFor(e, 10);
  ASSERT_NE(Window(e), nullptr);
  // Traced through "Lost %t%% %x %": %t gives "-", %% gives a single "%", the unknown %x keeps its
  // "x" and loses the sign, and the lone "%" at the end disappears.
  EXPECT_EQ(Window(e)->Message(), "Lost -% x ");

  Child<QPushButton>(Window(e), "dontShowPushButton")->click();
  EXPECT_EQ(e.pWarnWnd, nullptr);
  EXPECT_EQ(e.bWarnDone, 1);
  Spin();
  // Two further minutes bring no second window, because the mark set by the button holds for as
  // long as this event lasts.
  RunFor(e, 120);
  EXPECT_EQ(host.created, 1);
  // The next event of the same UPS warns again.
  OnStatusChange(host, e, STATE_ON_BATTERY);
  RunFor(e, 10);
  EXPECT_EQ(host.created, 2);
}

TEST_F(EventsUiTest, DeletingTheEntryClosesItsWarningCleanly) {
  CUPSConfig& e = host.AddEntry("10.0.0.7", false);
  // Starts from battery operation, so the next call is the step from "on battery" to "battery
  // low".
  e.nLastStatus = STATE_ON_BATTERY;
  OnStatusChange(host, e, STATE_BATTERY_LOW);
  // One pass with no time elapsed is enough here: this event's first warning has no delay.
  RunActions(host, e, 0);
  // A QPointer turns null when its object is destroyed, which makes the deletion visible; a plain
  // pointer would be left dangling.
  QPointer<CWarningDlg> w = Window(e);
  ASSERT_FALSE(w.isNull());
  // From here on `e` refers to a destroyed entry and must not be used.
  host.entries.clear();  // the entry's destructor closes the window
  Spin();
  EXPECT_TRUE(w.isNull());
}

// Covers the window's flags and two states that the window manager can impose, minimised and
// maximised, which must not hide the countdown or spoil the remembered place.
TEST_F(EventsUiTest, WarningIsASmallDialogThatComesBackRestoredAtItsNormalPlace) {
  CUPSConfig& e = host.AddEntry("10.0.0.8", false);
  e.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, e, STATE_ON_BATTERY);
  RunFor(e, 10);
  CWarningDlg* w = Window(e);
  ASSERT_NE(w, nullptr);
  // No minimise or maximise buttons to lose the countdown with.
  const Qt::WindowFlags flags = w->windowFlags();
  // The type bits are compared as a whole, because Qt's window types share bits and testing a
  // single flag would also match other types.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);

  // Minimised anyway (by the window manager): the next repetition restores it.
  w->showMinimized();
  Spin();
  ASSERT_TRUE(w->isMinimized());
  // Moves the clock from 10 s to 70 s, where the repetition is due; the same window is brought
  // back and shows 600 - 70 = 530.
  RunFor(e, 60);
  ASSERT_EQ(Window(e), w);
  EXPECT_FALSE(w->isMinimized());
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->Message(), "Mains failure. System will be shut down in: 530 sec.");

  // Closed while maximised: the place kept is where it stood before, not the screen origin.
  w->move(210, 160);
  // Lets the move take effect before the window is maximised, so that its normal geometry is
  // already the new place.
  Spin();
  w->showMaximized();
  Spin();
  Child<QPushButton>(w, "closePushButton")->click();
  // A maximised window's current position is that of the maximised frame. The stored place has to
  // come from the normal geometry, or the next warning would open in the corner.
  EXPECT_EQ(e.ptWarnPosX, 210);
  EXPECT_EQ(e.ptWarnPosY, 160);
}

// A QLabel guesses by default whether its text is rich text, so a location or warning containing
// tags would be rendered. The format has to be set to plain text explicitly.
TEST_F(EventsUiTest, WarningShowsTheTextAsTypedNeverAsMarkup) {
  CUPSConfig& e = host.AddEntry("10.0.0.9", false);
  e.sLocation = "<i>Rack</i>";
  e.aEvents[EVENT_COMM_LOSS].sWarnText = "<b>Lost</b> <a href=\"x\">link</a>";
  e.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, e, STATE_NO_COMMUNICATION);
  RunFor(e, 10);
  ASSERT_NE(Window(e), nullptr);
  auto* label = Child<QLabel>(Window(e), "messageLabel");
  EXPECT_EQ(label->text(), "<b>Lost</b> <a href=\"x\">link</a>");
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  // Every label of the window shows its text literally.
  for (QLabel* l : Window(e)->findChildren<QLabel*>()) {
    EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->objectName().toStdString();
  }
}

TEST_F(EventsUiTest, WarningHoldsItsWholeTextAtEveryShowingInBothLanguages) {
  // Long locations and texts, English and Polish letters, with and without line breaks:
  // the first showing already holds every line (word wrap once cut it after one).
  const struct {
    const char* location;
    // The Polish texts are Windows-1250 bytes, as in the stored settings. Some literals are split
    // after an escape because a hex escape takes in all hex digits that follow: \x9C directly
    // before "cianie" would swallow the "c".
    const char* text;
  } cases[] = {
      {"Server room, second floor, rack 12 by the north wall",
       "Mains failure. System will be shut down in: %t sec. Save your work and close every "
       "program now; the computer turns itself off when the time is up."},
      {"Serwerownia, drugie pi\xEAtro, szafa 12 przy p\xF3\xB3nocnej \x9C"
       "cianie",
       "Awaria zasilania. System zostanie zamkni\xEAty za: %t s. Zapisz swoj\xB9 prac\xEA i "
       "zamknij wszystkie programy; komputer wy\xB3\xB9"
       "czy si\xEA sam po up\xB3ywie czasu."},
      {"Rack", "Line one\nLine two\nLine three\nLine four"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    CUPSConfig& e = host.AddEntry("10.0.1.1", false);
    e.sLocation = c.location;
    e.aEvents[EVENT_MAINS_FAILURE].sWarnText = c.text;
    e.nLastStatus = STATE_NORMAL;
    OnStatusChange(host, e, STATE_ON_BATTERY);
    RunFor(e, 10);
    CWarningDlg* w = Window(e);
    ASSERT_NE(w, nullptr);
    // Layout and resize work is partly posted as events, so it has to finish before the sizes are
    // measured.
    Spin();
    auto* label = Child<QLabel>(w, "messageLabel");
    EXPECT_FALSE(w->Message().isEmpty());
    // The label is as tall as its text needs at its width, and the window holds the label.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    // The label's lower right corner is translated into window coordinates; a label of the right
    // height could still be cut off by a window that is too small.
    EXPECT_TRUE(w->rect().contains(label->mapTo(w, label->rect().bottomRight())));
    auto* group = Child<QGroupBox>(w, "upsGroupBox");
    // The location stands in the group box title, and a title does not wrap. The minimum size hint
    // includes the title's width.
    EXPECT_GE(group->width(), group->minimumSizeHint().width());
    // Closes this case's window and frees the address, which the next case uses again.
    host.entries.clear();
    Spin();
  }
}

// WarningPlace works on plain geometry and needs neither a window nor an application. A saved
// place is kept if it is free and its title bar can be reached; otherwise the search starts at
// (48, 48) and moves 32 pixels right and down past each open window, giving (80, 80) and then
// (112, 112).
TEST(WarningPlaceTest, NewWindowsCascadeFromAVisiblePlace) {
  const QRect screen(0, 0, 1280, 800);
  const QSize frame(400, 160);
  const QPoint start(48, 48);
  struct Case {
    const char* name;
    // (0, 0) stands for a window that has not been placed yet, not for the screen's corner.
    QPoint saved;
    // Places of the warnings already open. When one stands on the saved place, the new window goes
    // to the start of the cascade and not to a spot beside the saved one.
    std::vector<QPoint> open;
    QPoint want;
  } cases[] = {
      {"never placed", {0, 0}, {}, start},
      {"second window", {0, 0}, {start}, start + QPoint(32, 32)},
      {"third window", {0, 0}, {start, start + QPoint(32, 32)}, start + QPoint(64, 64)},
      {"left where the person put it", {300, 200}, {}, {300, 200}},
      {"another warning stands there", {300, 200}, {{300, 200}}, start},
      {"title bar off the screen", {-500, -20}, {}, start},
      {"beyond the right edge", {1200, 100}, {}, start},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WarningPlace(c.saved, frame, screen, c.open), c.want) << c.name;
  }
}

TEST_F(EventsUiTest, AWarningWhoseTextIsEmptyShowsTheEventsName) {
  CUPSConfig& e = host.AddEntry("10.0.1.2", false);
  e.aEvents[EVENT_MAINS_FAILURE].sWarnText.clear();
  e.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, e, STATE_ON_BATTERY);
  RunFor(e, 10);
  ASSERT_NE(Window(e), nullptr);
  // The name is looked up by the event's number added to a base identifier, so the order of the
  // name texts has to match the event numbers.
  EXPECT_EQ(Window(e)->Message(), FromCp1250(LoadStr(kEventNameId + EVENT_MAINS_FAILURE)));
  // Without this check, two empty strings would satisfy the comparison above.
  EXPECT_FALSE(Window(e)->Message().isEmpty());
}

// An index of -1 opens the dialog on all devices. The two entries differ in one warning text, so
// the warning box starts in its mixed state, and applying gives both the same settings.
TEST_F(EventsUiTest, EventsActionsDialogWiresTheMixedBoxAndApplies) {
  CUPSConfig& a = host.AddEntry("10.0.0.1", false);
  CUPSConfig& b = host.AddEntry("10.0.0.2", false);
  a.aEvents[EVENT_MAINS_FAILURE].sWarnText = "A";
  CEventsActionsDlg dlg(host.entries, -1);
  auto* events = Child<QListWidget>(&dlg, "eventListWidget");
  auto* warn = Child<QCheckBox>(&dlg, "warnCheckBox");
  auto* warnSettings = Child<QPushButton>(&dlg, "warnSettingsPushButton");
  EXPECT_EQ(Child<QComboBox>(&dlg, "upsComboBox")->currentIndex(), 0);
  EXPECT_EQ(events->count(), 11);
  events->setCurrentRow(EVENT_MAINS_FAILURE);
  EXPECT_EQ(warn->checkState(), Qt::PartiallyChecked);
  // While the devices disagree there is no single set of warning settings to edit, so the button
  // is off.
  EXPECT_FALSE(warnSettings->isEnabled());
  warn->click();
  EXPECT_EQ(warn->checkState(), Qt::Checked);
  // Leaving the mixed state is final: with tristate switched off, further clicks move between
  // checked and unchecked.
  EXPECT_FALSE(warn->isTristate());
  EXPECT_TRUE(warnSettings->isEnabled());

  // The settings dialog edits the template; its Apply writes back.
  OnNextModal([](QWidget* w) {
    Child<QLineEdit>(w, "warningTextLineEdit")->setText("Zasilanie: \u0142 %t");
    Child<QCheckBox>(w, "repeatCheckBox")->setChecked(false);
    Child<QPushButton>(w, "applyPushButton")->click();
  });
  // The click returns after the nested dialog has closed, so the handler armed above has already
  // typed its values and applied them.
  warnSettings->click();
  EXPECT_TRUE(Child<QPushButton>(&dlg, "applyPushButton")->isDefault());
  Child<QPushButton>(&dlg, "applyPushButton")->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  for (CUPSConfig* e : {&a, &b}) {
    // The letter typed as Unicode U+0142 is stored as the single Windows-1250 byte B3.
    EXPECT_EQ(e->aEvents[EVENT_MAINS_FAILURE].sWarnText, "Zasilanie: \xB3 %t");
    EXPECT_EQ(e->aEvents[EVENT_MAINS_FAILURE].bRepeatWarn, 0);
  }
}

// "Send test mail" asks for the applied mail of the entry and event shown, and shows the
// answer when it comes; the dialog stays usable meanwhile.
TEST_F(EventsUiTest, TestMailButtonSendsTheAppliedMailAndShowsTheAnswer) {
  CUPSConfig& a = host.AddEntry("10.0.0.1", false);
  a.aEvents[EVENT_MAINS_FAILURE].sMailTo = "ops@example.org";
  CEventsActionsDlg dlg(host.entries, -1);
  dlg.show();
  auto* button = Child<QPushButton>(&dlg, "testMailPushButton");
  EXPECT_FALSE(button->isVisible()) << "nobody to send it";
  std::vector<std::pair<uint32_t, int>> asked;
  // The callback is kept instead of being called at once, so the test can look at the dialog while
  // the answer is still outstanding.
  CEventsActionsDlg::TestMailDone answer;
  dlg.SetTestMail([&](uint32_t id, int event, CEventsActionsDlg::TestMailDone done) {
    asked.emplace_back(id, event);
    answer = std::move(done);
    return true;
  });
  EXPECT_TRUE(button->isVisible());
  EXPECT_FALSE(button->isEnabled()) << "all devices: no one server to send to";
  auto* combo = Child<QComboBox>(&dlg, "upsComboBox");
  // Item 0 stands for all devices, so item 1 is the first entry. Setting the index from code does
  // not emit activated(), which Qt reserves for the user's choice, so it is emitted by hand.
  combo->setCurrentIndex(1);
  emit combo->activated(1);
  Child<QListWidget>(&dlg, "eventListWidget")->setCurrentRow(EVENT_MAINS_FAILURE);
  ASSERT_TRUE(button->isEnabled());

  // Mail settings changed here and not applied yet: the client would send the old ones.
  const_cast<CUPSConfig&>(dlg.Edit().Copy(0)).aEvents[EVENT_MAINS_FAILURE].sMailTo = "x@y.z";
  QString text;
  AnswerBox(QMessageBox::Ok, &text);
  button->click();
  ASSERT_TRUE(test::WaitFor([&] { return !text.isEmpty(); }));
  EXPECT_EQ(text, "Apply the changes first: the test mail is sent with the applied settings.");
  EXPECT_TRUE(asked.empty());
  // With the old address back, the copy equals the applied settings again and the next click may
  // send.
  const_cast<CUPSConfig&>(dlg.Edit().Copy(0)).aEvents[EVENT_MAINS_FAILURE].sMailTo =
      "ops@example.org";

  button->click();
  // The request names the device by its identifier, not by its position in the list.
  EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, int>>{{a.dwId, EVENT_MAINS_FAILURE}}));
  EXPECT_FALSE(button->isEnabled()) << "one at a time";
  text.clear();
  AnswerBox(QMessageBox::Ok, &text);
  // Delivers the outstanding answer: the failure's reason goes into the message, and the button
  // becomes available again.
  answer(false, "login refused (0x03)");
  ASSERT_TRUE(test::WaitFor([&] { return !text.isEmpty(); }));
  EXPECT_EQ(text, "The test mail was not sent: login refused (0x03)");
  EXPECT_TRUE(button->isEnabled());
}

// Each block edits the same event through another dialog. A refused Apply keeps the dialog open
// and leaves the stored settings as they were.
TEST_F(EventsUiTest, SettingsDialogsRefuseWithTheFocusOnTheFailingField) {
  CUPSConfig& a = host.AddEntry("10.0.0.1", false);
  CUPSEventCfg& ev = a.aEvents[EVENT_MAINS_FAILURE];
  ev.sProgram = "/bin/old";
  {
    CMailSettingsDlg dlg(ev);
    dlg.show();
    Child<QLineEdit>(&dlg, "toLineEdit")->setText("ops@example.org");
    Child<QLineEdit>(&dlg, "smtpLineEdit")->setText("mail.example.org");
    Child<QLineEdit>(&dlg, "fromLineEdit")->setText("pawe\u0142");
    QString text;
    AnswerBox(QMessageBox::Ok, &text);
    Child<QPushButton>(&dlg, "applyPushButton")->click();
    // The text is already filled in, because the message box runs inside the click and has been
    // answered by the time the click returns.
    EXPECT_EQ(text, "This field can not contain a national characters.");
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.focusWidget(), Child<QLineEdit>(&dlg, "fromLineEdit"));
    // The recipient was valid but is not stored either: the fields are checked before any is
    // written, so a refusal leaves no half-changed event.
    EXPECT_EQ(ev.sMailTo, "");
    // Surrounding blanks are trimmed on the way in.
    Child<QLineEdit>(&dlg, "fromLineEdit")->setText(" ups ");
    Child<QPushButton>(&dlg, "applyPushButton")->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(ev.sMailFrom, "ups");
  }
  {
    CRunSettingsDlg dlg(ev);
    dlg.show();
    // Blanks alone count as an empty name.
    Child<QLineEdit>(&dlg, "programLineEdit")->setText("   ");
    QString text;
    AnswerBox(QMessageBox::Ok, &text);
    Child<QPushButton>(&dlg, "applyPushButton")->click();
    EXPECT_EQ(text, "Enter the file name.");
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(ev.sProgram, "/bin/old");
  }
  {
    a.bLocal = 1;
    a.bCanSwitchOff = 1;
    // The delay is kept in seconds but edited in whole minutes: 90 s is shown as 1, and accepting
    // the dialog writes back 60.
    ev.nShutdownDelay = 90;
    CShutdownSettingsDlg dlg(a, EVENT_MAINS_FAILURE);
    EXPECT_EQ(Child<QSpinBox>(&dlg, "minutesSpinBox")->value(), 1);
    EXPECT_TRUE(Child<QCheckBox>(&dlg, "switchOffCheckBox")->isEnabled());
    // The device is set up here as able to switch off, with nothing said about an automatic
    // restart, so that box stays disabled.
    EXPECT_FALSE(Child<QCheckBox>(&dlg, "autoStartCheckBox")->isEnabled());
    Child<QRadioButton>(&dlg, "normalRadioButton")->setChecked(true);
    Child<QCheckBox>(&dlg, "switchOffCheckBox")->setChecked(true);
    dlg.accept();
    EXPECT_EQ(ev.nShutdownDelay, 60u);
    EXPECT_EQ(ev.bForced, 0);
    EXPECT_EQ(ev.bSwitchOff, 1);
  }
}

// The restart delay is shown as hours and minutes, but the editor holds them in the minute and
// second parts of a QTime. A zero delay is refused with the dialog left open.
TEST_F(EventsUiTest, AddTaskDefaultsToEightHoursAndRefusesARestartAfterZero) {
  host.clock.SetLocalTime(2026, 12, 16, 21, 5);
  CAddTaskDlg dlg(host.clock);
  dlg.show();
  EXPECT_FALSE(Child<QTimeEdit>(&dlg, "restartTimeEdit")->isEnabled());
  Child<QRadioButton>(&dlg, "restartRadioButton")->setChecked(true);
  EXPECT_TRUE(Child<QTimeEdit>(&dlg, "restartTimeEdit")->isEnabled());
  EXPECT_EQ(Child<QTimeEdit>(&dlg, "restartTimeEdit")->text(), "08:00");
  Child<QRadioButton>(&dlg, "everydayRadioButton")->setChecked(true);

  Child<QTimeEdit>(&dlg, "restartTimeEdit")->setTime(QTime(0, 0, 0));
  QString text;
  AnswerBox(QMessageBox::Ok, &text);
  Child<QPushButton>(&dlg, "applyPushButton")->click();
  EXPECT_EQ(text, "UPS device restart time can not be equal to 0.");
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(dlg.focusWidget(), Child<QTimeEdit>(&dlg, "restartTimeEdit"));

  // One minute and thirty seconds in the QTime stand for 1 h 30 min, which is 3600 + 1800 = 5400 s
  // in the task.
  Child<QTimeEdit>(&dlg, "restartTimeEdit")->setTime(QTime(0, 1, 30));  // shows 01:30
  Child<QPushButton>(&dlg, "applyPushButton")->click();
  ASSERT_EQ(dlg.result(), QDialog::Accepted);
  // Ownership of the finished task passes to the caller.
  std::unique_ptr<CTaskConfig> task = dlg.TakeTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->nAction, 2);
  EXPECT_EQ(task->nRestartDelay, 5400);
  EXPECT_EQ(task->nRepeat, 1);
  EXPECT_EQ(task->tWhen, (TaskDateTime{2026, 12, 16, 21, 5, 0}));

  CAddTaskDlg plain(host.clock);
  plain.show();
  Child<QRadioButton>(&plain, "restartRadioButton")->setChecked(true);
  Child<QPushButton>(&plain, "applyPushButton")->click();
  // The untouched default of 08:00 comes out as 8 * 3600 = 28800 s.
  EXPECT_EQ(plain.TakeTask()->nRestartDelay, 28800);
}

// The test runs under LANG=C.UTF-8, Debian's default, which has no Polish: the names of the
// days and months still follow the client's language.
TEST_F(EventsUiTest, DatesSpeakTheClientsLanguageWhateverTheMachinesLocale) {
  // On a machine set to Polish or English, one of the two cases could pass through the system
  // locale instead of the client's setting.
  ASSERT_EQ(QLocale::system().language(), QLocale::C) << "run under LANG=C.UTF-8";
  host.clock.SetLocalTime(2027, 1, 3, 9, 15);
  const std::tm sunday = host.clock.LocalTime();
  struct Case {
    int language;
    const char* longDate;
    const char* shortDate;
  };
  for (const Case& c : {Case{0, "niedziela, 3 stycznia 2027", "3.01.2027"},
                        Case{1, "Sunday, January 3, 2027", "1/3/27"}}) {
    SetDateLanguage(c.language);
    // Built after the language is set, and anew for each case, so its date field starts with the
    // language under test.
    CAddTaskDlg dlg(host.clock);
    dlg.show();
    EXPECT_EQ(Child<QDateEdit>(&dlg, "dateEdit")->text(), QString::fromUtf8(c.longDate));
    // What the events log writes and the scheduler's list shows.
    EXPECT_EQ(Cp1250ToUtf8(CEventLog::FormatDate(sunday)), c.shortDate);
    CTaskConfig task;
    task.nAction = 1;
    task.tWhen = {2027, 1, 3, 22, 30, 0};
    EXPECT_NE(Cp1250ToUtf8(TaskText(task)).find(c.shortDate), std::string::npos)
        << Cp1250ToUtf8(TaskText(task));
  }
  // The date language is shared by the whole process, so it is put back for the tests that follow.
  SetDateLanguage(0);
}

// The dialog works on its own list until Apply. The first round cancels an added task; the second
// adds one, removes the old one and checks that the scheduler then follows the result.
TEST_F(EventsUiTest, SchedulerCancelDropsNewTasksAndApplyPicksTheNextOne) {
  host.AddEntry("127.0.0.1", true);
  host.NoteLocalUps(true);
  host.clock.SetLocalTime(2026, 12, 16, 12, 0);
  auto existing = std::make_unique<CTaskConfig>();
  existing->nAction = 1;
  existing->nRestartDelay = -1;
  existing->tWhen = {2026, 12, 20, 23, 0, 0};
  host.tasks.push_back(std::move(existing));

  // The handler for the inner dialog is armed before the click, since the click does not return
  // until that dialog is closed.
  auto addOne = [](QWidget* w) {
    OnNextModal([](QWidget* add) {
      Child<QTimeEdit>(add, "timeEdit")->setTime(QTime(22, 30));
      Child<QPushButton>(add, "applyPushButton")->click();
    });
    Child<QPushButton>(w, "addPushButton")->click();
  };
  {
    CSchedulerDlg dlg(host.tasks, host.clock);
    dlg.show();
    addOne(&dlg);
    EXPECT_EQ(Child<QListWidget>(&dlg, "taskListWidget")->count(), 2);
    Child<QPushButton>(&dlg, "cancelPushButton")->click();
  }
  ASSERT_EQ(host.tasks.size(), 1u);

  CSchedulerDlg dlg(host.tasks, host.clock);
  dlg.show();
  auto* list = Child<QListWidget>(&dlg, "taskListWidget");
  EXPECT_FALSE(Child<QPushButton>(&dlg, "removePushButton")->isEnabled());
  addOne(&dlg);
  ASSERT_EQ(list->count(), 2);
  // The new task stands after the existing one although it is due four days earlier: new tasks are
  // appended, not sorted by date.
  EXPECT_TRUE(list->item(1)->text().startsWith("Switch off UPS device, "));
  EXPECT_TRUE(list->item(1)->text().contains("22:30"));
  list->setCurrentRow(0);  // the existing task goes on Apply
  Child<QPushButton>(&dlg, "removePushButton")->click();
  EXPECT_EQ(list->count(), 1);
  Child<QPushButton>(&dlg, "applyPushButton")->click();
  ASSERT_EQ(dlg.result(), QDialog::Accepted);
  ASSERT_EQ(host.tasks.size(), 1u);
  // No date was entered, so the task takes the clock's day, 16 December, together with the time
  // typed.
  EXPECT_EQ(host.tasks[0]->tWhen, (TaskDateTime{2026, 12, 16, 22, 30, 0}));

  ScheduleNextTask(host);  // what the main window does after saving
  EXPECT_EQ(host.Scheduler().nextAction, 1);
  EXPECT_EQ(host.Scheduler().nextDue, (TaskDateTime{2026, 12, 16, 22, 30, 0}));
}

}  // namespace
}  // namespace trvx::ui
