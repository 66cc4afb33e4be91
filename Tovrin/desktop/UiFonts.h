#pragma once
// The faces the app draws its Chinese text in. Han characters have regional forms, and
// fontconfig's first choice for them follows the locale (Japanese forms under C or
// English locales), so the app names Simplified Chinese faces first whatever the locale.
#include <QFont>
#include <QStringList>

namespace tovrin::desktop {

// "Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei", in that order.
QStringList simplifiedChineseFamilies();

// `font` with the Simplified Chinese faces put before its own families (the Latin text
// of the first face found is used too).
QFont preferringSimplifiedChinese(const QFont& font);
// `font` (for instance a monospaced one) keeping its own families first, with the
// Simplified Chinese faces right after them for the characters it lacks.
QFont withSimplifiedChineseFallback(const QFont& font);

// Makes the application font (and so every window, the HUD and the menus, which start
// from it) prefer the Simplified Chinese faces. Called once at launch, after the
// application object exists.
void useSimplifiedChineseFaces();

}  // namespace tovrin::desktop
