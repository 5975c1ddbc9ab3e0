// The display widgets on the offscreen platform: what they show and that they repaint only
// what changed.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <map>
#include <memory>

#include "client/display/ui/about_dlg.h"
#include "client/display/ui/color_label.h"
#include "client/display/ui/color_list_box.h"
#include "client/display/ui/language_dlg.h"
#include "client/display/ui/manual.h"
#include "client/display/ui/measurement_panel.h"
#include "client/display/ui/panels_dlg.h"
#include "client/display/ui/readouts_dlg.h"
#include "client/display/ui/readouts_view.h"
#include "client/display/ui/ups_list_ctrl.h"
#include "client/model/ups_config.h"
#include "tests/client/display/display_test_util.h"

namespace trvx::ui {
namespace {

// Builds the real Qt widgets, feeds them entries and reads back texts, colours, signals or grabbed
// pixels. EnsureApp makes the one QApplication the tests share; it is created on the first call
// and left alive afterwards. Qt delays layout and painting, so tests that look at pixels or count
// paints call Settle first, and PaintCounter then tells which widgets were drawn again. PanelTest
// adds a window with three measurement panels on one common PanelScales. Dialogs that block are
// answered from timers started beforehand.
void EnsureApp() {
  // QApplication keeps a reference to argc and uses argv for as long as it lives, so these must be
  // static and not locals of this call.
  static int argc = 1;
  static char name[] = "client_display_ui_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) {
    auto* app = new QApplication(argc, argv);
    // Tests open and close their windows in turn; without this, closing the last visible one would
    // ask the application to quit while later tests still need its event loop.
    app->setQuitOnLastWindowClosed(false);
  }
}

class DisplayUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    test::LoadClientEnglish();
  }
};

// Counts the paints of the widgets it watches.
class PaintCounter : public QObject {
 public:
  // The filter sees the events of this one widget and not those of its children, so each label of
  // a view has to be watched separately.
  void Watch(QWidget* w) { w->installEventFilter(this); }
  int Count(QObject* w) const { return counts_.value(w, 0); }
  int Total() const {
    int n = 0;
    for (int c : counts_) n += c;
    return n;
  }
  void Reset() { counts_.clear(); }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint) counts_[o]++;
    // Returning false passes the event on, so a watched widget still paints itself as usual.
    return false;
  }

 private:
  QHash<QObject*, int> counts_;
};

