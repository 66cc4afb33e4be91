// The tray mark: probes at design points of a 116 px rendering, where one design unit is
// one pixel and the ring's centre (96, 88) falls on pixel (58, 58).
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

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

// WCAG's relative luminance and contrast ratio of two sRGB colours.
double luminance(QColor c) {
  auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}
double contrast(QColor a, QColor b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QImage over(const QImage& mark, QColor panel) {
  QImage out(mark.size(), QImage::Format_RGB32);
  out.fill(panel);
  QPainter p(&out);
  p.drawImage(0, 0, mark);
  return out;
}

// The share of the mark's outline (its own pixels, where the mark without its halo is at
// least half opaque, next to a pixel that is not) that touches a pixel of at least 3:1
// against the panel once the icon is drawn on it: the shape stands out all round, by the
// mark itself or by its halo. `shape` is the mark without its halo, `icon` with it.
double readableShare(const QImage& shape, const QImage& icon, QColor panel) {
  const QImage shown = over(icon, panel);
  auto inShape = [&](int x, int y) { return shape.valid(x, y) && qAlpha(shape.pixel(x, y)) >= 128; };
  int outline = 0, readable = 0;
  for (int y = 0; y < shape.height(); ++y) {
    for (int x = 0; x < shape.width(); ++x) {
      if (!inShape(x, y)) continue;
      if (inShape(x - 1, y) && inShape(x + 1, y) && inShape(x, y - 1) && inShape(x, y + 1)) continue;
      ++outline;
      double best = 1;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (shown.valid(x + dx, y + dy)) best = std::max(best, contrast(shown.pixelColor(x + dx, y + dy), panel));
      if (best >= 3) ++readable;
    }
  }
  return outline ? double(readable) / outline : 0;
}

// The same geometry with nothing painted under the mark.
TovrinMark withoutHalo(TovrinMark tray) {
  tray.haloColor = tray.barHaloColor = QColor(0, 0, 0, 0);
  return tray;
}

double readableShare(const TovrinMark& tray, int px, QColor panel) {
  return readableShare(withoutHalo(tray).image(px), tray.image(px), panel);
}

// What a panel does with a pixmap larger than its icon.
QImage scaledTo(const QImage& img, int px) {
  return img.convertToFormat(QImage::Format_ARGB32_Premultiplied)
      .scaled(px, px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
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
      if (want == 1) {
        EXPECT_TRUE(opaque(*img, p.at)) << alphaAt(*img, p.at);
      }
      if (want == 0) {
        EXPECT_TRUE(clear(*img, p.at)) << alphaAt(*img, p.at);
      }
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
  // A tray that tells its foreground colour is followed, whatever the app's palette.
  EXPECT_EQ(TovrinMark::monochrome(QColor(0xDD, 0xEE, 0xFF)), QColor(0xDD, 0xEE, 0xFF));
  EXPECT_EQ(TovrinMark::haloFor(QColor(0xDD, 0xEE, 0xFF)), QColor(0x26, 0x26, 0x26));
  EXPECT_EQ(TovrinMark::haloFor(QColor(0x26, 0x26, 0x26)), QColor(0xF2, 0xF2, 0xF2));
}

// The monochrome looks drawn in a colour chosen from the app's palette, which need not be
// the panel's: a light palette (dark mark) on a dark panel is the common mismatch.
TEST(TovrinMark, TheTrayIconReadsOnDarkAndLightPanels) {
  const QColor panels[] = {QColor(0x35, 0x35, 0x35), QColor(0xF0, 0xF0, 0xF0)};
  const std::pair<const char*, Phase> looks[] = {
      {"idle", Phase::idle()}, {"working", Phase::processing()}, {"!", Phase::needsPermission()}};
  for (const QColor mono : {QColor(0x26, 0x26, 0x26), QColor(0xF2, 0xF2, 0xF2)}) {
    const QColor halo = TovrinMark::haloFor(mono);
    for (const QColor panel : panels) {
      const double ink = contrast(mono, panel), rim = contrast(halo, panel);
      std::printf("mark %s with halo %s on %s: mark %.2f:1, halo %.2f:1, mark to halo %.2f:1\n",
                  qPrintable(mono.name()), qPrintable(halo.name()), qPrintable(panel.name()), ink, rim,
                  contrast(mono, halo));
      EXPECT_GE(std::max(ink, rim), 3.0);
      EXPECT_GE(contrast(mono, halo), 3.0) << "a halo the mark does not stand out from hides its shape";
      for (const auto& [name, phase] : looks) {
        for (int px : {16, 22, 24, 32}) {
          const TovrinMark tray = TovrinMark::trayMark(phase, mono);
          const double share = readableShare(tray, px, panel);
          TovrinMark plain = TovrinMark::forPhase(phase, mono);
          std::printf("  %-7s %2d px: %5.1f%% of the outline at >= 3:1 (without the halo %5.1f%%)\n", name, px,
                      100 * share, 100 * readableShare(plain, px, panel));
          EXPECT_GE(share, 0.98) << name << " at " << px << " px on " << panel.name().toStdString();
        }
      }
    }
  }
  // The recording look keeps its brand colours; its figures, for the record.
  for (const QColor panel : panels) {
    const TovrinMark rec = TovrinMark::trayMark(Phase::recording(), QColor(0x26, 0x26, 0x26));
    std::printf("recording on %s: ring %.2f:1, bars %.2f:1, halo %.2f:1, 22 px share %.1f%%\n",
                qPrintable(panel.name()), contrast(rec.ringColor, panel), contrast(rec.barColor, panel),
                contrast(rec.haloColor, panel), 100 * readableShare(rec, 22, panel));
  }
}

// A panel shows the pixmap it picks (xfce4-panel the largest) scaled down to its icon
// size: every exported pixmap, scaled smoothly to each size panels use below its own,
// keeps the halo's share of the outline.
TEST(TovrinMark, EveryExportedPixmapKeepsItsHaloWhenAPanelScalesItDown) {
  const QColor panels[] = {QColor(0x35, 0x35, 0x35), QColor(0xF0, 0xF0, 0xF0)};
  const std::pair<const char*, Phase> looks[] = {{"idle", Phase::idle()},
                                                 {"working", Phase::processing()},
                                                 {"!", Phase::needsPermission()},
                                                 {"rec", Phase::recording()}};
  double worst = 1;
  for (const QColor mono : {QColor(0x26, 0x26, 0x26), QColor(0xF2, 0xF2, 0xF2)}) {
    for (const auto& [name, phase] : looks) {
      const QIcon icon = TovrinMark::menuBarImage(phase, mono);
      const TovrinMark tray = TovrinMark::trayMark(phase, mono);
      QList<QSize> sizes = icon.availableSizes();
      ASSERT_EQ(sizes.size(), qsizetype(TovrinMark::iconSizes().size()));
      for (const QColor panel : panels) {
        for (int shown : {16, 22, 24}) {
          std::printf("mark %s %-7s on %s at %2d px, from", qPrintable(mono.name()), name, qPrintable(panel.name()),
                      shown);
          for (const QSize size : sizes) {
            if (size.width() < shown) continue;
            const QImage exported = icon.pixmap(size).toImage();
            ASSERT_EQ(exported.size(), size);
            const double share = readableShare(scaledTo(withoutHalo(tray).image(size.width()), shown),
                                               scaledTo(exported, shown), panel);
            std::printf(" %d: %5.1f%%", size.width(), 100 * share);
            // The recording look keeps its brand colours, whatever the panel: its thin coral
            // bars between their dark halo fall a little short on a dark panel at 16 px
            // (88 % from the 22 and 24 px pixmaps), so it is held to less.
            const bool coloured = std::string(name) == "rec";
            if (!coloured) worst = std::min(worst, share);
            EXPECT_GE(share, coloured ? 0.85 : 0.90) << name << " " << size.width() << " px shown at " << shown << " px on "
                                   << panel.name().toStdString() << ", mark " << mono.name().toStdString();
          }
          std::printf("\n");
        }
      }
    }
  }
  std::printf("the least share of the monochrome looks: %.1f%%\n", 100 * worst);
}

TEST(TovrinMark, TheHaloSurroundsTheMarkAndKeepsItWhole) {
  EXPECT_GT(TovrinMark::trayMark(Phase::idle(), kMono).haloWidth, 0);
  // Large, so that pixels can be probed: a halo of 8 design units.
  TovrinMark tray = TovrinMark::trayMark(Phase::idle(), kMono);
  tray.haloWidth = 8;
  const QImage img = tray.image(116);
  // The mark shrinks so that the halo fits: nothing is cut at the edges.
  for (int i = 0; i < 116; ++i) {
    for (QPoint edge : {QPoint(i, 0), QPoint(i, 115), QPoint(0, i), QPoint(115, i)})
      EXPECT_LT(qAlpha(img.pixel(edge)), 30) << edge.x() << "," << edge.y();
  }
  // Along 180°: the ring's middle is the mark's colour, just outside it the halo's,
  // beyond the halo nothing.
  const double s = 116 / (116 + 2 * tray.haloWidth);
  auto at = [&](double r) { return QPoint(int(std::lround(58 - r * s)), 58); };
  EXPECT_TRUE(near(img.pixelColor(at(50)), kMono)) << img.pixelColor(at(50)).name().toStdString();
  EXPECT_TRUE(near(img.pixelColor(at(50 + 5 + 4)), TovrinMark::haloFor(kMono)))
      << img.pixelColor(at(50 + 5 + 4)).name().toStdString();
  EXPECT_LT(qAlpha(img.pixel(at(50 + 5 + 8 + 2))), 30);
}
