#include "common/ui/text_room.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyleFactory>
#include <algorithm>

namespace trvx::ui {

int TitleWidthNeeded(const QString& title) {
  QFont bold = QApplication::font();
  bold.setBold(true);
  return QFontMetrics(bold).horizontalAdvance(title) + kTitleBarReserve;
}

int PushButtonWidthNeeded(const QAbstractButton& button) {
  int width = button.fontMetrics().size(Qt::TextShowMnemonic, button.text()).width();
  if (!button.icon().isNull()) width += button.iconSize().width() + 4;
  return width + kButtonTextClearance;
}

void FitTitle(QWidget& window) {
  window.setMinimumWidth(std::max(window.minimumWidth(), TitleWidthNeeded(window.windowTitle())));
}

void FitTitle(QMessageBox& box) {
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (grid == nullptr) return;
  // The layout's width is the widest of its rows: one empty row as wide as the title needs,
  // less the box's own margins.
  const QMargins m = grid->contentsMargins();
  const int width = TitleWidthNeeded(box.windowTitle()) - m.left() - m.right();
  grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                grid->rowCount(), 0, 1, grid->columnCount());
}

RoomyButtonStyle::RoomyButtonStyle(const QString& baseKey)
    : QProxyStyle(baseKey.isEmpty() ? nullptr : QStyleFactory::create(baseKey)) {}

QSize RoomyButtonStyle::sizeFromContents(ContentsType type, const QStyleOption* option,
                                         const QSize& contents, const QWidget* widget) const {
  QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
  if (type == CT_PushButton) {
    size.setWidth(std::max(size.width(), contents.width() + kButtonTextClearance));
  }
  return size;
}

namespace {

// Fits each window to its title just before it is first shown: before a message box lays
// itself out in its own show handler, and whatever code built the window.
class TitleFitter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
    auto* window = static_cast<QWidget*>(watched);
    if (!window->isWindow() || window->windowTitle().isEmpty() ||
        window->property(kFitted).toBool()) {
      return false;
    }
    window->setProperty(kFitted, true);
    if (auto* box = qobject_cast<QMessageBox*>(window)) {
      FitTitle(*box);
    } else {
      FitTitle(*window);
    }
    return false;
  }

 private:
  static constexpr const char* kFitted = "trvxTitleFitted";
};

}  // namespace

void UseRoomForTexts(QApplication& app) {
  if (dynamic_cast<RoomyButtonStyle*>(app.style()) == nullptr) {
    app.setStyle(new RoomyButtonStyle(app.style()->name()));
  }
  if (!app.property("trvxTitleFitter").toBool()) {
    app.setProperty("trvxTitleFitter", true);
    app.installEventFilter(new TitleFitter(&app));
  }
}

}  // namespace trvx::ui
