#pragma once

#include <string>
#include <string_view>

#include "common/string_table.h"

namespace trvx::web {

// The dashboard's texts: the client's own string tables (state, readout and event texts under
// the windows' ids, and the pages' own ids), in the two languages the client has.
class PageStrings {
 public:
  // The Polish table compiled into the client and the English language module beside this
  // program ("<program folder>/TrvxC__.en"), as the client loads them.
  static const PageStrings& Installed();
  PageStrings(StringTable polish, StringTable english, bool haveEnglish);

  // "pl" or "en": `choice` when it names one of them, else the best of `acceptLanguage`
  // (quality values honoured, order breaking ties), else English.
  std::string_view Choose(std::string_view choice, std::string_view acceptLanguage) const;

  // {"lang":"pl","languages":[{"code":"pl","name":"Polski"},...],"texts":{"57446":"Normal",..}}
  // with only the ids the pages use, in UTF-8.
  std::string Json(std::string_view lang) const;

 private:
  StringTable polish_;
  StringTable english_;
  bool haveEnglish_;
};

}  // namespace trvx::web
