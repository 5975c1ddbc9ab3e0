/*
 * Shows the events log in a list that builds only the rows in view, and offers dialogs to read the
 * log and to clear it. CEventLogList::Load indexes a first slice for the first paint, then queues
 * IndexSlice on the event loop until the index is done. A generation counter ties each queued
 * slice to its load, so a newer load makes the older slices idle. Both dialogs fill their range
 * box through FillRangeCombo and pass the chosen id on, one to Load and the other to the clearing.
 * They keep a reference to the log, which must outlive them.
 */
#include "client/events/ui/event_log_dlg.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "client/display/display_colors.h"
#include "client/events/event_log.h"
#include "client/events/ui/event_ui_text.h"
#include "common/ui/light_background.h"

namespace trvx::ui {

namespace {

constexpr uint32_t kAllDevicesId = 57474;
// Lines indexed before the first paint, and per turn of the event loop afterwards (a few
// milliseconds each, so scrolling and typing never wait on the rest of a large log).
constexpr size_t kFirstSlice = 2'000;
// A log of 90,000 lines takes the first slice and two more turns, of 50,000 and 38,000 lines.
constexpr size_t kSlice = 50'000;
constexpr uint32_t kClearQuestionId = 57355;
constexpr uint32_t kClearErrorId = 57353;

}  // namespace

// --- CEventLogList

CEventLogList::CEventLogList(QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName("eventLogList");
  // With this bar always present, the viewport keeps its height when paintEvent finds a wider line
  // and extends the range.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The state colours of the lines read the same on every desktop theme.
  KeepLightBackground(this);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  // The vertical bar counts rows and the horizontal one pixels, so one step is a row or 8 pixels.
  verticalScrollBar()->setSingleStep(1);
  horizontalScrollBar()->setSingleStep(8);
}

void CEventLogList::Load(const CEventLog& log, uint32_t id) {
  widest_ = 0;
  ++generation_;
  if (index_.Read(log, id)) index_.IndexMore(kFirstSlice);
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
  UpdateScrollBars();
  viewport()->update();
  if (!index_.Done()) {
    // The timer has this list as its context, so it does not fire once the list is destroyed. The
    // captured generation is compared when the slice runs, because another Load may have come in
    // between.
    QTimer::singleShot(0, this, [this, generation = generation_] {
      if (generation == generation_) IndexSlice();
    });
  }
}

void CEventLogList::IndexSlice() {
  const bool done = index_.IndexMore(kSlice);
  // Older lines are added below the ones already indexed, so the rows in view stay put and only
  // the scroll range grows.
  UpdateScrollBars();
  if (!done) {
    QTimer::singleShot(0, this, [this, generation = generation_] {
      if (generation == generation_) IndexSlice();
    });
  }
}

void CEventLogList::FinishLoading() {
  // Makes a slice that is still queued do nothing, as the whole rest is indexed here.
  ++generation_;
  index_.IndexMore(SIZE_MAX);
  UpdateScrollBars();
}

QString CEventLogList::Text(int row) const {
  if (row < 0 || row >= Count()) return {};
  return FromCp1250(index_.Row(static_cast<size_t>(row)).text);
}

QColor CEventLogList::LineColor(int row) const {
  // A state without a colour gets the normal text colour. Painting does not use this method: it
  // shows the state's colour as a band behind the text.
  const StateColor c = EventLineColor(Code(row));
  return c ? QColor(c->r, c->g, c->b) : palette().color(QPalette::Text);
}

int CEventLogList::RowHeight() const { return fontMetrics().height() + 2; }

int CEventLogList::TopRow() const { return verticalScrollBar()->value(); }

QSize CEventLogList::sizeHint() const { return {520, RowHeight() * 16 + 2 * frameWidth()}; }

void CEventLogList::UpdateScrollBars() {
  // At least one row counts as visible, even in a viewport lower than a row. With 100 rows and 16
  // visible the last top row is 84, which puts the final line at the bottom edge.
  const int visible = std::max(1, viewport()->height() / RowHeight());
  verticalScrollBar()->setPageStep(visible);
  verticalScrollBar()->setRange(0, std::max(0, Count() - visible));
  horizontalScrollBar()->setPageStep(viewport()->width());
  horizontalScrollBar()->setRange(0, std::max(0, widest_ - viewport()->width()));
}

void CEventLogList::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  const int h = RowHeight();
  const int first = TopRow();
  // The extra row covers a part-visible line at the bottom: at a height of 100 and rows of 18,
  // five fit whole and the sixth is cut off.
  const int rows = viewport()->height() / h + 1;
  const int dx = horizontalScrollBar()->value();
  const QFontMetrics fm = fontMetrics();
  int widest = widest_;
  for (int i = 0; i < rows && first + i < Count(); ++i) {
    const int row = first + i;
    const QString text = Text(row);
    widest = std::max(widest, fm.horizontalAdvance(text) + 2 * kMargin);
    // The text moves left by the scroll offset, while the band below ignores it and fills the full
    // width of the viewport.
    const QRect r(kMargin - dx, i * h, viewport()->width() + dx, h);
    // The state's colour as a band, its text in the colour that reads on it.
    if (const std::optional<Rgb> band = StateBand(EventLineColor(Code(row)))) {
      p.fillRect(QRect(0, i * h, viewport()->width(), h), QColor(band->r, band->g, band->b));
      const Rgb text = TextOnBand(*band);
      p.setPen(QColor(text.r, text.g, text.b));
    } else {
      p.setPen(palette().color(QPalette::Text));
    }
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip, text);
  }
  if (widest != widest_) {
    // The sideways extent follows the widest line shown so far.
    widest_ = widest;
    // This waits until the loop is over and runs only when a wider line was found, so repainting
    // the same rows does not set the bars again.
    UpdateScrollBars();
  }
}

