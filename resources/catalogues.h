#pragma once

#include <string_view>

// The compiled-in Polish catalogues (generated from resources/<program>/*.pl).
namespace trvx::res {
std::string_view TrvxSPolish();
std::string_view TrvxCPolish();
std::string_view ServerPolish();
std::string_view ClientPolish();
}  // namespace trvx::res
