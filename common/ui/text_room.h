#pragma once

#include <QProxyStyle>
#include <QString>

class QAbstractButton;
class QApplication;
class QMessageBox;
class QWidget;

namespace trvx::ui {

// Room a window manager's title bar takes besides the title: the window's icon, the close
// (and often a help) button and the margins around them.
inline constexpr int kTitleBarReserve = 96;
// Least room, both sides together, between a push button's text (and icon) and its outer
// edge: a frame and some air on each side, whatever the style grants.
inline constexpr int kButtonTextClearance = 16;

// The width a window needs so that its title shows whole beside the window manager's
// buttons, in the bold face title bars use.
int TitleWidthNeeded(const QString& title);
// The width a push button needs so that its text keeps clear of its frame.
int PushButtonWidthNeeded(const QAbstractButton& button);

// Makes `window` at least as wide as its title needs.
void FitTitle(QWidget& window);
// The same for a message box, which sizes itself from its texts alone.
void FitTitle(QMessageBox& box);

// The style of every window of ours: the desktop's (or `baseKey`), with push buttons at least
// PushButtonWidthNeeded wide, so a long text never touches the frame at any text scale.
class RoomyButtonStyle : public QProxyStyle {
 public:
  explicit RoomyButtonStyle(const QString& baseKey = QString());
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                         const QWidget* widget) const override;
};

// Room for the texts of every window of `app`: wraps its current style in RoomyButtonStyle,
// and fits every window to its title (FitTitle) when it is first shown. Called again after
// the style was replaced, it wraps the new one.
void UseRoomForTexts(QApplication& app);

}  // namespace trvx::ui
