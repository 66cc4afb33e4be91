// Which face draws Chinese text under the session's C.UTF-8 locale, where fontconfig's
// own first choice for Han characters is a Japanese face.
#include <QApplication>
#include <QFontInfo>
#include <QMenu>

#include <gtest/gtest.h>

#include "desktop/DrawingFace.h"
#include "desktop/HUDView.h"
#include "desktop/UiFonts.h"

namespace tovrin::desktop {
namespace {

using test::facesDrawing;

class UiFontsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = QApplication::font(); }
  void TearDown() override { QApplication::setFont(saved_); }
  QFont saved_;
};

TEST_F(UiFontsSessionTest, HanCharactersAreDrawnInASimplifiedChineseFaceInTheWindowsHudAndMenus) {
  ASSERT_EQ(qgetenv("LC_ALL"), QByteArray("C.UTF-8"));
  useSimplifiedChineseFaces();
  QMenu menu;
  const std::pair<const char*, QFont> fonts[] = {
      {"application", QApplication::font()},
      {"HUD", hud::textFont()},
      {"menu", menu.font()},
      {"monospaced with fallback", withSimplifiedChineseFallback(QFont(QStringLiteral("DejaVu Sans Mono")))},
  };
  for (const auto& [where, font] : fonts) {
    SCOPED_TRACE(where);
    const QStringList faces = facesDrawing(QStringLiteral("直"), font);
    ASSERT_EQ(faces.size(), 1);
    EXPECT_TRUE(simplifiedChineseFamilies().contains(faces.front())) << faces.front().toStdString();
  }
  // The Latin text of a monospaced field stays monospaced.
  EXPECT_EQ(facesDrawing(QStringLiteral("https"), withSimplifiedChineseFallback(QFont(QStringLiteral("DejaVu Sans Mono")))),
            QStringList{QStringLiteral("DejaVu Sans Mono")});
}

}  // namespace
}  // namespace tovrin::desktop
