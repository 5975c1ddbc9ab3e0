#pragma once

#include <string>

namespace trvx {

// The text a warning shows: "%t" becomes `countdown`, "%%" a single '%', and a '%' before
// any other character (or at the end) is dropped.
std::string ExpandWarningText(const std::string& text, const std::string& countdown);

}  // namespace trvx
