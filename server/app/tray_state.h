#pragma once

#include <cstddef>
#include <cstdint>

namespace trvx {

// Icon and tip of the tray for each state code. Icon 128 is the program's own icon; 130 to
// 141 are the tray pictures.
//
//   state  icon  tip     simulation: icon  tip
//   0      130   57351               138   57379
//   1      131   57352               139   57380
//   2      132   57353               140   57381
//   3      133   57354               133   57354
//   4      134   57355               134   57355
//   5      136   57358               141   57382
//   7      135   57356               135   57356
//   8      136   57357               141   57383
//   other  137   57359               137   57359
struct TrayLook {
  int icon;
  uint32_t tipId;
};

inline constexpr int kAppIcon = 128;
inline constexpr int kFirstTrayIcon = 130;
inline constexpr int kLastTrayIcon = 141;
// The notification area keeps at most this many characters of a tip.
inline constexpr size_t kMaxTipLength = 63;

TrayLook TrayLookFor(uint8_t state, bool simulation);

}  // namespace trvx
