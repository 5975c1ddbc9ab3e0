// The events log viewer and the clear dialog on the offscreen platform, over a real log.
#include "client/events/ui/event_log_dlg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <functional>

#include "client/events/event_log.h"
#include "tests/client/model/model_test_util.h"

namespace trvx::ui {
namespace {

void EnsureApp() {
  static int argc = 1;
  static char name[] = "event_log_dlg_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) {
    auto* app = new QApplication(argc, argv);
    app->setQuitOnLastWindowClosed(false);
  }
}

template <typename T>
T* Child(QWidget* w, const char* name) {
  T* c = w->findChild<T*>(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// Answers the next message box with `button` and records its text.
void AnswerBox(QMessageBox::StandardButton button, QString* text) {
  QTimer::singleShot(0, [button, text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      AnswerBox(button, text);
      return;
    }
    *text = box->text();
    box->button(button)->click();
  });
}

// Answers the next message boxes in turn with `buttons`, recording their texts.
// A box that is still open after its answer is not answered twice.
void AnswerBoxes(std::vector<QMessageBox::StandardButton> buttons, QStringList* texts,
                 QPointer<QMessageBox> last = nullptr) {
  QTimer::singleShot(0, [buttons, texts, last] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || (last && box == last.data())) {
      AnswerBoxes(buttons, texts, last);
      return;
    }
    *texts << box->text();
    box->button(buttons.front())->click();
    if (buttons.size() > 1) {
      AnswerBoxes({buttons.begin() + 1, buttons.end()}, texts, QPointer<QMessageBox>(box));
    }
  });
}

class EventLogDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    test::LoadEnglishTexts();
    for (uint32_t id : {1u, 2u}) {
      auto e = std::make_unique<CUPSConfig>();
      e->dwId = id;
      e->sAddress = "10.0.0." + std::to_string(id);
      e->sLocation = id == 1 ? "Rack" : "";
      entries.push_back(std::move(e));
    }
    log.SetNotice([this](const std::string& text) { notices.push_back(text); });
    // Oldest first: UPS 1 mains failure, UPS 2 communication loss, UPS 1 mains present.
    log.WriteEvent(*entries[0], 1, 1);
    log.WriteEvent(*entries[1], 8, 4);
    log.WriteEvent(*entries[0], 0, 0);
  }

  static QStringList Rows(CEventLogList* list) {
    QStringList rows;
    for (int i = 0; i < list->Count(); ++i) rows << list->Text(i).section(" - ", 1);
    return rows;
  }

  test::ModelTempDir dir;
  CEventLog log{dir.Path()};
  UpsList entries;
  std::vector<std::string> notices;
};

TEST_F(EventLogDlgTest, ViewerShowsTheShownUpsOrAllNewestFirstInTheirColours) {
  CEventLogDlg dlg(entries, 0, log);
  auto* range = Child<QComboBox>(&dlg, "rangeComboBox");
  CEventLogList* list = dlg.List();
  ASSERT_EQ(range->count(), 3);
  EXPECT_EQ(range->itemText(0), "All UPS devices");
  EXPECT_EQ(range->itemText(2), "[10.0.0.2]");
  EXPECT_EQ(range->currentIndex(), 1);
  EXPECT_EQ(Rows(list),
            (QStringList{"Rack [10.0.0.1]: Mains present", "Rack [10.0.0.1]: Mains failure"}));

  range->setCurrentIndex(0);
  EXPECT_EQ(Rows(list),
            (QStringList{"Rack [10.0.0.1]: Mains present", "[10.0.0.2]: Communication loss",
                         "Rack [10.0.0.1]: Mains failure"}));
  EXPECT_EQ(list->LineColor(0), QColor(0, 200, 0));
  EXPECT_EQ(list->LineColor(1), QColor(0, 0, 200));
  EXPECT_EQ(list->LineColor(2), QColor(200, 200, 0));

  // A line written meanwhile appears on "Refresh"; a corrupt one is reported once.
  log.WriteEvent(*entries[1], 2, 2);
  test::WriteAll(log.LogPath(), test::ReadAll(log.LogPath()) + "\r\nbroken");
  Child<QPushButton>(&dlg, "refreshPushButton")->click();
  EXPECT_EQ(list->Count(), 4);
  EXPECT_EQ(Rows(list).front(), "[10.0.0.2]: Battery discharged");
  EXPECT_EQ(notices.size(), 1u);

  // Painting measures the rows in view: the list scrolls sideways as far as the widest.
  dlg.show();
  list->resize(120, 200);
  list->grab();
  EXPECT_GT(list->HorizontalExtent(), 120);
  EXPECT_EQ(list->horizontalScrollBar()->maximum(),
            list->HorizontalExtent() - list->viewport()->width());
}

