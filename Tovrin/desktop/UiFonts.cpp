#include "desktop/UiFonts.h"

#include <QApplication>

namespace tovrin::desktop {

QStringList simplifiedChineseFamilies() {
  return {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
          QStringLiteral("WenQuanYi Micro Hei")};
}

namespace {

QFont withFamilies(const QFont& font, const QStringList& first, const QStringList& then) {
  QStringList families = first;
  for (const QString& f : then)
    if (!families.contains(f)) families << f;
  QFont out = font;
  out.setFamilies(families);
  return out;
}

QStringList ownFamilies(const QFont& font) {
  return font.families().isEmpty() ? QStringList{font.family()} : font.families();
}

}  // namespace

QFont preferringSimplifiedChinese(const QFont& font) {
  // The font's own families stay last: the system's choice wherever none of ours is installed.
  return withFamilies(font, simplifiedChineseFamilies(), ownFamilies(font));
}

QFont withSimplifiedChineseFallback(const QFont& font) {
  return withFamilies(font, ownFamilies(font), simplifiedChineseFamilies());
}

void useSimplifiedChineseFaces() { QApplication::setFont(preferringSimplifiedChinese(QApplication::font())); }

}  // namespace tovrin::desktop