void CEventLogList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBars();
}

void CEventLogList::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    // Widths measured in the old font no longer hold, so the next paint measures the rows in view
    // afresh. The row height changes with the font too, and with it the vertical range.
    widest_ = 0;
    UpdateScrollBars();
  }
  QAbstractScrollArea::changeEvent(event);
}

// --- range combo

void FillRangeCombo(QComboBox* combo, const UpsList& entries, int shownIndex) {
  combo->clear();
  combo->addItem(EvText(kAllDevicesId), QVariant::fromValue<uint32_t>(0));
  for (const auto& entry : entries) {
    combo->addItem(FromCp1250(UpsName(*entry)), QVariant::fromValue<uint32_t>(entry->dwId));
  }
  combo->setCurrentIndex(std::clamp(shownIndex + 1, 0, combo->count() - 1));
}

// --- CEventLogDlg

CEventLogDlg::CEventLogDlg(const UpsList& entries, int shownIndex, const CEventLog& log,
                           QWidget* parent)
    : QDialog(parent), log_(log) {
  setObjectName("eventLogDialog");
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(EvText(152));
  setSizeGripEnabled(true);

  range_ = new QComboBox(this);
  range_->setObjectName("rangeComboBox");
  range_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // The box is filled before its signal is connected, so selecting the first range does not call
  // Refresh while list_ is still unset. The constructor loads the list once at its end.
  FillRangeCombo(range_, entries, shownIndex);
  auto* refresh = new QPushButton(EvText(1080), this);
  refresh->setObjectName("refreshPushButton");
  // Otherwise Refresh would become the default button while it has the focus, and Enter would no
  // longer close the dialog.
  refresh->setAutoDefault(false);
  list_ = new CEventLogList(this);
  auto* close = new QPushButton(EvText(15202), this);
  close->setObjectName("closePushButton");
  close->setDefault(true);

  auto* top = new QHBoxLayout;
  auto* label = new QLabel(EvText(15201), this);
  label->setBuddy(range_);
  top->addWidget(label);
  top->addWidget(range_, 1);
  top->addWidget(refresh);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(list_, 1);
  layout->addLayout(bottom);

  connect(refresh, &QPushButton::clicked, this, &CEventLogDlg::Refresh);
  connect(range_, &QComboBox::currentIndexChanged, this, &CEventLogDlg::Refresh);
  connect(close, &QPushButton::clicked, this, &CEventLogDlg::accept);
  resize(640, 420);
  Refresh();
}

// The box carries the id as item data, so the load does not depend on the order of the lines.
void CEventLogDlg::Refresh() { list_->Load(log_, range_->currentData().value<uint32_t>()); }

// --- CClearLogDlg

CClearLogDlg::CClearLogDlg(const UpsList& entries, int shownIndex, const CEventLog& log,
                           QWidget* parent)
    : QDialog(parent), log_(log) {
  setObjectName("clearLogDialog");
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(EvText(153));
  range_ = new QComboBox(this);
  range_->setObjectName("rangeComboBox");
  range_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  FillRangeCombo(range_, entries, shownIndex);

  auto* clear = new QPushButton(EvText(15302), this);
  clear->setObjectName("clearPushButton");
  clear->setDefault(true);
  auto* cancel = new QPushButton(EvText(2), this);
  cancel->setObjectName("cancelPushButton");
  connect(clear, &QPushButton::clicked, this, &CClearLogDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &CClearLogDlg::reject);

  auto* form = new QFormLayout;
  auto* label = new QLabel(EvText(15301), this);
  label->setBuddy(range_);
  form->addRow(label, range_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(clear);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);
}

void CClearLogDlg::accept() {
  if (!QuestionBox(this, kClearQuestionId)) return;  // No keeps the dialog and its range
  // A failed clearing is reported once and the dialog closes anyway.
  const uint32_t id = range_->currentData().value<uint32_t>();
  // A clearer that has been set replaces the log's own clearing entirely; its false result is
  // reported the same way.
  if (!(clear_ ? clear_(id) : log_.ClearEntries(id))) StopBox(this, kClearErrorId);
  // The base method is named in full because a plain accept() would call this override again. The
  // result is Accepted even after a failure, so the caller still refills its list.
  QDialog::accept();
}

}  // namespace trvx::ui
