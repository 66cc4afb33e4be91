// The windows' text styles keep the application's Simplified Chinese faces (they start
// from the application font and only change size and weight).
#include <QApplication>
#include <QGlyphRun>
#include <QTextLayout>

#include <gtest/gtest.h>

#include "desktop/UiFonts.h"
#include "windows/EditorPieces.h"

namespace tovrin::windows {
namespace {

QString faceDrawing(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  const auto runs = layout.glyphRuns();
  return runs.size() == 1 ? runs.front().rawFont().familyName() : QString();
}

TEST(WindowFontsSessionTest, EveryTextStyleDrawsHanInASimplifiedChineseFace) {
  const QFont saved = QApplication::font();
  desktop::useSimplifiedChineseFaces();
  for (TextStyle style : {TextStyle::Body, TextStyle::Callout, TextStyle::Caption, TextStyle::Caption2,
                          TextStyle::Headline, TextStyle::Title3, TextStyle::Title2}) {
    for (QFont::Weight weight : {QFont::Normal, QFont::DemiBold}) {
      const QString face = faceDrawing(QStringLiteral("直出"), textFont(style, weight));
      EXPECT_TRUE(desktop::simplifiedChineseFamilies().contains(face))
          << int(style) << " " << int(weight) << " " << face.toStdString();
    }
  }
  QApplication::setFont(saved);
}

}  // namespace
}  // namespace tovrin::windows
