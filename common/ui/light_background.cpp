/*
 * Overrides the widget's own palette in all three colour groups, then has it paint its background.
 */
#include "common/ui/light_background.h"

#include <QPalette>
#include <QWidget>

namespace trvx::ui {

void KeepLightBackground(QWidget* widget) {
  // Starting from the present palette keeps the roles not set below, such as the highlight.
  QPalette p = widget->palette();
  const QColor paper(255, 255, 255);
  const QColor face(240, 240, 240);
  const QColor ink(0, 0, 0);
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    // Disabled text stays grey, or it would look the same as enabled text.
    const QColor text = g == QPalette::Disabled ? QColor(120, 120, 120) : ink;
    p.setColor(g, QPalette::Window, face);
    p.setColor(g, QPalette::Base, paper);
    p.setColor(g, QPalette::AlternateBase, face);
    p.setColor(g, QPalette::Button, face);
    p.setColor(g, QPalette::WindowText, text);
    p.setColor(g, QPalette::Text, text);
    p.setColor(g, QPalette::ButtonText, text);
    p.setColor(g, QPalette::PlaceholderText, QColor(120, 120, 120));
  }
  widget->setPalette(p);
  // A child widget does not fill its background by default, so a dark parent could show through.
  widget->setAutoFillBackground(true);
}

}  // namespace trvx::ui
