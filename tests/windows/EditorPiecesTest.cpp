#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/BrandPalette.h"
#include "support/TestSupport.h"
#include "windows/EditorPieces.h"
#include "windows/SharedViews.h"
#include "windows/SnippetsScreen.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

TEST(EditorPiecesTest, FieldLookPadsAndRoundsEveryFieldKindOnce) {
  QLineEdit line;
  QPlainTextEdit body;
  QLineEdit secret;
  secret.setEchoMode(QLineEdit::Password);
  LongTextEdit ours;  // a subclass of our own is styled as the Qt field it is
  const std::pair<QWidget*, const char*> fields[] = {
      {&line, "QLineEdit"}, {&body, "QPlainTextEdit"}, {&secret, "QLineEdit"}, {&ours, "QPlainTextEdit"}};
  for (const auto& [field, selector] : fields) {
    settingsFieldStyle(field);
    const QString sheet = field->styleSheet();
    EXPECT_TRUE(sheet.startsWith(QString::fromLatin1(selector) + QStringLiteral(" {"))) << sheet.toStdString();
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

bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

// The colour a field's left border is drawn in, half-way down.
QColor leftBorder(QWidget* field) {
  const QImage img = field->grab().toImage();
  return img.pixelColor(int(field->devicePixelRatioF()), img.height() / 2);
}

bool activate(QWidget& window) {
  window.show();
  window.activateWindow();
  return test::waitUntil([&] { return QApplication::activeWindow() == &window; });
}

TEST(EditorPiecesTest, TheFocusedFieldAloneHasAnAccentBorder) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* line = new QLineEdit;
  auto* body = new QPlainTextEdit;
  auto* secret = new QLineEdit;
  secret->setEchoMode(QLineEdit::Password);
  const QList<QWidget*> fields = {line, body, secret};
  for (QWidget* f : fields) {
    settingsFieldStyle(f);
    column->addWidget(f);
  }
  ASSERT_TRUE(activate(window));
  const QColor accent = desktop::brand::accent();
  for (QWidget* focused : fields) {
    SCOPED_TRACE(focused->metaObject()->className());
    focused->setFocus();
    ASSERT_TRUE(test::waitUntil([&] { return focused->hasFocus(); }));
    for (QWidget* f : fields)
      EXPECT_EQ(near(leftBorder(f), accent), f == focused) << leftBorder(f).name().toStdString();
  }
}

TEST(EditorPiecesTest, TabGoesFromFieldToFieldNeverToTheScrollAreasAroundThem) {
  // As the settings window: a window-wide scroll area around a screen's scrolling page.
  QWidget window;
  auto* screen = new QWidget;
  FormPage* page = FormPage::fill(screen);
  auto* section = new FormSection(QStringLiteral("热词"));
  auto* first = new QLineEdit;
  auto* second = new QLineEdit;
  for (QLineEdit* f : {first, second}) {
    settingsFieldStyle(f);
    section->addRow(f);
  }
  page->addSection(section);
  setScrollingContent(&window, screen);
  window.resize(400, 300);
  ASSERT_TRUE(activate(window));
  for (int tab = 0; tab < 4; ++tab) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
    test::keyClick(target, Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    EXPECT_TRUE(now == first || now == second) << "Tab " << tab << ": " << (now ? now->metaObject()->className() : "none");
  }
}

}  // namespace
}  // namespace tovrin::windows
