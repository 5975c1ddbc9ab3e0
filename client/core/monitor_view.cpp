#include "client/core/monitor_view.h"

#include <cstdio>

#include "client/events/event_log.h"
#include "client/events/warning_text.h"
#include "client/model/ups_config.h"
#include "common/codepage.h"
#include "common/string_table.h"
#include "platform/journal.h"

namespace trvx {

namespace {

void ErrorLine(const std::string& cp1250) {
  platform::JournalLine(Cp1250ToUtf8(LoadStr(57344) + ": " + cp1250));
}

// A warning without a screen: every showing is one line on standard error. It lives until
// the executor or the entry closes it, like the window would.
class HeadlessWarning final : public WarnWindow {
 public:
  HeadlessWarning(CUPSConfig& entry, const platform::Clock& clock) : entry_(entry), clock_(clock) {}

  void ShowWarning() override { ErrorLine(UpsName(entry_) + ": " + WarningBody(entry_, clock_)); }
  void DestroyWindow() override {
    if (entry_.pWarnWnd == this) entry_.pWarnWnd = nullptr;
    delete this;
  }

 private:
  CUPSConfig& entry_;
  const platform::Clock& clock_;
};

}  // namespace

void MonitorView::Notice(const std::string& text) {
  ErrorLine(text);
  MessageBox(text, Icon::kStop);
}

void HeadlessView::MessageBox(const std::string& text, Icon /*icon*/) { ErrorLine(text); }

WarnWindow* HeadlessView::CreateWarning(CUPSConfig& entry, const platform::Clock& clock) {
  auto* warning = new HeadlessWarning(entry, clock);
  warning->ShowWarning();
  return warning;
}

}  // namespace trvx
