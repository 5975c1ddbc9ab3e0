// The client's event windows: the warning window, the events and actions dialog (one UPS
// and all UPS devices with a mixed box) with its four settings dialogs, the scheduler and
// add-task dialogs, the events log viewer and clearing, and their message boxes.
#include <QRadioButton>

#include "client/events/ui/event_log_dlg.h"
#include "client/events/ui/events_actions_dlg.h"
#include "client/events/ui/scheduler_dlg.h"
#include "client/events/ui/warning_dlg.h"
#include "client/model/ups_config.h"
#include "tools/screens/fixture.h"
#include "tools/screens/message_box.h"
#include "tools/screens/screens.h"

// Registers the client's event windows. Where a picture needs particular data, its function writes
// it into the fixture before it constructs the dialog, and the dialog is given references to that
// same data.
TRVX_SCREENS_AREA(events) {
  using namespace trvx;
  using namespace trvx::screens;
  using namespace trvx::ui;
  screens.AddWidget("client_warning", Program::kClient, [](Fixture& f) {
    CUPSConfig& e = *f.ups[1];
    // Counted back from the fixture's clock, which the dialog gets too, so the time left does not
    // depend on when the picture is taken.
    e.tEventStart = f.clock.NowMs() - 175'000;  // 425 s left of the 600 s countdown
    return std::make_unique<CWarningDlg>(e, f.clock);
  });
  // A window always has a host to send a test mail through; the picture only needs the button.
  const auto withTestMail = [](std::unique_ptr<CEventsActionsDlg> dlg) {
    // The handler starts no mail and returns false. It has to be set before the dialog is shown,
    // which is why both events and actions screens pass through this helper.
    dlg->SetTestMail([](uint32_t, int, CEventsActionsDlg::TestMailDone) { return false; });
    return dlg;
  };
  screens.AddWidget("client_warning_long", Program::kClient, [](Fixture& f) {
    // A long location and a long text of the person's own: the first showing holds it all.
    CUPSConfig& e = *f.ups[1];
    // The bytes are code page 1250. The literal is broken after \x9C because a hex escape takes in
    // every hex digit that follows, and the "c" of "cianie" is one; joined, it would be read as
    // \x9Cc. The breaks before "czy" and "ci" in the texts below have the same reason.
    e.sLocation =
        "Serwerownia, drugie pi\xEAtro, szafa 12 przy p\xF3\xB3nocnej \x9C"
        "cianie";
    // Written to the event the entry is in at the moment, so nEvent must be a valid index into
    // aEvents: a negative one would turn into a huge number in the cast.
    e.aEvents[static_cast<size_t>(e.nEvent)].sWarnText =
        "Awaria zasilania. System zostanie zamkni\xEAty za: %t s. Zapisz swoj\xB9 prac\xEA "
        "i zamknij wszystkie programy; komputer wy\xB3\xB9"
        "czy si\xEA sam po up\xB3ywie czasu. Mains failure: save your work now.";
    // Again 600 - 175 = 425 s left, so this picture and the one with the short text differ only in
    // their texts.
    e.tEventStart = f.clock.NowMs() - 175'000;
    return std::make_unique<CWarningDlg>(e, f.clock);
  });
  // The helper is captured by value: it is a local of this function, and a reference to it would
  // dangle once the registration has returned. The 0 picks the first UPS; the next screen passes
  // -1 for all of them.
  screens.AddWidget("client_events_actions_dialog", Program::kClient, [withTestMail](Fixture& f) {
    return withTestMail(std::make_unique<CEventsActionsDlg>(f.ups, 0));
  });
  screens.AddWidget("client_events_actions_dialog_all", Program::kClient,
                    [withTestMail](Fixture& f) {
                      // Code page 1250, as the configuration stores it: "Zasilanie wróciło."
                      f.ups[0]->aEvents[EVENT_MAINS_PRESENT].sWarnText =
                          "Zasilanie wr\xF3"
                          "ci\xB3o.";
                      // Only the first entry was given the text above; the other entries keep
                      // theirs.
                      return withTestMail(std::make_unique<CEventsActionsDlg>(f.ups, -1));
                    });
  screens.AddWidget("client_warning_settings_dialog", Program::kClient, [](Fixture& f) {
    return std::make_unique<CWarningSettingsDlg>(f.ups[0]->aEvents[EVENT_MAINS_FAILURE]);
  });
  screens.AddWidget("client_run_settings_dialog", Program::kClient, [](Fixture& f) {
    // A reference into the fixture, not a copy: the program and the delay are set there first, so
    // the dialog opens with its fields filled.
    CUPSEventCfg& ev = f.ups[0]->aEvents[EVENT_MAINS_FAILURE];
    ev.sProgram = "/opt/tarvex/scripts/notify-admins.sh";
    ev.nRunDelay = 30;
    return std::make_unique<CRunSettingsDlg>(ev);
  });
  screens.AddWidget("client_mail_settings_dialog", Program::kClient, [](Fixture& f) {
    // Fills all five mail fields of the event, so none of them appears empty in the picture.
    CUPSEventCfg& ev = f.ups[0]->aEvents[EVENT_MAINS_FAILURE];
    ev.sMailTo = "admin@example.org";
    ev.sSmtpServer = "mail.example.org";
    ev.sMailFrom = "ups";
    ev.sSubject = "Mains failure";
    ev.sMailText = "The server room UPS runs on battery.";
    return std::make_unique<CMailSettingsDlg>(ev);
  });
  screens.AddWidget("client_shutdown_settings_dialog", Program::kClient, [](Fixture& f) {
    // What the UPS is able to do is kept in the entry, what an event asks for in the event. The
    // dialog therefore takes the entry and an event number, and both abilities are switched on
    // before it is built.
    CUPSConfig& e = *f.ups[0];
    e.bCanSwitchOff = 1;
    e.bCanAutoRestart = 1;
    e.aEvents[EVENT_MAINS_FAILURE].bSwitchOff = 1;
    return std::make_unique<CShutdownSettingsDlg>(e, EVENT_MAINS_FAILURE);
  });
  screens.AddWidget("client_scheduler_dialog", Program::kClient,
                    [](Fixture& f) { return std::make_unique<CSchedulerDlg>(f.tasks, f.clock); });
  screens.AddWidget("client_add_task_dialog", Program::kClient, [](Fixture& f) {
    auto dlg = std::make_unique<CAddTaskDlg>(f.clock);
    // Looked up by object name. findChild returns nullptr when no such button exists and the
    // result is used unchecked, so renaming the button in the dialog means changing the name here
    // too.
    dlg->findChild<QRadioButton*>("restartRadioButton")->setChecked(true);
    return dlg;
  });
  // Opened for all UPS devices with -1, while the clearing dialog below starts at entry 0; both
  // work on the fixture's one log.
  screens.AddWidget("client_event_log_dialog", Program::kClient,
                    [](Fixture& f) { return std::make_unique<CEventLogDlg>(f.ups, -1, *f.log); });
  screens.AddWidget("client_clear_log_dialog", Program::kClient,
                    [](Fixture& f) { return std::make_unique<CClearLogDlg>(f.ups, 0, *f.log); });
  // What differs between the message boxes: the screen's name, the number of the text, the icon
  // and the buttons. The first number given to MessageBoxScreen is the same for all of them.
  struct Box {
    const char* name;
    uint32_t text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
  };
  const Box boxes[] = {
      {"client_message_clear_range", 57355, QMessageBox::Question,
       QMessageBox::Yes | QMessageBox::No},
      {"client_message_clear_error", 57353, QMessageBox::Critical, QMessageBox::Ok},
      {"client_message_log_incorrect", 57352, QMessageBox::Critical, QMessageBox::Ok},
      {"client_message_enter_file", 57358, QMessageBox::Information, QMessageBox::Ok},
      {"client_message_national_chars", 57359, QMessageBox::Information, QMessageBox::Ok},
      {"client_message_field_empty", 57360, QMessageBox::Information, QMessageBox::Ok},
      {"client_message_restart_zero", 57354, QMessageBox::Critical, QMessageBox::Ok},
      {"client_message_list_error", 57347, QMessageBox::Critical, QMessageBox::Ok},
  };
  for (const Box& b : boxes) {
    // `b` is captured by value because the array ends with this function. The copied `name`
    // pointer stays valid, as it points to a string literal.
    screens.AddWidget(b.name, Program::kClient,
                      [b](Fixture&) { return MessageBoxScreen(57344, b.text, b.icon, b.buttons); });
  }
}
