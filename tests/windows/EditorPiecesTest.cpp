#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include "windows/EditorPieces.h"

namespace tovrin::windows {
namespace {

TEST(EditorPiecesTest, FieldLookPadsAndRoundsEveryFieldKindOnce) {
  QLineEdit line;
  QPlainTextEdit body;
  QLineEdit secret;
  secret.setEchoMode(QLineEdit::Password);
  for (QWidget* field : {static_cast<QWidget*>(&line), static_cast<QWidget*>(&body), static_cast<QWidget*>(&secret)}) {
    settingsFieldStyle(field);
    const QString sheet = field->styleSheet();
    EXPECT_TRUE(sheet.contains(QStringLiteral("padding: 7px 10px"))) << sheet.toStdString();
    EXPECT_TRUE(sheet.contains(QStringLiteral("border-radius: 7px")));
    EXPECT_TRUE(sheet.contains(QStringLiteral(",30)")));  // the hairline at 12 % (30 of 255)
  }
}

TEST(EditorPiecesTest, BannerFollowsTheEditedTextAndCancels) {
  int cancels = 0;
  EditingBanner* banner = editingBanner(QStringLiteral("Tovrin"), [&] { ++cancels; });
  EXPECT_EQ(banner->text(), QStringLiteral("正在编辑「Tovrin」"));
  banner->setEditedText(QStringLiteral("Tov"));
  EXPECT_EQ(banner->text(), QStringLiteral("正在编辑「Tov」"));
  auto* cancel = banner->findChild<QAbstractButton*>(QStringLiteral("cancelEditButton"));
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->text(), QStringLiteral("取消编辑"));
  cancel->click();
  EXPECT_EQ(cancels, 1);
  delete banner;
}

TEST(EditorPiecesTest, SymbolsComeFromTheSymbolicThemeInTheirTint) {
  const QIcon trash = deleteIcon();
  ASSERT_FALSE(trash.isNull());
  const QImage img = symbolIcon(QStringLiteral("user-trash-symbolic"), QColor(255, 0, 0), 16).pixmap(16, 16).toImage();
  int red = 0, other = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.alpha() == 0) continue;
      (c.red() > 200 && c.green() < 40 && c.blue() < 40 ? red : other)++;
    }
  EXPECT_GT(red, 10);
  EXPECT_EQ(other, 0);
  EXPECT_TRUE(symbolIcon(QStringLiteral("no-such-symbol-anywhere"), Qt::red).isNull());

  QToolButton* del = makeDeleteButton();
  EXPECT_TRUE(del->autoRaise());
  EXPECT_FALSE(del->icon().isNull());
  delete del;
}

}  // namespace
}  // namespace tovrin::windows
