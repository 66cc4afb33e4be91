// The shared components, checked on their rendered pixels over a known background.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>

#include <algorithm>
#include <cstdio>

#include "desktop/BrandPalette.h"
#include "windows/SharedViews.h"
#include "windows/WindowsTestFixture.h"

using namespace tovrin::windows;
namespace brand = tovrin::desktop::brand;

namespace {

// A solid white parent, so a translucent component's pixels are known blends.
struct Backdrop {
  QWidget host;
  explicit Backdrop(QWidget* child, QSize size = {200, 60}) {
    host.setAutoFillBackground(true);
    QPalette pal = host.palette();
    pal.setColor(QPalette::Window, Qt::white);
    host.setPalette(pal);
    host.resize(size);
    child->setParent(&host);
    child->move(10, 10);
    child->resize(child->sizeHint());
    host.show();
  }
  QImage shot() { return host.grab().toImage().convertToFormat(QImage::Format_ARGB32); }
};

QColor blend(const QColor& over, const QColor& under, double alpha) {
  return QColor::fromRgbF(float(over.redF() * alpha + under.redF() * (1 - alpha)),
                          float(over.greenF() * alpha + under.greenF() * (1 - alpha)),
                          float(over.blueF() * alpha + under.blueF() * (1 - alpha)));
}

bool near(const QColor& a, const QColor& b, int tol = 6) {
  return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
         std::abs(a.blue() - b.blue()) <= tol;
}

// Whether some pixel of `img` inside `r` is close to `c`.
bool anyPixelNear(const QImage& img, const QRect& r, const QColor& c, int tol = 30) {
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (near(img.pixelColor(x, y), c, tol)) return true;
  return false;
}

}  // namespace

TEST(BrandButtonTest, OpacityFollowsEnabledAndPressedStates) {
  auto* b = new BrandButton(QStringLiteral("保存"), true);
  b->setObjectName("button");
  Backdrop d(b);
  // A spot of the fill with no text on it: the left inset.
  const QPoint fillSpot = b->geometry().topLeft() + QPoint(4, b->height() / 2);

  EXPECT_TRUE(near(d.shot().pixelColor(fillSpot), brand::accent()));
  tovrin::test::mousePress(b);
  EXPECT_DOUBLE_EQ(b->paintOpacity(), 0.75);
  EXPECT_TRUE(near(d.shot().pixelColor(fillSpot), blend(brand::accent(), Qt::white, 0.75)));
  tovrin::test::mouseRelease(b);

  b->setEnabled(false);
  const QColor disabled = blend(brand::accent(), Qt::white, 0.4);
  EXPECT_TRUE(near(d.shot().pixelColor(fillSpot), disabled));
  // Pressing a disabled button changes nothing.
  tovrin::test::mousePress(b);
  EXPECT_DOUBLE_EQ(b->paintOpacity(), 0.4);
  EXPECT_TRUE(near(d.shot().pixelColor(fillSpot), disabled));
  tovrin::test::mouseRelease(b);
}

TEST(BrandButtonTest, ProminentIsWhiteOnAccentAndQuietIsTealOnMint) {
  struct Case {
    bool prominent;
    QColor fill, text;
  };
  for (const Case& c : {Case{true, brand::accent(), Qt::white}, Case{false, brand::mint(), brand::teal()}}) {
    auto* b = new BrandButton(QStringLiteral("测试连接"), c.prominent);
    Backdrop d(b);
    const QImage img = d.shot();
    const QRect r = b->geometry();
    EXPECT_TRUE(near(img.pixelColor(r.left() + 4, r.center().y()), c.fill)) << c.prominent;
    EXPECT_TRUE(anyPixelNear(img, r.adjusted(14, 6, -14, -6), c.text, 40)) << c.prominent;
    // Insets 14 / 6 around the text.
    const QFontMetrics fm(b->font());
    EXPECT_EQ(b->sizeHint(), QSize(fm.horizontalAdvance(b->text()) + 28, fm.height() + 12));
    EXPECT_FALSE(b->autoDefault());
  }
}

TEST(TagLabelTest, CapsuleIsTheColourAtFifteenPercent) {
  const QColor coral = brand::coral();
  auto* t = new TagLabel(QStringLiteral("跳过润色"), coral);
  Backdrop d(t);
  const QImage img = d.shot();
  const QRect r = t->geometry();
  // Inside the capsule, left of the text (the 7 px inset).
  EXPECT_TRUE(near(img.pixelColor(r.left() + 4, r.center().y()), blend(coral, Qt::white, 0.15), 4));
  EXPECT_TRUE(anyPixelNear(img, r, coral, 50));
}

TEST(RowIconTest, IsAThirtyPixelMintTileWithTheTintedSymbol) {
  auto* icon = new RowIcon(QStringLiteral("cpu"), brand::teal());
  Backdrop d(icon);
  EXPECT_EQ(icon->size(), QSize(30, 30));
  EXPECT_EQ(icon->minimumSize(), QSize(30, 30));
  EXPECT_EQ(icon->maximumSize(), QSize(30, 30));
  const QImage img = d.shot();
  const QRect r = icon->geometry();
  EXPECT_TRUE(near(img.pixelColor(r.left() + 4, r.top() + 15), brand::mint()));
  EXPECT_TRUE(anyPixelNear(img, r.adjusted(7, 7, -7, -7), brand::teal(), 30));
}