void Settle() {
  // Handling one event may post others, for example a layout change that leads to a paint, so a
  // single pass could stop halfway.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// The caller gets ownership, in the form in which a UpsList stores its entries. Fields not named
// here keep the defaults of CUPSConfig.
std::unique_ptr<CUPSConfig> Entry(const char* location, const char* address, uint8_t state) {
  auto e = std::make_unique<CUPSConfig>();
  e->sLocation = location;
  e->sAddress = address;
  e->nLastStatus = state;
  return e;
}

// --- CColorLabel ----------------------------------------------------------------------------

TEST_F(DisplayUiTest, LabelColourAcrossAPaletteChange) {
  QWidget parent;
  auto* given = new CColorLabel(&parent);
  auto* system = new CColorLabel(&parent);
  // This label gets a colour of its own before the palette changes; the other one has to follow
  // its parent. Comparing the two shows that the change reaches both backgrounds but leaves a
  // chosen text colour alone.
  given->SetTextColor(Rgb{0, 0, 155});
  QPalette pal = parent.palette();
  pal.setColor(QPalette::WindowText, QColor(10, 120, 30));
  pal.setColor(QPalette::Window, QColor(200, 190, 180));
  parent.setPalette(pal);
  EXPECT_EQ(given->TextColor(), QColor(0, 0, 155));
  EXPECT_EQ(system->TextColor(), QColor(10, 120, 30));
  EXPECT_EQ(given->BackgroundColor(), QColor(200, 190, 180));
  EXPECT_EQ(system->BackgroundColor(), QColor(200, 190, 180));
}

TEST_F(DisplayUiTest, LabelBoldUnderlineAndFace) {
  CColorLabel label;
  QFont start = label.font();
  label.SetBold(true);
  label.SetUnderline(true);
  EXPECT_EQ(label.font().weight(), QFont::Bold);
  EXPECT_TRUE(label.font().underline());
  EXPECT_EQ(label.font().family(), start.family());
  EXPECT_EQ(label.font().pointSizeF(), start.pointSizeF());

  const QFont before = label.font();
  // An empty face name is refused with false, and the font must be exactly as before, size
  // included.
  EXPECT_FALSE(label.SetFontFace(QString(), 28));
  EXPECT_EQ(label.font(), before);
  ASSERT_TRUE(label.SetFontFace(QStringLiteral("Arial"), 28));
  // QFont reports the family that was asked for, so this holds even where Arial is not installed
  // and another face is drawn.
  EXPECT_EQ(label.font().family(), QStringLiteral("Arial"));
  EXPECT_EQ(label.font().weight(), QFont::Bold);  // the flags carry over to the new face
  EXPECT_TRUE(label.font().underline());
  // A font sized in points reports a pixel size of -1, so this also shows that the new face was
  // set in pixels.
  EXPECT_GT(label.font().pixelSize(), 20);
}

// --- Readouts and status ----------------------------------------------------------------------

TEST_F(DisplayUiTest, ReadoutsShowTheEntryAndRepaintOnlyWhatChanged) {
  const ReadoutCatalogue catalogue;
  ReadoutsView view(catalogue);
  CUPSConfig e;
  // Four different cases in one view: a plain text, a measured value in tenths, an off position,
  // and the working time, which reads "not apply" because the countdown is left at its default.
  e.aReadout = {1, 4, kReadoutOff, 3};
  e.sManufacturer = "TARVEX";
  e.readings.wInputVoltage = 2301;
  view.resize(300, 120);
  view.show();
  view.RefreshReadoutNames(&e);
  Settle();
  EXPECT_EQ(view.NameLabel(0)->text(), "Manufacturer");
  EXPECT_EQ(view.SeparatorLabel(0)->text(), ":");
  EXPECT_EQ(view.ValueLabel(1)->text(), "230.1 [V]");
  EXPECT_EQ(view.ValueLabel(3)->text(), "not apply");
  EXPECT_EQ(view.ValueLabel(1)->TextColor(), QColor(0, 0, 155));

  // Watching starts after the first Settle, so the paints from showing the window are not counted.
  PaintCounter paints;
  for (int p = 0; p < kReadoutPositions; ++p) {
    paints.Watch(view.NameLabel(p));
    paints.Watch(view.SeparatorLabel(p));
    paints.Watch(view.ValueLabel(p));
  }
  // Refreshing with the same entry must end without a single paint: setting a text again, or
  // recolouring it to the same value, would make the readouts flicker at every poll.
  view.RefreshReadoutNames(&e);
  view.RefreshReadoutValues(&e);
  Settle();
  EXPECT_EQ(paints.Total(), 0);

  e.readings.wInputVoltage = 2298;
  view.RefreshReadoutValues(&e);
  Settle();
  EXPECT_EQ(view.ValueLabel(1)->text(), "229.8 [V]");
  EXPECT_GT(paints.Count(view.ValueLabel(1)), 0);
  // The total equals the count of one label, so no other label was painted. The number itself is
  // left open, since Qt may paint a widget more than once for one change.
  EXPECT_EQ(paints.Total(), paints.Count(view.ValueLabel(1)));

  view.RefreshReadoutNames(nullptr);
  for (int p = 0; p < kReadoutPositions; ++p) {
    EXPECT_EQ(
        view.NameLabel(p)->text() + view.SeparatorLabel(p)->text() + view.ValueLabel(p)->text(),
        QString());
  }
}

TEST_F(DisplayUiTest, AnOffPositionKeepsItsSizeAndTakesClicks) {
  const ReadoutCatalogue catalogue;
  ReadoutsView view(catalogue);
  CUPSConfig e;
  e.aReadout = {1, 0, kReadoutOff, 3};
  view.RefreshReadoutNames(&e);
  view.resize(300, 140);
  view.show();
  Settle();
  int clicked = -1;
  QObject::connect(&view, &ReadoutsView::PositionClicked, [&](int p) { clicked = p; });
  for (CColorLabel* l : {view.NameLabel(2), view.SeparatorLabel(2), view.ValueLabel(2)}) {
    EXPECT_TRUE(l->text().isEmpty());
    // An empty label would normally shrink to nothing. It has to keep a line's height and some
    // width, or there would be no place to click for turning the position on again.
    EXPECT_GE(l->height(), l->fontMetrics().height());
    EXPECT_GT(l->width(), 0);
    // Reset for each label, because otherwise the signal from the first one would also satisfy the
    // checks of the next two.
    clicked = -1;
    QTest::mouseClick(l, Qt::LeftButton, {}, l->rect().center());
    EXPECT_EQ(clicked, 2);
  }
}

TEST_F(DisplayUiTest, StatusBox) {
  CColorLabel label;
  SetupStatusLabel(label);
  EXPECT_EQ(label.font().weight(), QFont::Bold);
  CUPSConfig e;
  e.nLastStatus = 1;
  RefreshStatusBox(label, &e);
  EXPECT_EQ(label.text(), "On battery");
  // The state's colour is the band, the text dark on it.
  EXPECT_EQ(label.Band(), QColor(250, 250, 0));
  EXPECT_EQ(label.TextColor(), QColor(0, 0, 0));
  // The same text leaves the colour alone.
  label.SetTextColor(Rgb{1, 2, 3});
  RefreshStatusBox(label, &e);
  EXPECT_EQ(label.TextColor(), QColor(1, 2, 3));
  e.nLastStatus = 8;
  RefreshStatusBox(label, &e);
  EXPECT_EQ(label.text(), "No communication");
  EXPECT_EQ(label.Band(), QColor(0, 0, 200));
  // The text colour follows the band: black on the bright yellow of state 1, white on the dark
  // blue of state 8.
  EXPECT_EQ(label.TextColor(), QColor(255, 255, 255));
  RefreshStatusBox(label, nullptr);
  EXPECT_EQ(label.text(), QString());
  // Without an entry the band is removed altogether, not set to some neutral colour.
  EXPECT_FALSE(label.Band().has_value());
}

// The contrast of text on its background where a row is drawn: the background is the
// commonest colour of the area, the text the pixel that stands out most from it.
double RenderedContrast(const QImage& img, const QRect& area) {
  // Counts the exact pixel colours in the area, which must lie inside the image and show more
  // background than text, or the two would change roles.
  std::map<QRgb, int> count;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    // The bounds are inclusive, because QRect::right() and bottom() name the last pixel and not
    // the one after it.
    for (int x = area.left(); x <= area.right(); ++x) ++count[img.pixel(x, y)];
  }
  QRgb background = 0;
  int most = -1;
  for (const auto& [rgb, n] : count) {
    if (n > most) {
      most = n;
      background = rgb;
    }
  }
  auto rgb = [](QRgb c) {
    return Rgb{static_cast<uint8_t>(qRed(c)), static_cast<uint8_t>(qGreen(c)),
               static_cast<uint8_t>(qBlue(c))};
  };
  // 1 is the contrast of a colour with itself and so the lowest result: an area of a single
  // colour, such as a blank cell, gives 1.
  double best = 1;
  // Smoothed edges mix text and background and so contrast less than the solid parts of a letter;
  // taking the maximum picks the true text colour.
  for (const auto& [c, n] : count) best = std::max(best, ContrastRatio(rgb(background), rgb(c)));
  return best;
}

