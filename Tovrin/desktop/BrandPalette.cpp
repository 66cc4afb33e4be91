#include "desktop/BrandPalette.h"

#include <QGuiApplication>
#include <QPalette>

namespace tovrin::desktop::brand {

QColor rgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b), 1.0f); }

QColor accent() { return QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight); }

QColor teal() {
  static const QColor c = rgb(31 / 255.0, 102 / 255.0, 112 / 255.0);
  return c;
}
QColor coral() {
  static const QColor c = rgb(224 / 255.0, 122 / 255.0, 82 / 255.0);
  return c;
}
QColor rust() {
  static const QColor c = rgb(180 / 255.0, 85 / 255.0, 47 / 255.0);
  return c;
}
QColor mint() {
  static const QColor c = rgb(228 / 255.0, 240 / 255.0, 238 / 255.0);
  return c;
}
QColor ink() {
  static const QColor c = rgb(30 / 255.0, 52 / 255.0, 56 / 255.0);
  return c;
}

}  // namespace tovrin::desktop::brand
