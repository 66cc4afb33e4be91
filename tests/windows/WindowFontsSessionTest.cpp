// The windows' text styles keep the application's Simplified Chinese faces (they start
// from the application font and only change size and weight).
#include <QApplication>

#include <gtest/gtest.h>

#include "desktop/DrawingFace.h"
#include "desktop/UiFonts.h"
#include "windows/EditorPieces.h"

namespace tovrin::windows {
namespace {

TEST(WindowFontsSessionTest, EveryTextStyleDrawsHanInASimplifiedChineseFace) {
  const QFont saved = QApplication::font();
  desktop::useSimplifiedChineseFaces();
  for (TextStyle style : {TextStyle::Body, TextStyle::Callout, TextStyle::Caption, TextStyle::Caption2,
                          TextStyle::Headline, TextStyle::Title3, TextStyle::Title2}) {
    for (QFont::Weight weight : {QFont::Normal, QFont::DemiBold}) {
      const QStringList faces = test::facesDrawing(QStringLiteral("直出"), textFont(style, weight));
      ASSERT_EQ(faces.size(), 1);
      EXPECT_TRUE(desktop::simplifiedChineseFamilies().contains(faces.front()))
          << int(style) << " " << int(weight) << " " << faces.front().toStdString();
    }
  }
  QApplication::setFont(saved);
}

}  // namespace
}  // namespace tovrin::windows
