#include "client/core/service_view.h"

#include <cstdio>

#include "client/core/monitor_controller.h"
#include "client/core/session_server.h"
#include "client/events/event_log.h"
#include "client/events/warning_text.h"
#include "client/model/ups_config.h"
#include "common/codepage.h"
#include "common/string_table.h"
#include "platform/journal.h"
#include "platform/terminal_message.h"

namespace trvx {

namespace {

// The caption of the warning window.
constexpr uint32_t kWarningCaption = 154;

class ServiceWarning final : public WarnWindow {
 public:
  ServiceWarning(CUPSConfig& entry, const platform::Clock& clock,
                 platform::TerminalMessenger* terminals, const std::function<bool(uid_t)>& attached)
      : entry_(entry), clock_(clock), terminals_(terminals), attached_(attached) {}

  void ShowWarning() override {
    // The location and the address are a server's texts, the warning a person's: one line.
    platform::JournalLine(
        Cp1250ToUtf8(LoadStr(57344) + ": " + UpsName(entry_) + ": " + WarningBody(entry_, clock_)));
    // Whoever sits at a terminal must learn that the computer is about to go down, unless a
    // window of theirs shows it already; a watch-only tool never counts.
    if (terminals_ == nullptr) return;
    terminals_->SendExcept(ServiceView::TerminalText(entry_, clock_), attached_);
  }
  void DestroyWindow() override {
    if (entry_.pWarnWnd == this) entry_.pWarnWnd = nullptr;
    delete this;
  }

 private:
  CUPSConfig& entry_;
  const platform::Clock& clock_;
  platform::TerminalMessenger* terminals_;
  const std::function<bool(uid_t)>& attached_;
};

}  // namespace

std::string ServiceView::TerminalText(const CUPSConfig& entry, const platform::Clock& clock) {
  return "\n" +
         Cp1250ToUtf8(LoadStr(kWarningCaption) + "\n" + UpsName(entry) + ": " +
                      WarningBody(entry, clock)) +
         "\n\n";
}

void ServiceView::Notice(const std::string& text) {
  HeadlessView::Notice(text);
  if (terminals_ == nullptr) return;
  terminals_->SendExcept("\n" + Cp1250ToUtf8(LoadStr(57344) + ": " + text) + "\n\n", attached_);
}

WarnWindow* ServiceView::CreateWarning(CUPSConfig& entry, const platform::Clock& clock) {
  auto* warning = new ServiceWarning(entry, clock, terminals_, attached_);
  warning->ShowWarning();
  return warning;
}

std::shared_ptr<void> ServiceView::Watch(CMonitorController& controller) {
  SetWindowsAttached([&controller](uid_t uid) {
    // Fetched at each call because it can be null; then no user counts as attached.
    const SessionServer* sessions = controller.Sessions();
    return sessions != nullptr && sessions->WindowShowsWarnings(uid);
  });
  // A shared_ptr given a deleter runs it even for a null pointer, so releasing the last copy
  // clears the predicate. Release it while the controller and this view still exist, as the
  // lambdas refer to them.
  return std::shared_ptr<void>(static_cast<void*>(nullptr),
                               [this](void*) { SetWindowsAttached({}); });
}

}  // namespace trvx