TEST_F(EventLogDlgTest, LinesKeepALightBackgroundOfTheirOwnOnADarkTheme) {
  CEventLogDlg dlg(entries, -1, log);
  QPalette dark = dlg.palette();
  dark.setColor(QPalette::Base, QColor(30, 30, 32));
  dark.setColor(QPalette::Text, QColor(230, 230, 230));
  dlg.setPalette(dark);
  CEventLogList* list = dlg.List();
  dlg.show();
  const QImage img = list->viewport()->grab().toImage();
  EXPECT_GT(img.pixelColor(img.width() - 3, img.height() - 3).lightness(), 200);
  // Lines in states without a colour of their own are black, not the theme's light grey.
  EXPECT_EQ(list->palette().color(QPalette::Text), QColor(0, 0, 0));
}

TEST_F(EventLogDlgTest, ALargeLogShowsItsNewestRowsFirstAndTheRestFromTheEventLoop) {
  std::string text = "\r\nbroken line of the oldest kind";
  for (int i = 0; i < 4500; ++i) {
    text += "\r\n00000002" + std::string(i % 2 ? "104" : "000") +
            "16.12.2026 10:" + std::to_string(10 + i % 50) + " - [10.0.0.2]:  line " +
            std::to_string(i);
  }
  test::WriteAll(log.LogPath(), text);
  CEventLogList list;
  list.Load(log, 2);
  EXPECT_FALSE(list.Loaded());
  EXPECT_GT(list.Count(), 0);
  EXPECT_LT(list.Count(), 4500);
  EXPECT_TRUE(list.Text(0).endsWith("Communication loss"));  // line 4499, the newest
  EXPECT_TRUE(notices.empty());                              // the broken line is not reached yet

  // A new load drops the slices still pending for the old one.
  list.Load(log, 1);
  EXPECT_EQ(list.Count(), 0);
  list.Load(log, 2);
  for (int i = 0; i < 1000 && !list.Loaded(); ++i) QCoreApplication::processEvents();
  ASSERT_TRUE(list.Loaded());
  EXPECT_EQ(list.Count(), 4500);
  EXPECT_TRUE(list.Text(4499).endsWith("Mains present"));
  EXPECT_EQ(list.Code(4499), 0);
  EXPECT_EQ(list.Code(4498), 1);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(list.verticalScrollBar()->maximum(), 4500 - list.verticalScrollBar()->pageStep());
}

TEST_F(EventLogDlgTest, ClearAsksFirstAndDropsOnlyTheChosenRange) {
  CEventLogDlg viewer(entries, -1, log);
  ASSERT_EQ(viewer.List()->Count(), 3);

  CClearLogDlg dlg(entries, 0, log);
  dlg.show();
  QString question;
  AnswerBox(QMessageBox::No, &question);
  Child<QPushButton>(&dlg, "clearPushButton")->click();
  EXPECT_EQ(question, "Are you sure to clear this range?");
  EXPECT_TRUE(dlg.isVisible());  // No keeps the dialog with the same range
  EXPECT_EQ(Child<QComboBox>(&dlg, "rangeComboBox")->currentIndex(), 1);

  AnswerBox(QMessageBox::Yes, &question);
  Child<QPushButton>(&dlg, "clearPushButton")->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  viewer.Refresh();
  EXPECT_EQ(Rows(viewer.List()), (QStringList{"[10.0.0.2]: Communication loss"}));

  // A failed clearing is reported and the dialog closes anyway.
  if (::geteuid() == 0) return;  // root writes a read-only file all the same
  ASSERT_EQ(::chmod(log.LogPath().c_str(), 0400), 0);
  CClearLogDlg blocked(entries, -1, log);
  blocked.show();
  QStringList texts;
  AnswerBoxes({QMessageBox::Yes, QMessageBox::Ok}, &texts);
  Child<QPushButton>(&blocked, "clearPushButton")->click();
  ::chmod(log.LogPath().c_str(), 0600);
  EXPECT_EQ(texts,
            (QStringList{"Are you sure to clear this range?", "Events log clearing error."}));
  EXPECT_EQ(blocked.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace trvx::ui
