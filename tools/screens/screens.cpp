/*
 * Collects the screens in two stages: areas register during static initialisation, and
 * CollectScreens later calls them to fill a list of factories, building no widget yet.
 */
#include "tools/screens/screens.h"

#include <algorithm>
#include <map>

namespace trvx::screens {

namespace {
// A function-local static exists from its first use, so registration works whichever source file
// is initialised first.
std::map<std::string, AreaFunction>& Areas() {
  static std::map<std::string, AreaFunction> areas;
  return areas;
}
}  // namespace

void ScreenList::AddWidget(std::string name, Program program,
                           std::function<std::unique_ptr<QWidget>(Fixture&)> make, QSize size) {
  Screen s;
  s.name = std::move(name);
  s.program = program;
  s.widget = std::move(make);
  s.size = size;
  screens_.push_back(std::move(s));
}

void ScreenList::AddPicture(std::string name, Program program,
                            std::function<QPixmap(Fixture&)> make) {
  Screen s;
  s.name = std::move(name);
  s.program = program;
  s.picture = std::move(make);
  screens_.push_back(std::move(s));
}

bool RegisterArea(const char* name, AreaFunction add) {
  // A second area with the same name replaces the first.
  Areas()[name] = add;
  return true;
}

ScreenList CollectScreens() {
  ScreenList list;
  for (const auto& [name, add] : Areas()) add(list);
  return list;
}

}  // namespace trvx::screens
