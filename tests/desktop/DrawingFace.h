#pragma once
// The face that actually draws a text, as Qt's text layout picks it (fallbacks included).
#include <QFont>
#include <QGlyphRun>
#include <QRawFont>
#include <QStringList>
#include <QTextLayout>

namespace tovrin::test {

// The families of the faces that draw `text` in `font`, one per run of glyphs.
inline QStringList facesDrawing(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  QStringList out;
  for (const QGlyphRun& run : layout.glyphRuns()) out << run.rawFont().familyName();
  return out;
}

}  // namespace tovrin::test
