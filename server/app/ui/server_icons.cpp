/*
 * Paints each icon with QPainter on a grid of 64 by 64 units. LookOf turns the icon number into a
 * tile colour, a sign and a simulation mark; ServerPixmap paints the tile, calls DrawSign for the
 * sign and adds the mark on top. One scale factor set in ServerPixmap fits the grid to the wanted
 * size, so the drawing helpers use fixed coordinates. Pen and brush carry over from one step to
 * the next, so a step must set the ones it depends on.
 */
#include "server/app/ui/server_icons.h"

#include <QPainter>
#include <QPainterPath>

namespace trvx::ui {
namespace {

enum class Sign { kBolt, kBattery, kBatteryLow, kDown, kUp, kBypass, kCross, kQuestion };

struct Look {
  QColor tile;
  Sign sign;
  bool simulated;
};

Look LookOf(int id) {
  switch (id) {
    case 128:
      return {QColor(0x1f, 0x3a, 0x68), Sign::kBolt, false};
    case 130:
      return {QColor(0x2e, 0x9d, 0x3a), Sign::kBolt, false};  // normal
    case 131:
      return {QColor(0xe8, 0x90, 0x1a), Sign::kBattery, false};  // on battery
    case 132:
      return {QColor(0xd3, 0x2f, 0x2f), Sign::kBatteryLow, false};  // battery low
    case 133:
      return {QColor(0x1e, 0x6f, 0xd0), Sign::kDown, false};  // reducing
    case 134:
      return {QColor(0x5a, 0x4b, 0xd1), Sign::kUp, false};  // boosting
    case 135:
      return {QColor(0xb8, 0x96, 0x00), Sign::kBypass, false};  // on bypass
    case 136:
      return {QColor(0x55, 0x55, 0x55), Sign::kCross, false};  // off, no comm.
    // The simulated pictures repeat the colour and sign of 130, 131, 132 and 136; only the flag
    // differs, so a change to one of those belongs in both places.
    case 138:
      return {QColor(0x2e, 0x9d, 0x3a), Sign::kBolt, true};
    case 139:
      return {QColor(0xe8, 0x90, 0x1a), Sign::kBattery, true};
    case 140:
      return {QColor(0xd3, 0x2f, 0x2f), Sign::kBatteryLow, true};
    case 141:
      return {QColor(0x55, 0x55, 0x55), Sign::kCross, true};
    default:
      return {QColor(0x9e, 0x9e, 0x9e), Sign::kQuestion, false};  // 137: not known
  }
}

// `fill` is the charged share of the 24 units inside the case: 0.7 gives a bar 16.8 units wide,
// 0.2 one of 4.8.
void DrawBattery(QPainter& p, qreal fill, bool low) {
  QPen pen(Qt::white, 4);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  QRectF body(14, 20, 32, 24);
  p.drawRoundedRect(body, 3, 3);
  p.setBrush(Qt::white);
  p.drawRect(QRectF(47, 27, 4, 10));
  p.setPen(Qt::NoPen);
  p.drawRect(QRectF(18, 24, 24 * fill, 16));
  // The exclamation mark is white like the bar, so it shows only while the bar ends left of it: at
  // 0.2 the bar stops at x 22.8, well short of the mark at 36.
  if (low) {
    p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(36, 24), QPointF(36, 33));
    p.drawPoint(QPointF(36, 39));
  }
}

// The down arrow is the up arrow mirrored in height, each y becoming 64 - y (10 to 54, 30 to 34);
// closeSubpath() adds the last edge back to the tip.
void DrawArrow(QPainter& p, bool up) {
  QPainterPath path;
  if (up) {
    path.moveTo(32, 10);
    path.lineTo(50, 30);
    path.lineTo(39, 30);
    path.lineTo(39, 54);
    path.lineTo(25, 54);
    path.lineTo(25, 30);
    path.lineTo(14, 30);
  } else {
    path.moveTo(32, 54);
    path.lineTo(50, 34);
    path.lineTo(39, 34);
    path.lineTo(39, 10);
    path.lineTo(25, 10);
    path.lineTo(25, 34);
    path.lineTo(14, 34);
  }
  path.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawPath(path);
}

void DrawSign(QPainter& p, Sign sign) {
  // Without a default, a compiler that checks enum switches can report a new Sign that has no
  // drawing.
  switch (sign) {
    case Sign::kBolt: {
      QPainterPath bolt;
      bolt.moveTo(36, 8);
      bolt.lineTo(16, 36);
      bolt.lineTo(30, 36);
      bolt.lineTo(26, 56);
      bolt.lineTo(48, 26);
      bolt.lineTo(34, 26);
      bolt.closeSubpath();
      p.setPen(Qt::NoPen);
      p.setBrush(Qt::white);
      p.drawPath(bolt);
      break;
    }
    case Sign::kBattery:
      DrawBattery(p, 0.7, false);
      break;
    case Sign::kBatteryLow:
      DrawBattery(p, 0.2, true);
      break;
    case Sign::kDown:
      DrawArrow(p, false);
      break;
    case Sign::kUp:
      DrawArrow(p, true);
      break;
    case Sign::kBypass: {
      // A line that goes round the box in the middle.
      p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      // The brush still holds the tile colour from ServerPixmap; drawPath() would fill the area
      // under the line with it and cover the top of the box.
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRectF(24, 34, 16, 14));
      QPainterPath path;
      path.moveTo(10, 40);
      path.lineTo(16, 40);
      path.lineTo(16, 18);
      path.lineTo(48, 18);
      path.lineTo(48, 40);
      path.lineTo(54, 40);
      p.drawPath(path);
      break;
    }
    case Sign::kCross:
      p.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(19, 19), QPointF(45, 45));
      p.drawLine(QPointF(45, 19), QPointF(19, 45));
      break;
    case Sign::kQuestion: {
      QFont f;
      f.setPixelSize(44);
      f.setBold(true);
      p.setFont(f);
      p.setPen(Qt::white);
      p.drawText(QRectF(0, 0, 64, 64), Qt::AlignCenter, QStringLiteral("?"));
      break;
    }
  }
}

}  // namespace

QPixmap ServerPixmap(int id, int size) {
  Look look = LookOf(id);
  QPixmap pm(size, size);
  // A new pixmap has undefined contents; clearing it keeps the corners outside the rounded tile
  // transparent.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // The divisor is a floating-point number because size / 64 in integers would be 0 for small
  // icons; size 16 gives 0.25, so the 60-unit tile becomes 15 pixels wide.
  p.scale(size / 64.0, size / 64.0);
  p.setPen(Qt::NoPen);
  p.setBrush(look.tile);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
  DrawSign(p, look.sign);
  // Painted after the sign so that the badge lies on top, for example over the end of the cross at
  // (45, 45).
  if (look.simulated) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 3, Qt::DashLine));
    p.drawRoundedRect(QRectF(4, 4, 56, 56), 10, 10);
    p.setPen(QPen(Qt::black, 2));
    p.setBrush(QColor(0xff, 0xd7, 0x00));
    p.drawEllipse(QRectF(38, 38, 24, 24));
    QFont f;
    f.setPixelSize(18);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(QRectF(38, 38, 24, 24), Qt::AlignCenter, QStringLiteral("S"));
  }
  return pm;
}

QIcon ServerIcon(int id) {
  QIcon icon;
  // Each size is painted separately, so at these sizes the icon need not be scaled from another
  // bitmap.
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(ServerPixmap(id, size));
  return icon;
}

}  // namespace trvx::ui