TEST_F(DisplayUiTest, EveryStateReadsAtFourAndAHalfToOneWhereverItIsDrawn) {
  // Measured on the pixels as drawn: the events list, the UPS list's state column and the
  // status box, for every state.
  CColorListBox events;
  // High enough for twelve lines, so the ten rows fit without scrolling and row i starts at i
  // times the row height.
  events.resize(500, 12 * (events.fontMetrics().height() + 2));
  std::vector<EventLogRow> rows;
  for (uint8_t code = 0; code <= 9; ++code) rows.push_back({"MMMM Mains failure WWWW", code});
  events.SetRows(rows);
  events.show();

  UpsList ups;
  for (uint8_t state = 0; state <= 9; ++state) ups.push_back(Entry("Room", "10.0.0.1", state));
  CUpsListCtrl list;
  // The control gets a pointer to the list, so ups is declared first and outlives it. Columns are
  // set up before Fill puts rows into them.
  list.SetUpsList(&ups);
  list.SetupColumns();
  list.resize(600, 400);
  list.Fill();
  for (int i = 0; i < 10; ++i) list.SetState(i, static_cast<uint8_t>(i), false);
  list.show();

  CColorLabel status;
  SetupStatusLabel(status);
  status.resize(420, 60);
  status.show();
  Settle();

  // The viewport is grabbed and not the whole widget, because visualRect and the row positions are
  // given in viewport coordinates; a frame or header would shift them.
  const QImage eventsImg = events.viewport()->grab().toImage();
  const QImage listImg = list.viewport()->grab().toImage();
  for (int state = 0; state <= 9; ++state) {
    SCOPED_TRACE(state);
    const int h = events.RowHeight();
    // Row number and event code are the same here, so the strip at state * h belongs to that
    // state. These rows carry a text for code 9 as well, so the limit applies to it too.
    EXPECT_GE(RenderedContrast(eventsImg, QRect(0, state * h, eventsImg.width(), h)), 4.5);
    const QRect cell = list.visualRect(list.model()->index(state, 2));
    if (state != 9) EXPECT_GE(RenderedContrast(listImg, cell), 4.5);  // 9 is a blank
    CUPSConfig e;
    e.nLastStatus = static_cast<uint8_t>(state);
    RefreshStatusBox(status, &e);
    // The box is reused for the ten states, so the new text and band must be painted before the
    // grab.
    Settle();
    if (state != 9) EXPECT_GE(RenderedContrast(status.grab().toImage(), status.rect()), 4.5);
  }
  // Yellow keeps its meaning: the "On battery" band is yellow.
  EXPECT_EQ(eventsImg.pixelColor(1, events.RowHeight() + 1), QColor(200, 200, 0));
}

// --- CColorListBox -------------------------------------------------------------------------------

