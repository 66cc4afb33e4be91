#pragma once
// The program's own colours, shared by the HUD, the tray mark and the windows.
#include <QColor>

namespace tovrin::desktop::brand {

// sRGB from fractions (byte / 255), fully opaque.
QColor rgb(double r, double g, double b);

// The desktop's accent (the palette's Highlight), read afresh on every call so it
// follows the user's theme; repaint on QEvent::ApplicationPaletteChange.
QColor accent();
QColor teal();   // #1F6670
QColor coral();  // #E07A52
QColor rust();   // #B4552F
QColor mint();   // #E4F0EE
QColor ink();    // #1E3438

}  // namespace tovrin::desktop::brand
