#include "client/events/ui/warning_dlg.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/events/ui/event_ui_text.h"
#include "client/events/warning_text.h"

namespace trvx::ui {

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
  text_->setMinimumWidth(320);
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

  // The window of a new entry opens at the top-left corner of the screen.
  move(entry.ptWarnPosX, entry.ptWarnPosY);
  show();
  ShowWarning();
}

CWarningDlg::~CWarningDlg() {
  // Deleted by its parent while still open: the entry must not keep a dangling window.
  if (entry_ && entry_->pWarnWnd == this) entry_->pWarnWnd = nullptr;
}

QString CWarningDlg::Message() const { return text_->text(); }

void CWarningDlg::ShowWarning() {
  if (!entry_) return;
  text_->setText(FromCp1250(remoteText_ ? remoteText_() : WarningMessage(*entry_, clock_)));
  adjustSize();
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
