#include "server/app/server_view.h"

#include <cstdio>

#include "common/codepage.h"
#include "platform/journal.h"

namespace trvx {

void HeadlessServerView::ShowMessage(const std::string& text, const std::string& caption,
                                     MessageIcon) {
  platform::JournalLine(Cp1250ToUtf8(caption) + ": " + Cp1250ToUtf8(text));
}

bool HeadlessServerView::AddTray(int, const std::string& tip) {
  lastTip_.clear();
  return ModifyTray(0, tip);
}

bool HeadlessServerView::ModifyTray(int, const std::string& tip) {
  // The tip is the state in words; a terminal or the journal gets each change once.
  if (tip != lastTip_) {
    lastTip_ = tip;
    platform::JournalLine(Cp1250ToUtf8(tip));
  }
  return true;
}

}  // namespace trvx
