#include "client/core/ui/client_icons.h"

#include <QPainter>
#include <QPainterPath>

namespace trvx::ui {

namespace {

// A plug-and-shield sign: a rounded tile in the state's colour with a white lightning bolt;
// the alarm picture carries an exclamation mark instead of the bolt's tail, so it reads at
// tray size even for a person who cannot tell red from green.
void Draw(QPainter& p, int id, int size) {
  const QColor tile = id == kTrayAlarm    ? QColor(200, 30, 30)
                      : id == kTrayNormal ? QColor(30, 140, 60)
                                          : QColor(20, 70, 160);
  const qreal s = size;
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(tile);
  p.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.18, s * 0.18);
  p.setBrush(Qt::white);
  if (id == kTrayAlarm) {
    p.drawRoundedRect(QRectF(s * 0.42, s * 0.16, s * 0.16, s * 0.46), s * 0.06, s * 0.06);
    p.drawEllipse(QRectF(s * 0.41, s * 0.68, s * 0.18, s * 0.18));
    return;
  }
  QPainterPath bolt;
  bolt.moveTo(s * 0.58, s * 0.12);
  bolt.lineTo(s * 0.26, s * 0.56);
  bolt.lineTo(s * 0.48, s * 0.56);
  bolt.lineTo(s * 0.40, s * 0.88);
  bolt.lineTo(s * 0.74, s * 0.42);
  bolt.lineTo(s * 0.52, s * 0.42);
  bolt.closeSubpath();
  p.drawPath(bolt);
}

}  // namespace

QPixmap ClientPixmap(int id, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  Draw(p, id, size);
  return pixmap;
}

QIcon ClientIcon(int id) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(ClientPixmap(id, size));
  return icon;
}

}  // namespace trvx::ui
