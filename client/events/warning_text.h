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

// The event a warning of the entry speaks of: the running one, or, once that has done all
// its actions, the one whose warning was shown last (-1: none).
int WarnedEvent(const CUPSConfig& entry);

// The warning of the entry's WarnedEvent at this moment: its text with "%t" as the
// seconds left to the shutdown, or "-" when the event has no shutdown action.
std::string WarningMessage(const CUPSConfig& entry, const platform::Clock& clock);

// What a warning window shows, never nothing: WarningMessage; where the person left the
// event's text empty, `fallback` (another process's rendering of it); where that is empty
// too, the warned event's name in the language in effect.
std::string WarningBody(const CUPSConfig& entry, const platform::Clock& clock,
                        const std::string& fallback = {});

// Title of an entry's warning window: " " + "%s [%s]" of location and address without
// leading blanks + " ".
std::string WarningTitle(const CUPSConfig& entry);

}  // namespace trvx
