#include "server/app/server_view.h"

#include <cstdio>

#include "common/codepage.h"

namespace trvx {

void HeadlessServerView::ShowMessage(const std::string& text, const std::string& caption,
                                     MessageIcon) {
  std::fprintf(stderr, "%s: %s\n", Cp1250ToUtf8(caption).c_str(), Cp1250ToUtf8(text).c_str());
  std::fflush(stderr);
}

bool HeadlessServerView::AddTray(int, const std::string& tip) {
  lastTip_.clear();
  return ModifyTray(0, tip);
}

bool HeadlessServerView::ModifyTray(int, const std::string& tip) {
  // The tip is the state in words; a terminal or the journal gets each change once.
  if (tip != lastTip_) {
    lastTip_ = tip;
    std::fprintf(stderr, "%s\n", Cp1250ToUtf8(tip).c_str());
    std::fflush(stderr);
  }
  return true;
}

}  // namespace trvx
