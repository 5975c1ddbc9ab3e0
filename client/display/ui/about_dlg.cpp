/*
 * Draws the program logo and builds the About dialog around it. The constructor lays out the logo
 * beside a grid with the manual's path, the product text and the release, and wires the signals. A
 * click on the path leads through OpenWebAddress to OpenManual, using the language and opener kept
 * from construction; the close button ends the dialog through accept.
 */
#include "client/display/ui/about_dlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/display/about_info.h"
#include "client/display/display_colors.h"
#include "client/display/ui/color_label.h"
#include "client/display/ui/ui_text.h"
#include "common/ui/light_background.h"

namespace trvx::ui {

namespace {
constexpr uint32_t kCaption = 155;
constexpr uint32_t kManual = 15505;
constexpr uint32_t kProduct = 15502;
constexpr uint32_t kRelease = 15503;
constexpr uint32_t kClose = 15504;
}  // namespace

QPixmap ClientLogo(int size) {
  // A shield with a lightning bolt: a power-protection program.
  QPixmap pm(size, size);
  // A new QPixmap has undefined content, so it is cleared first; the area around the shield stays
  // see-through.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // All coordinates are fractions of the size, so the drawing scales as a whole. At 64 the
  // shield's tip is at y = 61.4 and its outline is about 2.7 pixels wide.
  const double s = size;
  QPainterPath shield;
  shield.moveTo(s * 0.5, s * 0.04);
  shield.lineTo(s * 0.9, s * 0.18);
  shield.cubicTo(s * 0.9, s * 0.6, s * 0.72, s * 0.84, s * 0.5, s * 0.96);
  shield.cubicTo(s * 0.28, s * 0.84, s * 0.1, s * 0.6, s * 0.1, s * 0.18);
  shield.closeSubpath();
  p.setPen(QPen(QColor(0, 0, 120), s / 24));
  p.setBrush(QColor(0, 90, 200));
  p.drawPath(shield);
  QPainterPath bolt;
  bolt.moveTo(s * 0.56, s * 0.16);
  bolt.lineTo(s * 0.32, s * 0.56);
  bolt.lineTo(s * 0.48, s * 0.56);
  bolt.lineTo(s * 0.42, s * 0.86);
  bolt.lineTo(s * 0.7, s * 0.44);
  bolt.lineTo(s * 0.54, s * 0.44);
  bolt.closeSubpath();
  // Without this the bolt would get the shield's dark outline as well.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(250, 220, 0));
  p.drawPath(bolt);
  return pm;
}

CAboutDlg::CAboutDlg(QWidget* parent, UrlOpener opener, const QString& version, uint32_t language)
    : QDialog(parent), opener_(std::move(opener)), language_(language) {
  setObjectName(QStringLiteral("aboutDialog"));
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(UiText(kCaption));
  release_ = QString::fromStdString(trvx::ReleaseText(version.toStdString()));

  auto* layout = new QHBoxLayout(this);
  auto* logo = new QLabel(this);
  logo->setObjectName(QStringLiteral("logoLabel"));
  logo->setPixmap(ClientLogo(64));
  logo->setAlignment(Qt::AlignTop);
  layout->addWidget(logo);

  auto* right = new QVBoxLayout;
  auto* grid = new QGridLayout;
  // The installed manual, not a web site: it is there on every computer, also offline.
  auto* webLabel = new QLabel(UiText(kManual), this);
  grid->addWidget(webLabel, 0, 0);
  address_ = new CColorLabel(this);
  address_->setObjectName(QStringLiteral("webAddressLabel"));
  address_->SetTextColor(kLinkColor);
  address_->SetUnderline(true);
  KeepLightBackground(address_);
  address_->setText(ManualPath(language_));
  address_->setCursor(Qt::PointingHandCursor);
  grid->addWidget(address_, 0, 1);
  auto* product = new QLabel(UiText(kProduct), this);
  product->setObjectName(QStringLiteral("productLabel"));
  // Spans both grid columns, as the product text has no value beside it.
  grid->addWidget(product, 1, 0, 1, 2);
  grid->addWidget(new QLabel(UiText(kRelease), this), 2, 0);
  auto* release = new QLabel(release_, this);
  release->setObjectName(QStringLiteral("releaseLabel"));
  grid->addWidget(release, 2, 1);
  right->addLayout(grid);

  auto* buttons = new QDialogButtonBox(this);
  // The accept role makes the button box emit accepted, which is connected to accept() below. With
  // another role the button would need its own connection.
  QPushButton* close = buttons->addButton(UiText(kClose), QDialogButtonBox::AcceptRole);
  close->setObjectName(QStringLiteral("closePushButton"));
  close->setDefault(true);
  right->addWidget(buttons);
  layout->addLayout(right);

  connect(buttons, &QDialogButtonBox::accepted, this, &CAboutDlg::accept);
  connect(address_, &CColorLabel::clicked, this, &CAboutDlg::OpenWebAddress);
}

// Opens the manual, despite the name, in the same language_ that produced the path on the label,
// so what is shown and what is opened belong together.
void CAboutDlg::OpenWebAddress() { OpenManual(this, language_, opener_); }

}  // namespace trvx::ui
