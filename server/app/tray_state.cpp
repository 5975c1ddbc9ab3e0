/*
 * Picks the tray picture and tip for a state code in a single switch that keeps no state;
 * simulation changes the pair only for states 0, 1, 2, 5 and 8.
 */
#include "server/app/tray_state.h"

namespace trvx {

TrayLook TrayLookFor(uint8_t state, bool simulation) {
  switch (state) {
    case 0:
      return simulation ? TrayLook{138, 57379} : TrayLook{130, 57351};
    case 1:
      return simulation ? TrayLook{139, 57380} : TrayLook{131, 57352};
    case 2:
      return simulation ? TrayLook{140, 57381} : TrayLook{132, 57353};
    case 3:
      return {133, 57354};
    case 4:
      return {134, 57355};
    case 5:
      return simulation ? TrayLook{141, 57382} : TrayLook{136, 57358};
    case 7:
      return {135, 57356};
    case 8:
      return simulation ? TrayLook{141, 57383} : TrayLook{136, 57357};
    // Code 6 has no case, so it ends here too.
    default:
      return {137, 57359};
  }
}

}  // namespace trvx