TEST_F(DisplayUiTest, EventsListScrollsAsFarAsItsWidestLine) {
  CColorListBox list;
  list.resize(200, 100);
  list.show();
  const QString narrow = "short";
  const QString wide = QString("14.11.2023 22:13 - Server room [192.168.1.10]: ").repeated(3);
  list.AddString(narrow);
  list.InsertTop(EventLogRow{"Mains failure", 1});
  // The order becomes "Mains failure", the wide line, "short": InsertTop went in front of the
  // first string and this goes between them. The extent thus has to cover the widest line wherever
  // it stands.
  list.InsertString(1, wide);
  // Code 12 has no list colour, so this line must fall back to the palette's text colour.
  list.SetItemData(1, 12);
  Settle();
  const int widest = list.fontMetrics().horizontalAdvance(wide);
  EXPECT_EQ(list.HorizontalExtent(), widest + 10);
  // A scroll bar's maximum is the part that does not fit: the text width plus a margin of 10, less
  // the visible width.
  EXPECT_EQ(list.horizontalScrollBar()->maximum(), widest + 10 - list.viewport()->width());
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Text(0), "Mains failure");
  EXPECT_EQ(list.LineColor(0), QColor(200, 200, 0));
  EXPECT_EQ(list.LineColor(1), list.palette().color(QPalette::Text));  // code 12
  list.ResetContent();
  EXPECT_EQ(list.Count(), 0);
  // The extent has to shrink again with the content, or an empty list could still be scrolled
  // sideways.
  EXPECT_EQ(list.HorizontalExtent(), 0);
  EXPECT_EQ(list.horizontalScrollBar()->maximum(), 0);
}

