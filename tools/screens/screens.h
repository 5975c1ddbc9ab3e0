#pragma once

// The screens tool renders every window, dialog and tray picture of both programs to PNG.
// Each area of the code registers its screens in its own file under areas/, so areas are
// added without touching each other:
//
//   #include "tools/screens/screens.h"
//   TRVX_SCREENS_AREA(my_area) {
//     screens.AddWidget("client_my_dialog", Program::kClient, [](Fixture& f) {
//       return std::make_unique<CMyDlg>(f.ups[0].get());
//     });
//   }
//
// The widget is built after the program's string table (in the language being rendered)
// is loaded and with a fresh fixture; it is shown on the offscreen platform, grabbed and
// destroyed before the fixture.

#include <QPixmap>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trvx::screens {

struct Fixture;

// Whose string table the screen uses.
enum class Program { kServer, kClient };

struct Screen {
  std::string name;  // file name without ".png": "<program>_<window>"
  Program program = Program::kClient;
  std::function<std::unique_ptr<QWidget>(Fixture&)> widget;  // a window or dialog
  std::function<QPixmap(Fixture&)> picture;                  // or a tray picture
  // Width x height to render at; empty: the widget's own size hint.
  QSize size;
};

class ScreenList {
 public:
  void AddWidget(std::string name, Program program,
                 std::function<std::unique_ptr<QWidget>(Fixture&)> make, QSize size = {});
  void AddPicture(std::string name, Program program, std::function<QPixmap(Fixture&)> make);
  const std::vector<Screen>& All() const { return screens_; }

 private:
  std::vector<Screen> screens_;
};

using AreaFunction = void (*)(ScreenList& screens);
// Called by TRVX_SCREENS_AREA at start-up; areas run in the order of their names.
bool RegisterArea(const char* name, AreaFunction add);
// Every screen of every area.
ScreenList CollectScreens();

}  // namespace trvx::screens

#define TRVX_SCREENS_AREA(area)                                             \
  static void TrvxScreensArea_##area(::trvx::screens::ScreenList& screens); \
  [[maybe_unused]] static const bool kTrvxScreensArea_##area =              \
      ::trvx::screens::RegisterArea(#area, &TrvxScreensArea_##area);        \
  static void TrvxScreensArea_##area([[maybe_unused]] ::trvx::screens::ScreenList& screens)
