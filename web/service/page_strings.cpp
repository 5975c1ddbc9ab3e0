#include "web/service/page_strings.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "common/codepage.h"
#include "platform/file_util.h"
#include "resources/catalogues.h"
#include "web/service/json_writer.h"
#include "web/service/strings_route.h"

namespace trvx::web {

namespace {

// The ids the pages use, as ranges: the window texts they share and their own.
constexpr std::array<std::pair<uint32_t, uint32_t>, 7> kServed = {{
    {16101, 16101},  // "&Language:"
    {57372, 57410},  // readout names, units, UPS and battery codes, diagnostic
    {57443, 57456},  // "unavailable", the monitor states, the program's name
    {57475, 57492},  // the events log's templates
    {57495, 57496},  // the languages' names
    {57642, 57642},  // "This computer is not protected until the service runs again."
    {57800, 57899},  // the pages' own texts
}};
constexpr uint32_t kPolishName = 57495;
constexpr uint32_t kEnglishName = 57496;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// The quality of one Accept-Language element ("pl;q=0.8"): 1 without a q, 0 when it does not
// parse, so a malformed element never wins.
double Quality(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    const std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    const std::string value(p.substr(2, 8));
    char* end = nullptr;
    const double q = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end != '\0' || q < 0 || q > 1) return 0;
    return q;
  }
  return 1;
}

}  // namespace

PageStrings::PageStrings(StringTable polish, StringTable english, bool haveEnglish)
    : polish_(std::move(polish)), english_(std::move(english)), haveEnglish_(haveEnglish) {}

const PageStrings& PageStrings::Installed() {
  static const PageStrings strings = [] {
    StringTable polish;
    polish.LoadCatalogue(res::TrvxCPolish());
    StringTable english;
    const bool have = english.LoadModuleFile(platform::ExecutableDir() + "/TrvxC__.en");
    return PageStrings(std::move(polish), std::move(english), have);
  }();
  return strings;
}

std::string_view PageStrings::Choose(std::string_view choice,
                                     std::string_view acceptLanguage) const {
  if (SameLetters(choice, "pl")) return "pl";
  if (SameLetters(choice, "en") && haveEnglish_) return "en";
  std::string_view best = haveEnglish_ ? "en" : "pl";
  double bestQ = 0;
  // A browser sends a handful of elements; a long header is not read to its end.
  for (int n = 0; n < 32 && !acceptLanguage.empty(); ++n) {
    const size_t comma = acceptLanguage.find(',');
    const std::string_view element = Trim(acceptLanguage.substr(0, comma));
    acceptLanguage =
        comma == std::string_view::npos ? std::string_view() : acceptLanguage.substr(comma + 1);
    const size_t semi = element.find(';');
    const std::string_view tag = Trim(element.substr(0, semi));
    const std::string_view primary = tag.substr(0, tag.find('-'));
    const double q = semi == std::string_view::npos ? 1 : Quality(element.substr(semi + 1));
    std::string_view lang;
    if (SameLetters(primary, "pl")) lang = "pl";
    if (SameLetters(primary, "en") && haveEnglish_) lang = "en";
    if (!lang.empty() && q > bestQ) {
      best = lang;
      bestQ = q;
    }
  }
  return best;
}

std::string PageStrings::Json(std::string_view lang) const {
  const StringTable& table = lang == "en" && haveEnglish_ ? english_ : polish_;
  JsonWriter w;
  w.BeginObject();
  w.Key("lang");
  w.String(&table == &english_ ? "en" : "pl");
  w.Key("languages");
  w.BeginArray();
  // Each language is named in its own words, so a reader of the other finds it.
  w.BeginObject();
  w.Key("code");
  w.String("pl");
  w.Key("name");
  w.String(Cp1250ToUtf8(polish_.Get(kPolishName)));
  w.EndObject();
  if (haveEnglish_) {
    w.BeginObject();
    w.Key("code");
    w.String("en");
    w.Key("name");
    w.String(Cp1250ToUtf8(english_.Get(kEnglishName)));
    w.EndObject();
  }
  w.EndArray();
  w.Key("texts");
  w.BeginObject();
  for (const auto& [first, last] : kServed) {
    for (uint32_t id = first; id <= last; ++id) {
      if (!table.Has(id)) continue;
      w.Key(std::to_string(id));
      w.String(Cp1250ToUtf8(table.Get(id)));
    }
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

Response StringsRoute(const Services&, const Request& request) {
  const PageStrings& strings = PageStrings::Installed();
  const std::string_view lang =
      strings.Choose(request.Query("lang").value_or(std::string_view()), request.acceptLanguage);
  Response r;
  r.body = strings.Json(lang);
  // The same address answers in another language for another browser.
  r.headers.emplace_back("Vary", "Accept-Language");
  r.headers.emplace_back("Content-Language", std::string(lang));
  return r;
}

}  // namespace trvx::web