// Every symbol the windows draw.
constexpr const char* kSymbols[] = {
    "cpu",           "character.book.closed", "arrow.left.arrow.right", "square.grid.2x2", "gearshape",
    "waveform",      "dot.radiowaves.left.and.right", "ellipsis.circle", "plus.circle.fill", "plus",
    "pencil",        "checkmark.circle.fill", "exclamationmark.triangle.fill", "app.dashed", "trash",
    "hand.raised.fill", "key.fill", "mic.fill", "accessibility", "keyboard", "magnifyingglass", "doc.on.doc", "clock"};

// How far two pictures of one size differ in coverage (alpha, 0-255): the mean over all
// pixels and the largest.
struct AlphaDifference {
  double mean = 0;
  int largest = 0;
};
AlphaDifference alphaDifference(const QImage& a, const QImage& b) {
  AlphaDifference d;
  const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
  long total = 0;
  for (int row = 0; row < x.height(); ++row)
    for (int col = 0; col < x.width(); ++col) {
      const int delta = std::abs(qAlpha(x.pixel(col, row)) - qAlpha(y.pixel(col, row)));
      total += delta;
      d.largest = std::max(d.largest, delta);
    }
  d.mean = double(total) / (x.width() * x.height());
  return d;
}

// The symbol drawn for a 2x screen, brought down to 1x, against the one drawn for 1x:
// the same shape, whole (not its magnified centre) and of the same logical size.
AlphaDifference twiceAgainstOnce(const QPixmap& one, const QPixmap& two, int size) {
  EXPECT_EQ(one.size(), QSize(size, size));
  EXPECT_EQ(two.size(), QSize(2 * size, 2 * size));
  EXPECT_EQ(two.devicePixelRatio(), 2.0);
  EXPECT_EQ(two.deviceIndependentSize(), QSizeF(size, size));
  const QImage down = two.toImage().scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return alphaDifference(one.toImage(), down);
}

TEST(IconsTest, EverySymbolIsDrawnWholeAtTheScreensPixelRatio) {
  double worstMean = 0;
  int worstLargest = 0;
  for (const char* name : kSymbols) {
    for (const int size : {14, 15, 20}) {
      const AlphaDifference d = twiceAgainstOnce(icons::tinted(QString::fromLatin1(name), Qt::black, size, 1.0),
                                                 icons::tinted(QString::fromLatin1(name), Qt::black, size, 2.0), size);
      std::printf("  %-30s %2d px: 2x scaled down vs 1x: mean alpha difference %5.2f, largest %3d\n", name, size,
                  d.mean, d.largest);
      worstMean = std::max(worstMean, d.mean);
      worstLargest = std::max(worstLargest, d.largest);
      EXPECT_LT(d.mean, 12.0) << name << " at " << size;
    }
  }
  std::printf("worst over all symbols: mean %.2f, largest %d (of 255)\n", worstMean, worstLargest);
  // A ratio that is not whole keeps the logical size too.
  const QPixmap odd = icons::tinted(QStringLiteral("gearshape"), Qt::black, 15, 1.5);
  EXPECT_EQ(odd.devicePixelRatio(), 1.5);
  EXPECT_NEAR(odd.deviceIndependentSize().width(), 15.0, 0.5);
}

TEST(IconsTest, ThemeSymbolsAnswerEveryRatioTheyAreAskedFor) {
  const QIcon trash = symbolIcon(QStringLiteral("user-trash-symbolic"), Qt::black, 16);
  const AlphaDifference d = twiceAgainstOnce(trash.pixmap(QSize(16, 16), 1.0), trash.pixmap(QSize(16, 16), 2.0), 16);
  std::printf("user-trash-symbolic icon 16 px: 2x scaled down vs 1x: mean %.2f, largest %d\n", d.mean, d.largest);
  EXPECT_LT(d.mean, 12.0);
}

TEST(IconsTest, EverySymbolTheWindowsUseIsFound) {
  for (const char* name : kSymbols) {
    EXPECT_FALSE(icons::symbol(QString::fromLatin1(name)).isNull()) << name;
    const QImage img = icons::tinted(QString::fromLatin1(name), Qt::red, 16).toImage();
    EXPECT_TRUE(anyPixelNear(img, img.rect(), Qt::red, 10)) << name;
  }
  EXPECT_TRUE(icons::symbol(QStringLiteral("no.such.symbol")).isNull());
}

TEST(ElidedLabelTest, CutsToItsWidthAndKeepsTheFullText) {
  const QString hint = QStringLiteral("prompt to an AI — preserve wording precisely; keep imperative form");
  QWidget host;
  auto* l = new ElidedLabel(hint, &host);
  l->resize(80, 20);
  host.show();
  EXPECT_TRUE(l->text().endsWith(QStringLiteral("…")));
  EXPECT_EQ(l->fullText(), hint);
  EXPECT_EQ(l->toolTip(), hint);
  l->resize(2000, 20);
  EXPECT_EQ(l->text(), hint);
  EXPECT_TRUE(l->toolTip().isEmpty());
}

TEST(FormSectionTest, RowsGetDividersAndClearRemovesThem) {
  FormSection s(QStringLiteral("头"), QStringLiteral("尾"));
  s.addRow(new EmptyRow(QStringLiteral("一")));
  s.addRow(new EmptyRow(QStringLiteral("二")));
  EXPECT_EQ(s.rowCount(), 2);
  EXPECT_EQ(s.headerLabel()->text(), QStringLiteral("头"));
  EXPECT_EQ(s.footerLabel()->text(), QStringLiteral("尾"));
  s.clearRows();
  EXPECT_EQ(s.rowCount(), 0);
  FormSection bare;
  EXPECT_EQ(bare.headerLabel(), nullptr);
  EXPECT_TRUE(bare.footerLabel()->isHidden());
}
