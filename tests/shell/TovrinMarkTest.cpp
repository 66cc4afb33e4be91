// The tray mark: probes at design points of a 116 px rendering, where one design unit is
// one pixel and the ring's centre (96, 88) falls on pixel (58, 58).
#include <QImage>
#include <gtest/gtest.h>

#include <cmath>

#include "shell/TovrinMark.h"

using tovrin::app::Phase;
using tovrin::shell::TovrinMark;

namespace {

const QColor kMono(0x26, 0x26, 0x26);

QImage render(const Phase& phase) { return TovrinMark::forPhase(phase, kMono).image(116); }

QPoint pixel(double x, double y) { return QPoint(int(std::lround(x - 96 + 58)), int(std::lround(y - 88 + 58))); }
QPoint onCircle(double degrees, double r) {
  const double a = degrees * M_PI / 180;
  return pixel(96 + r * std::cos(a), 88 + r * std::sin(a));
}
int alphaAt(const QImage& img, QPoint p) { return qAlpha(img.pixel(p)); }
bool opaque(const QImage& img, QPoint p) { return alphaAt(img, p) > 200; }
bool clear(const QImage& img, QPoint p) { return alphaAt(img, p) < 30; }
bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 && std::abs(a.blue() - b.blue()) <= 3;
}

}  // namespace

TEST(TovrinMark, EachPhaseDrawsItsShape) {
  const QImage idle = render(Phase::idle());
  const QImage processing = render(Phase::processing());
  const QImage exclaim = render(Phase::needsPermission());
  struct Probe {
    const char* what;
    QPoint at;
    int idle, processing, exclaim;  // 1 opaque, 0 clear, -1 not asked
  };
  const Probe probes[] = {
      {"ring at 15°", onCircle(15, 50), 1, 0, 1},
      {"ring at 30° (inside the idle gap)", onCircle(30, 50), 0, 0, -1},
      {"left bar", pixel(76, 88), 1, 1, 0},
      {"exclamation dot", pixel(96, 111), 0, 0, 1},
      {"ring at 180°", onCircle(180, 50), 1, 1, 1},
      {"tail at 45°, r 56", onCircle(45, 56), 1, 1, 1},
      {"exclamation stroke above the bars", pixel(96, 60), 0, 0, 1},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    for (auto [img, want] : {std::pair{&idle, p.idle}, std::pair{&processing, p.processing}, std::pair{&exclaim, p.exclaim}}) {
      if (want == 1) EXPECT_TRUE(opaque(*img, p.at)) << alphaAt(*img, p.at);
      if (want == 0) EXPECT_TRUE(clear(*img, p.at)) << alphaAt(*img, p.at);
    }
  }
  // The processing opening is 2 × 38° (the round caps reach 6° into it).
  EXPECT_TRUE(clear(processing, onCircle(75, 50)));
  EXPECT_TRUE(opaque(processing, onCircle(0, 50)));
  // The exclamation opening is 2 × 20°: 20° from the gap's centre is clear, 30° is ring.
  EXPECT_TRUE(clear(exclaim, onCircle(45 - 12, 50)));
  EXPECT_TRUE(opaque(exclaim, onCircle(45 - 32, 50)));
}

TEST(TovrinMark, OnlyRecordingIsColoured) {
  const QImage rec = render(Phase::recording());
  EXPECT_TRUE(near(rec.pixelColor(onCircle(180, 50)), QColor(0xB4, 0x55, 0x2F))) << rec.pixelColor(onCircle(180, 50)).name().toStdString();
  EXPECT_TRUE(near(rec.pixelColor(pixel(76, 88)), QColor(0xE0, 0x7A, 0x52))) << rec.pixelColor(pixel(76, 88)).name().toStdString();
  EXPECT_TRUE(near(rec.pixelColor(onCircle(45, 56)), QColor(0xB4, 0x55, 0x2F)));
  for (const Phase& phase : {Phase::idle(), Phase::processing(), Phase::needsPermission(), Phase::failed("x")}) {
    const QImage img = render(phase);
    EXPECT_TRUE(near(img.pixelColor(onCircle(180, 50)), kMono));
    const TovrinMark m = TovrinMark::forPhase(phase, kMono);
    EXPECT_TRUE(m.ringColor == kMono && m.barColor == kMono && m.tailColor == kMono);
  }
}

TEST(TovrinMark, EveryFailureLooksLikeTheMissingPermission) {
  EXPECT_EQ(render(Phase::failed("a")), render(Phase::failed("b")));
  EXPECT_EQ(render(Phase::failed("a")), render(Phase::needsPermission()));
  EXPECT_NE(render(Phase::idle()), render(Phase::processing()));
  EXPECT_TRUE(TovrinMark::sameLook(Phase::failed("a"), Phase::needsPermission()));
  EXPECT_FALSE(TovrinMark::sameLook(Phase::idle(), Phase::recording()));
  const TovrinMark m = TovrinMark::forPhase(Phase::failed("a"), kMono);
  EXPECT_TRUE(m.exclaim);
  EXPECT_EQ(m.open, 20);
  EXPECT_TRUE(TovrinMark::forPhase(Phase::processing(), kMono).ringGap);
}

TEST(TovrinMark, ABarShorterThanItsWidthIsARoundDot) {
  TovrinMark m = TovrinMark::forPhase(Phase::idle(), kMono);
  m.bars = {10};
  const QImage img = m.image(116);
  EXPECT_TRUE(opaque(img, pixel(96, 88)));
  EXPECT_TRUE(opaque(img, pixel(96, 88 - 6)));   // inside the 15 px dot
  EXPECT_TRUE(clear(img, pixel(96, 88 - 10)));   // beyond its radius of 7.5
  EXPECT_TRUE(clear(img, pixel(96 + 10, 88)));
}

TEST(TovrinMark, TheTrayIconHasEverySizeTraysAskFor) {
  const QIcon icon = TovrinMark::menuBarImage(Phase::idle(), kMono);
  EXPECT_FALSE(icon.availableSizes().isEmpty());
  EXPECT_FALSE(icon.pixmap(22, 22).isNull());
  EXPECT_FALSE(icon.pixmap(64, 64).isNull());
  // 18 px: the ring's radius is 50 × 18/116 ≈ 7.76 px, so its left edge is opaque near x = 1.2.
  const QImage small = TovrinMark::forPhase(Phase::idle(), kMono).image(18);
  EXPECT_GT(qAlpha(small.pixel(1, 9)), 60);
  EXPECT_EQ(qAlpha(small.pixel(0, 0)), 0);
  EXPECT_GT(qAlpha(small.pixel(9, 9)), 60) << "the middle bar";
}

TEST(TovrinMark, TheMonochromeColourReadsOnThePanel) {
  EXPECT_GT(TovrinMark::monochromeFor(QColor(0x20, 0x20, 0x20)).lightnessF(), 0.8);
  EXPECT_LT(TovrinMark::monochromeFor(QColor(0xF0, 0xF0, 0xF0)).lightnessF(), 0.2);
}
