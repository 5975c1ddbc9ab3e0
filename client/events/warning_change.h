#pragma once

#include <cstdint>

namespace trvx {

// What became of an entry's warning window: whoever follows the warnings besides the window
// (the attached sessions) is told, rather than looking at every entry.
enum class WarningChange : uint8_t {
  kOpened,   // the window was created
  kChanged,  // shown again, or the event it warns of moved on under it
  kClosed,
};

}  // namespace trvx
