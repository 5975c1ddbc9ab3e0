/*
 * Adapts the monitoring controller to the interface the window works on. It holds nothing but a
 * reference to the controller, which must therefore outlive it, and asks the controller afresh on
 * each call. Where the interface wants another form of answer, the method translates: a yes or no
 * becomes a password answer, a mail outcome becomes a flag and a text.
 */
#include "client/core/window_host.h"

#include "client/core/monitor_controller.h"

namespace trvx {

ClientConfig& ControllerWindowHost::Config() { return c_.Config(); }
const CEventLog& ControllerWindowHost::EventLog() const { return c_.EventLog(); }
const platform::Clock& ControllerWindowHost::Clock() const { return c_.Clock(); }
int ControllerWindowHost::Language() const { return c_.Language(); }
CUPSConfig* ControllerWindowHost::Monitored() { return c_.Monitored(); }
bool ControllerWindowHost::Ended() const { return c_.Ended(); }
void ControllerWindowHost::EndDialog(int code) { c_.EndDialog(code); }
bool ControllerWindowHost::ApplyDevices(const UpsDevicesEdit& edit) {
  c_.ApplyDevices(edit);  // the client's own list takes every edit
  return true;
}
bool ControllerWindowHost::ApplyOptions(const OptionsValues& values) {
  return c_.ApplyOptions(values);
}
bool ControllerWindowHost::OptionsNeedPassword() const { return c_.Config().options.bLocked != 0; }
// The controller gives a plain yes or no, so kNotChecked never comes from this host.
WindowHost::PasswordAnswer ControllerWindowHost::CheckPassword(std::string_view typed) {
  return c_.CheckPassword(typed) ? PasswordAnswer::kRight : PasswordAnswer::kWrong;
}
void ControllerWindowHost::SetLanguage(uint32_t language) { c_.SetLanguage(language); }
void ControllerWindowHost::SelectMonitored(int32_t index) { c_.SelectMonitored(index); }
void ControllerWindowHost::TasksChanged() { c_.TasksChanged(); }
bool ControllerWindowHost::EntrySettingsChanged() {
  c_.EntrySettingsChanged();
  return true;
}
bool ControllerWindowHost::ClearLog(uint32_t id) { return c_.EventLog().ClearEntries(id); }
bool ControllerWindowHost::SendTestMail(uint32_t id, int event, TestMailDone done) {
  const CUPSConfig* entry = c_.Config().FindUps(id);
  // An unknown id stops at this first test, so `done` is never called for it.
  return entry != nullptr &&
         c_.MailSender().SendTestMail(*entry, event, [done](const MailOutcome& outcome) {
           // Any result but MAIL_DONE reaches the dialog as not sent, with the outcome's text as
           // the cause.
           done(outcome.result == MAIL_DONE, MailOutcomeText(outcome));
         });
}

}  // namespace trvx
