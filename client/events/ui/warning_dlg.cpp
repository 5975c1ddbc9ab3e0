#include "client/events/ui/warning_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "client/events/ui/event_ui_text.h"
#include "client/events/warning_text.h"

namespace trvx::ui {

namespace {

// The narrowest text column: a short warning still reads as a message, not a sliver.
constexpr int kNarrowest = 320;

}  // namespace

CWarningDlg::CWarningDlg(CUPSConfig& entry, const platform::Clock& clock, QWidget* parent)
    // A small dialog-type window without minimise and maximise buttons: a countdown hidden
    // in the task bar would never be read.
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      entry_(&entry),
      clock_(clock) {
  setObjectName("warningDialog");
  setWindowTitle(EvText(154));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setModal(false);

  group_ = new QGroupBox(FromCp1250(WarningTitle(entry)), this);
  group_->setObjectName("upsGroupBox");
  text_ = new QLabel(group_);
  text_->setObjectName("messageLabel");
  text_->setTextFormat(Qt::PlainText);  // the user's text as typed, never markup
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* groupLayout = new QVBoxLayout(group_);
  groupLayout->addWidget(text_);

  auto* close = new QPushButton(EvText(15401), this);
  close->setObjectName("closePushButton");
  close->setDefault(true);
  auto* dontShow = new QPushButton(EvText(15402), this);
  dontShow->setObjectName("dontShowPushButton");
  connect(close, &QPushButton::clicked, this, &CWarningDlg::reject);
  connect(dontShow, &QPushButton::clicked, this, &CWarningDlg::DontShowAgain);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(close);
  buttons->addWidget(dontShow);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group_);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetMinimumSize);

  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, &CWarningDlg::RefreshText);

  text_->setText(Body());
  FitToText();
  std::vector<QPoint> open;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != this && w->objectName() == objectName() && w->isVisible()) open.push_back(w->pos());
  }
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QRect available = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  move(WarningPlace(QPoint(entry.ptWarnPosX, entry.ptWarnPosY), size(), available, open));
  show();
  ShowWarning();
}

QPoint WarningPlace(QPoint saved, QSize frame, const QRect& available,
                    const std::vector<QPoint>& open) {
  constexpr int kMargin = 48;
  constexpr int kStep = 32;
  constexpr int kTitleBar = 32;
  auto taken = [&open](QPoint p) { return std::find(open.begin(), open.end(), p) != open.end(); };
  const QRect titleBar(saved, QSize(std::max(frame.width(), 1), kTitleBar));
  if (saved != QPoint(0, 0) && available.contains(titleBar) && !taken(saved)) return saved;
  const QPoint start = available.topLeft() + QPoint(kMargin, kMargin);
  // As many steps as fit before the window would leave the screen; then the cascade
  // starts over one column to the right.
  const int fitX = std::max(1, (available.width() - kMargin - frame.width()) / kStep + 1);
  const int fitY = std::max(1, (available.height() - kMargin - frame.height()) / kStep + 1);
  const int steps = std::min(fitX, fitY);
  for (int i = 0; i < 64; ++i) {
    const int column = (i / steps) % std::max(1, fitX);
    const QPoint p = start + QPoint((i % steps + column) * kStep, (i % steps) * kStep);
    if (!taken(p)) return p;
  }
  return start;
}

CWarningDlg::~CWarningDlg() {
  // Deleted by its parent while still open: the entry must not keep a dangling window.
  if (entry_ && entry_->pWarnWnd == this) entry_->pWarnWnd = nullptr;
}

QString CWarningDlg::Message() const { return text_->text(); }

QString CWarningDlg::Body() const {
  return FromCp1250(WarningBody(*entry_, clock_, remoteText_ ? remoteText_() : std::string()));
}

void CWarningDlg::FitToText() {
  // A word-wrapped label asks for its one-line width and the height of one line until a
  // layout has given it a width: the window would cut the text after the first line. So
  // the width is chosen here and the height asked for that width.
  const QScreen* screen = QGuiApplication::primaryScreen();
  const int screenWidth = screen != nullptr ? screen->availableGeometry().width() : 1024;
  const int widest = std::max(kNarrowest, screenWidth * 2 / 5);
  int natural = 0;
  for (const QString& line : text_->text().split('\n')) {
    natural = std::max(natural, text_->fontMetrics().horizontalAdvance(line) + 8);
  }
  const int width = std::clamp(natural, kNarrowest, widest);
  text_->setMinimumSize(width, text_->heightForWidth(width));
  layout()->activate();
  resize(sizeHint().expandedTo(minimumSizeHint()));
}

void CWarningDlg::RefreshText() {
  if (!entry_) return;
  const QString body = Body();
  if (body == text_->text()) return;
  text_->setText(body);
  FitToText();
}

void CWarningDlg::ShowWarning() {
  if (!entry_) return;
  text_->setText(Body());
  FitToText();
  if (!tick_.isActive()) tick_.start();
  // Minimised or maximised by the window manager anyway: back to its normal size and place.
  if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) {
    setWindowState(windowState() &
                   ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
  }
  if (!isVisible()) show();
  raise();  // on top again, without taking the focus
}

void CWarningDlg::DestroyWindow() { Finish(); }

void CWarningDlg::SetRemote(std::function<std::string()> text,
                            std::function<void()> dontShowAgain) {
  remoteText_ = std::move(text);
  remoteDontShow_ = std::move(dontShowAgain);
  ShowWarning();
}

void CWarningDlg::DontShowAgain() {
  if (entry_) entry_->bWarnDone = 1;  // this event only; its other actions go on
  if (remoteDontShow_) remoteDontShow_();
  Finish();
}

void CWarningDlg::reject() { Finish(); }

void CWarningDlg::closeEvent(QCloseEvent* event) {
  event->accept();
  Finish();
}

QPoint CWarningDlg::NormalPosition() const {
  if (!(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))) {
    return pos();
  }
  // The place it had before, not the screen origin of a maximised window; pos() counts the
  // frame, normalGeometry() does not.
  const QRect normal = normalGeometry();
  if (!normal.isValid()) return pos();
  return normal.topLeft() - (geometry().topLeft() - pos());
}

void CWarningDlg::Finish() {
  tick_.stop();
  if (entry_) {
    const QPoint at = NormalPosition();
    entry_->ptWarnPosX = at.x();
    entry_->ptWarnPosY = at.y();
    if (entry_->pWarnWnd == this) entry_->pWarnWnd = nullptr;
    entry_ = nullptr;
  }
  hide();
  deleteLater();
}

}  // namespace trvx::ui
