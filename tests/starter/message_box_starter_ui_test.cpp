/*
 * Checks the starter's message boxes inside a real Qt application, without a person at the screen.
 * Each check first queues an answer with a zero-delay timer and then makes the call that opens the
 * box. The timer runs in the box's own event loop, copies the visible title, text, icon and button
 * count into a shared record, and clicks a button so that the call can return. Queuing the answer
 * after that call would be too late.
 */
#include "starter/core/ui/message_box_starter_ui.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "common/codepage.h"

namespace trvx::starter {
namespace {

struct Seen {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int buttons = 0;
};

// Once the modal box is up, notes what it shows and presses `button`.
void AnswerNextBox(Seen& seen, QMessageBox::StandardButton button) {
  // `seen` is captured by reference and must outlive the timer. If the active modal widget isn't a
  // message box yet, the function queues itself again.
  QTimer::singleShot(0, [&seen, button] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      AnswerNextBox(seen, button);
      return;
    }
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    seen.buttons = box->buttons().size();
    box->button(button)->click();
  });
}

class MessageBoxStarterUiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static because QApplication keeps a reference to argc and uses argv for its whole lifetime.
    static int argc = 1;
    static char name[] = "starter_ui_test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
  }
  MessageBoxStarterUi ui;
  Seen seen;
};

TEST_F(MessageBoxStarterUiTest, QuestionIsYesOnlyForYes) {
  const std::string question = Utf8ToCp1250("Czy chcesz uruchomić Tarvex Klient 3.0?");
  AnswerNextBox(seen, QMessageBox::Yes);
  EXPECT_TRUE(ui.AskYesNo("Tarvex 3.0", question, " [t/n] "));
  EXPECT_EQ(seen.title, "Tarvex 3.0");
  EXPECT_EQ(seen.text, QString::fromUtf8("Czy chcesz uruchomić Tarvex Klient 3.0?"));
  EXPECT_EQ(seen.icon, QMessageBox::Question);
  EXPECT_EQ(seen.buttons, 2);

  AnswerNextBox(seen, QMessageBox::No);
  EXPECT_FALSE(ui.AskYesNo("Tarvex 3.0", question, " [t/n] "));
}

TEST_F(MessageBoxStarterUiTest, ErrorIsOneCriticalBox) {
  AnswerNextBox(seen, QMessageBox::Ok);
  ui.ShowError("Tarvex 3.0", Utf8ToCp1250("Błąd\nkod błędu: 1206."));
  EXPECT_EQ(seen.title, "Tarvex 3.0");
  EXPECT_EQ(seen.text, QString::fromUtf8("Błąd\nkod błędu: 1206."));
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
}

}  // namespace
}  // namespace trvx::starter