TEST_F(DisplayUiTest, EventsListDrawsEachLineInItsColour) {
  CColorListBox list;
  list.resize(300, 120);
  list.SetRows({{"MMMMMMMMMMMMMMMMMMMM", 2}, {"MMMMMMMMMMMMMMMMMMMM", 8}});
  list.show();
  Settle();
  const QImage img = list.viewport()->grab().toImage();
  // Looks for an exact colour anywhere in one row's strip, so blended edge pixels do not count as
  // a hit.
  auto hasColour = [&](int row, QColor c) {
    const int h = list.RowHeight();
    for (int y = row * h; y < (row + 1) * h; ++y) {
      for (int x = 0; x < img.width(); ++x) {
        if (img.pixelColor(x, y) == c) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(hasColour(0, QColor(255, 0, 0)));
  // The counter-check: row 1's blue must not appear in row 0, which rules out one colour being
  // used for the whole list.
  EXPECT_FALSE(hasColour(0, QColor(0, 0, 200)));
  EXPECT_TRUE(hasColour(1, QColor(0, 0, 200)));
}

// --- CUpsListCtrl
// -----------------------------------------------------------------------------------

TEST_F(DisplayUiTest, UpsListRowsAndDropDown) {
  UpsList ups;
  CUpsListCtrl list;
  QComboBox box;
  list.SetUpsList(&ups);
  list.SetupColumns();
  list.Fill();
  FillMonitoredUpsBox(&box, ups, -1);
  EXPECT_EQ(list.RowCount(), 0);
  EXPECT_EQ(box.count(), 0);

  ups.push_back(Entry("Server room", "192.168.1.10", 0));
  ups.push_back(Entry("", "10.0.0.7", 9));
  int changes = 0;
  // Connected after the first fill, so it counts what the next two fills would send. They change
  // the selection to 1 and back to -1, and a signal for either would look like the user picking
  // another UPS.
  QObject::connect(&box, &QComboBox::currentIndexChanged, [&] { ++changes; });
  list.Fill();
  FillMonitoredUpsBox(&box, ups, 1);
  ASSERT_EQ(list.RowCount(), 2);
  EXPECT_EQ(list.CellText(0, 0), "Server room");
  EXPECT_EQ(list.CellText(0, 2), "Normal");
  EXPECT_EQ(list.StateColor(0), QColor(0, 200, 0));
  EXPECT_EQ(list.CellText(1, 0), "");
  EXPECT_EQ(list.CellText(1, 1), "10.0.0.7");
  EXPECT_EQ(list.CellText(1, 2), " ");
  EXPECT_EQ(list.StateColor(1), QColor(0, 0, 0));
  ASSERT_EQ(box.count(), 2);
  EXPECT_EQ(box.itemText(0), "Server room [192.168.1.10]");
  EXPECT_EQ(box.itemText(1), "[10.0.0.7]");
  EXPECT_EQ(box.currentIndex(), 1);
  FillMonitoredUpsBox(&box, ups, -1);
  // Filling again replaces the items; appending would give 4.
  EXPECT_EQ(box.count(), 2);
  EXPECT_EQ(box.currentIndex(), -1);
  EXPECT_EQ(changes, 0);  // refilling is not a user's choice
  EXPECT_EQ(list.headerItem()->text(0), "Location");
  EXPECT_EQ(list.headerItem()->text(1), "Address");
  EXPECT_EQ(list.headerItem()->text(2), "Status");
}

TEST_F(DisplayUiTest, SetStateChangesOnlyItsOwnCell) {
  UpsList ups;
  ups.push_back(Entry("A", "10.0.0.1", 0));
  ups.push_back(Entry("B", "10.0.0.2", 0));
  ups.push_back(Entry("C", "10.0.0.3", 0));
  CUpsListCtrl list;
  list.SetUpsList(&ups);
  list.SetupColumns();
  list.Fill();
  std::vector<std::pair<int, int>> changed;
  QObject::connect(list.model(), &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& from, const QModelIndex& to) {
                     for (int r = from.row(); r <= to.row(); ++r) {
                       // The signal names a rectangle of cells, so it is taken apart here; a
                       // notice covering a whole row would show up as columns 0 and 1.
                       for (int c = from.column(); c <= to.column(); ++c) changed.push_back({r, c});
                     }
                   });
  list.SetState(1, 0, false);  // unchanged: nothing
  EXPECT_TRUE(changed.empty());
  list.SetState(1, 8, false);
  // Fatal on purpose: with an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(changed.empty());
  for (const auto& [r, c] : changed) {
    EXPECT_EQ(r, 1);
    EXPECT_EQ(c, 2);
  }
  EXPECT_EQ(list.CellText(1, 2), "No communication");
  EXPECT_EQ(list.StateColor(1), QColor(0, 0, 200));
  EXPECT_EQ(list.CellText(0, 2), "Normal");
  EXPECT_EQ(list.CellText(2, 2), "Normal");
  // The list has rows 0 to 2; a state for row 7 must be ignored, neither adding a row nor failing.
  list.SetState(7, 1, true);  // no such row: nothing
  EXPECT_EQ(list.RowCount(), 3);
}

TEST_F(DisplayUiTest, AHeaderClickSortsNothing) {
  UpsList ups;
  ups.push_back(Entry("Zebra", "10.0.0.9", 0));
  ups.push_back(Entry("Alpha", "10.0.0.1", 8));
  CUpsListCtrl list;
  list.resize(400, 200);
  list.SetUpsList(&ups);
  list.SetupColumns();
  list.Fill();
  list.show();
  Settle();
  QHeaderView* header = list.header();
  // The header's viewport is what receives the mouse, and 5 pixels into section 0 keeps clear of
  // the resize handle between columns. SetState finds a row by its number in the UPS list, so a
  // sorted view would put states beside the wrong UPS.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(0) + 5, header->height() / 2));
  Settle();
  EXPECT_EQ(list.CellText(0, 0), "Zebra");
  EXPECT_EQ(list.CellText(1, 0), "Alpha");
  // The three columns share the width.
  EXPECT_EQ(list.columnWidth(0), list.columnWidth(1));
}

// --- CMeasurementPanel
// ---------------------------------------------------------------------------------

class PanelTest : public DisplayUiTest {
 protected:
  void SetUp() override {
    DisplayUiTest::SetUp();
    for (int i = 0; i < 3; ++i) {
      // Qt's parents own these objects: the window owns the frames and each frame its panel. The
      // arrays hold plain pointers for the tests and must not delete them.
      frames[i] = new QGroupBox(&window);
      panels[i] = new CMeasurementPanel(frames[i]);
      panels[i]->setGeometry(5, 20, 120, 230);
      // A step of 140 with a width of 130 puts the third frame's edge at 410, inside the window's
      // 420, so no panel is cut off or covered.
      frames[i]->setGeometry(i * 140, 0, 130, 260);
      // The three panels share one PanelScales, so a rating taken from the monitored UPS applies
      // to each of them, including two that show the same kind.
      panels[i]->Attach(frames[i], &scales);
    }
    window.resize(420, 270);
    window.show();
    Settle();
  }
  void Show(const CUPSConfig* e) {
    for (int i = 0; i < 3; ++i) {
      panels[i]->SetUps(e);
      // The first argument is the panel's position, 0 to 2, and not a kind; the kind is looked up
      // in the entry's aPanel.
      panels[i]->SetKind(i, e);
    }
    Settle();
  }

  QWidget window;
  PanelScales scales;
  std::array<QGroupBox*, 3> frames{};
  std::array<CMeasurementPanel*, 3> panels{};
};

TEST_F(PanelTest, ShowsTheChosenMeasurements) {
  CUPSConfig e;
  e.aPanel = {0, 6, 200};
  e.readings.wInputVoltage = 2301;
  Show(&e);
  EXPECT_EQ(frames[0]->title(), " Input voltage ");
  EXPECT_EQ(panels[0]->ValueText(), "230.1 [V]");
  EXPECT_EQ(panels[0]->Color(), BarColor::kGreen);
  EXPECT_EQ(panels[0]->ScaleLabels(), (QStringList{"150", "180", "210", "240", "270"}));
  // "Off" (and a damaged choice read as off): a blank panel under " Off ".
  for (int i : {1, 2}) {
    EXPECT_EQ(frames[i]->title(), " Off ");
    EXPECT_EQ(panels[i]->Kind(), kPanelOff);
    EXPECT_TRUE(panels[i]->Texts().isEmpty());
  }
  // The bar is painted green and the off panel is empty.
  const QImage on = panels[0]->grab().toImage();
  const PanelLayout& l = panels[0]->Layout();
  // Samples the middle of the filled part, halfway between the bar's sides and between its top and
  // bottom. The bar's green is 0, 240, 0, not the 0, 200, 0 of the "Normal" state.
  EXPECT_EQ(on.pixelColor((l.barLeft + l.barRight) / 2, (panels[0]->BarTop() + l.barBottom) / 2),
            QColor(0, 240, 0));
  const QImage off = panels[1]->grab().toImage();
  const QColor background = off.pixelColor(0, 0);
  // A grid of every seventh pixel is enough, as leftover scale labels, a trough or a bar would
  // cross it somewhere. The assertion is fatal, so a failure reports one pixel and not hundreds.
  for (int y = 0; y < off.height(); y += 7) {
    for (int x = 0; x < off.width(); x += 7) ASSERT_EQ(off.pixelColor(x, y), background);
  }

  // No monitored UPS: every panel off and blank.
  Show(nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(panels[i]->Kind(), kPanelOff);
    EXPECT_TRUE(panels[i]->Texts().isEmpty());
  }
}

TEST_F(PanelTest, AnUnchangedValueCausesNoRepaint) {
  CUPSConfig e;
  e.aPanel = {0, 1, 3};
  e.readings.wInputVoltage = 2301;
  Show(&e);
  PaintCounter paints;
  for (auto* p : panels) paints.Watch(p);
  for (auto* p : panels) p->UpdateValue(&e, false);
  Settle();
  EXPECT_EQ(paints.Total(), 0);
  // Only the first panel shows the input voltage. 165.0 V lies below the yellow zone, so its bar
  // turns red while the battery and power panels must stay unpainted.
  e.readings.wInputVoltage = 1650;
  for (auto* p : panels) p->UpdateValue(&e, false);
  Settle();
  EXPECT_GT(paints.Count(panels[0]), 0);
  EXPECT_EQ(paints.Total(), paints.Count(panels[0]));
  EXPECT_EQ(panels[0]->Color(), BarColor::kRed);
}

TEST_F(PanelTest, ARatedUpsRescalesEveryPanel) {
  CUPSConfig rated;
  // Kind 1 stands in two places, so the test notices if just the first panel showing it were
  // rescaled.
  rated.aPanel = {1, 0, 1};
  rated.nRatedBattVolt = 24;
  rated.readings.wBatteryVoltage = 231;
  CUPSConfig plain;
  plain.aPanel = {1, 0, 1};
  Show(&plain);
  EXPECT_EQ(panels[0]->ScaleLabels(), (QStringList{"0", "25", "50", "75", "100"}));
  Show(&rated);
  // 24 V gives the marks 0, 75, 150, 225 and 300 in tenths. 7.5 needs a decimal, so the whole
  // scale gets one. The reading of 231 lies in the green zone from 217 to 300.
  const QStringList rescaled{"0.0", "7.5", "15.0", "22.5", "30.0"};
  EXPECT_EQ(panels[0]->ScaleLabels(), rescaled);
  EXPECT_EQ(panels[2]->ScaleLabels(), rescaled);
  EXPECT_EQ(panels[0]->ValueText(), "23.1 [V]");
  EXPECT_EQ(panels[0]->Color(), BarColor::kGreen);
  // Going back to the unrated UPS must bring back the default labels; a scale left over from the
  // 24 V one would make its bar misleading.
  Show(&plain);
  EXPECT_EQ(panels[2]->ScaleLabels(), (QStringList{"0", "25", "50", "75", "100"}));
}

// --- Dialogs -----------------------------------------------------------------------------------

TEST_F(DisplayUiTest, ReadoutsDialogKeepsTheChoiceOfThePositionItLeaves) {
  const ReadoutCatalogue catalogue;
  CReadoutsDlg dlg(catalogue, {1, 0, 40, 3}, 1);
  auto* combo = dlg.findChild<QComboBox*>("positionComboBox");
  auto* list = dlg.findChild<QListWidget*>("readoutListWidget");
  ASSERT_TRUE(combo && list);
  EXPECT_EQ(dlg.windowTitle(), "Readouts Panel Settings");
  EXPECT_EQ(combo->count(), 4);
  EXPECT_EQ(combo->itemText(3), "Position 4");
  ASSERT_EQ(list->count(), kReadoutCount);
  EXPECT_EQ(list->item(15)->text(), "Off");
  EXPECT_EQ(combo->currentIndex(), 1);
  EXPECT_EQ(list->currentRow(), 0);
  // Chosen at index 1 and not yet applied. Changing the combo box has to store this 8 before the
  // list is moved to the next position's choice, and coming back below shows that it did.
  list->setCurrentRow(8);
  combo->setCurrentIndex(2);
  EXPECT_EQ(list->currentRow(), kReadoutOff);  // a damaged choice shows as "Off"
  combo->setCurrentIndex(1);
  EXPECT_EQ(list->currentRow(), 8);
  combo->setCurrentIndex(3);
  list->setCurrentRow(13);
  dlg.findChild<QPushButton*>("applyPushButton")->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // Index 2 was only visited, yet its damaged 40 comes out as off, since leaving a position stores
  // what its list showed. Index 3 gets its 13 from the Apply button itself.
  EXPECT_EQ(dlg.Choices(), (std::array<uint8_t, 4>{1, 8, kReadoutOff, 13}));
}

TEST_F(DisplayUiTest, ReadoutsDialogDoubleClickApplies) {
  const ReadoutCatalogue catalogue;
  CReadoutsDlg dlg(catalogue, {1, 0, 2, 3}, 0);
  auto* list = dlg.findChild<QListWidget*>("readoutListWidget");
  // exec() blocks, so the double click is queued first and runs inside the dialog's own event
  // loop.
  QTimer::singleShot(0, &dlg, [list] {
    list->setCurrentRow(10);
    // The signal is sent directly, which spares the test from finding the item's place on the
    // screen; it covers the dialog's reaction, not the mouse handling.
    emit list->itemDoubleClicked(list->item(10));
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  EXPECT_EQ(dlg.Choices()[0], 10);
}

TEST_F(DisplayUiTest, PanelsDialog) {
  // 9 is outside the panel kinds, so the third list must open on "Off", and applying without
  // touching it returns the off value.
  CPanelsDlg dlg({0, 1, 9});
  std::array<QListWidget*, 3> lists{};
  for (int i = 0; i < 3; ++i) {
    // The widgets' object names count from 1, the array from 0.
    lists[i] = dlg.findChild<QListWidget*>(QString("panelListWidget%1").arg(i + 1));
    ASSERT_TRUE(lists[i]);
    ASSERT_EQ(lists[i]->count(), kPanelKinds);
  }
  EXPECT_EQ(dlg.windowTitle(), "Measurement Panels Settings");
  EXPECT_EQ(lists[0]->item(5)->text(), "Working time");
  EXPECT_EQ(lists[2]->currentRow(), kPanelOff);
  lists[1]->setCurrentRow(5);
  dlg.findChild<QPushButton*>("applyPushButton")->click();
  EXPECT_EQ(dlg.Choices(), (std::array<uint8_t, 3>{0, 5, kPanelOff}));

  CPanelsDlg cancelled({0, 1, 3});
  cancelled.findChild<QListWidget*>("panelListWidget1")->setCurrentRow(4);
  cancelled.findChild<QPushButton*>("cancelPushButton")->click();
  EXPECT_EQ(cancelled.result(), QDialog::Rejected);
}

TEST_F(DisplayUiTest, LanguageNoticeShowsEvenWhenUnchanged) {
  // 7 is no known language and must act as 0, both in the combo box and in the result. In no round
  // is the selection changed, so the notice has to come without a new choice.
  for (uint32_t start : {1u, 0u, 7u}) {
    CLanguageDlg dlg(start);
    auto* combo = dlg.findChild<QComboBox*>("languageComboBox");
    ASSERT_TRUE(combo);
    EXPECT_EQ(combo->itemText(0), "Polish");
    EXPECT_EQ(combo->itemText(1), "English");
    EXPECT_EQ(combo->currentIndex(), start > 1 ? 0 : static_cast<int>(start));
    QString notice, caption;
    // Runs once exec() has started its loop. This click does not return until the notice is
    // closed, so the same lambda cannot answer it.
    QTimer::singleShot(0, &dlg, [&] { dlg.findChild<QPushButton*>("applyPushButton")->click(); });
    // The notice is modal inside "Apply"; answer it when it is up.
    auto* poll = new QTimer(&dlg);
    // The notice runs an event loop of its own, in which this timer keeps firing. It tries every 5
    // ms until the box is visible, reads the texts, presses OK and stops, after which Apply can
    // finish and close the dialog.
    QObject::connect(poll, &QTimer::timeout, [&] {
      auto* box = dlg.findChild<QMessageBox*>("restartNoticeMessageBox");
      if (box != nullptr && box->isVisible()) {
        notice = box->text();
        caption = box->windowTitle();
        box->button(QMessageBox::Ok)->click();
        poll->stop();
      }
    });
    poll->start(5);
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    EXPECT_EQ(notice, "Language will be changed after restart.") << start;
    EXPECT_EQ(caption, "Tarvex Client 3.0");
    EXPECT_EQ(dlg.Language(), start > 1 ? 0u : start);
  }
}

TEST_F(DisplayUiTest, AboutLinkOpensTheManualOfTheLanguageOrSaysWhereItIs) {
  for (uint32_t language : {0u, 1u}) {
    // The opener reports failure, so the click must end in a message that names the manual's path,
    // leaving the user a way to open it by hand.
    CAboutDlg dlg(
        nullptr, [](const QString&) { return false; }, QStringLiteral("3.0"), language);
    EXPECT_EQ(dlg.WebAddressLabel()->text(), ManualPath(language));
    EXPECT_TRUE(dlg.WebAddressLabel()->text().endsWith(language == 1 ? "tarvex.en.html"
                                                                     : "tarvex.pl.html"));
    dlg.show();
    Settle();
    QString shown;
    // Queued before the click, because the message box blocks inside it; the timer fires in the
    // box's loop, keeps the text and closes it.
    QTimer::singleShot(0, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        shown = box->text();
        box->accept();
      }
    });
    QTest::mouseClick(dlg.WebAddressLabel(), Qt::LeftButton, {},
                      dlg.WebAddressLabel()->rect().center());
    EXPECT_TRUE(shown.contains(ManualPath(language))) << shown.toStdString();
  }
}

// On a dark desktop the widgets whose colours mean something keep a light background of
// their own, so "Switching off" in black or a state-9 line stays readable.
TEST_F(DisplayUiTest, ColouredDisplaysKeepALightBackgroundOnADarkTheme) {
  QWidget dark;
  QPalette p = dark.palette();
  // The palette is set on the parent before the children are made, so they would inherit the dark
  // colours if they did not bring their own.
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
    p.setColor(role, QColor(30, 30, 32));
  for (auto role : {QPalette::WindowText, QPalette::Text}) p.setColor(role, QColor(230, 230, 230));
  dark.setPalette(p);
  auto* layout = new QVBoxLayout(&dark);
  auto* status = new CColorLabel(&dark);
  SetupStatusLabel(*status);
  auto* events = new CColorListBox(&dark);
  auto* list = new CUpsListCtrl(&dark);
  auto* panel = new CMeasurementPanel(&dark);
  ReadoutCatalogue catalogue;
  auto* readouts = new ReadoutsView(catalogue, &dark);
  // The pointers have different types, so the element type must be spelled out for the list to
  // compile.
  for (QWidget* w : std::initializer_list<QWidget*>{status, events, list, panel, readouts}) {
    layout->addWidget(w);
  }
  dark.resize(400, 700);
  dark.show();
  Settle();
  auto light = [](QWidget* w) {
    const QImage img = w->grab().toImage();
    // Three pixels in from the bottom right corner avoids the frame and, as a rule, the text.
    // Lightness runs from 0 to 255; the dark theme's background would give about 31.
    const QColor c = img.pixelColor(img.width() - 3, img.height() - 3);
    return c.lightness() > 200;
  };
  EXPECT_TRUE(light(status));
  EXPECT_TRUE(light(events->viewport()));
  EXPECT_TRUE(light(list->viewport()));
  EXPECT_TRUE(light(panel));
  EXPECT_TRUE(light(readouts));
  // The texts without a colour of their own are black on it.
  EXPECT_EQ(events->palette().color(QPalette::Text), QColor(0, 0, 0));
  EXPECT_EQ(readouts->NameLabel(0)->palette().color(QPalette::WindowText), QColor(0, 0, 0));
}

TEST_F(DisplayUiTest, AboutDialog) {
  QStringList opened;
  CAboutDlg dlg(
      nullptr,
      [&](const QString& a) {
        opened << a;
        return true;
      },
      QStringLiteral("3.0.2.17"));
  EXPECT_EQ(dlg.windowTitle(), "About");
  EXPECT_EQ(dlg.findChild<QLabel*>("releaseLabel")->text(), "3.0.2.17");
  CColorLabel* link = dlg.WebAddressLabel();
  EXPECT_EQ(link->TextColor(), QColor(0, 0, 255));
  EXPECT_TRUE(link->font().underline());
  dlg.show();
  Settle();
  QTest::mouseClick(link, Qt::LeftButton, {}, link->rect().center());
  // The link is the installed manual, which every installation has.
  EXPECT_EQ(link->text(), ManualPath(0));
  EXPECT_TRUE(QFileInfo::exists(link->text())) << link->text().toStdString();
  // One click opens exactly one address. The label shows the plain file path, but the opener gets
  // it as a file URL, which also takes care of spaces and other special characters.
  EXPECT_EQ(opened, QStringList{QUrl::fromLocalFile(ManualPath(0)).toString()});

  CAboutDlg unknown(
      nullptr, [](const QString&) { return true; }, QString());
  // With no release known the dialog shows nothing in that place and does not invent a number.
  EXPECT_EQ(unknown.ReleaseText(), QString());
}

}  // namespace
}  // namespace trvx::ui
