#pragma once

#include <string>

namespace trvx {

namespace platform {
class Clock;
}
class CUPSConfig;

// The text a warning shows: "%t" becomes `countdown`, "%%" a single '%', and a '%' before
// any other character (or at the end) is dropped.
std::string ExpandWarningText(const std::string& text, const std::string& countdown);

// The warning of the entry's running event at this moment: its text with "%t" as the
// seconds left to the shutdown, or "-" when the event has no shutdown action.
std::string WarningMessage(const CUPSConfig& entry, const platform::Clock& clock);

// Title of an entry's warning window: " " + "%s [%s]" of location and address without
// leading blanks + " ".
std::string WarningTitle(const CUPSConfig& entry);

}  // namespace trvx
