#pragma once

#include <string>
#include <string_view>

namespace trvx {

// "major.minor.patch.build" of a version such as "3.0.2.17" or "3.0.0" (missing parts are
// 0); empty when the text is not a version of one to four numbers of 16 bits.
std::string ReleaseText(std::string_view version);

}  // namespace trvx
