#pragma once
// The tray icon, drawn rather than loaded: an open ring with a tail (a speech bubble)
// around three bars, or an exclamation mark. Lengths are design units: the ring's centre
// sits at (96, 88) with radius 50, y grows downward and angles run from +x towards +y.
//
// No Linux tray tints an icon to its panel, and a StatusNotifier host does not even say
// what its panel looks like: the tray icon therefore carries a halo, a thin outline in
// the colour opposite to each stroke's, so a dark mark still reads on a dark panel and a
// light one on a light panel.
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QSizeF>

#include <optional>
#include <vector>

#include "app/AppState.h"

class QPainter;

namespace tovrin::shell {

struct TovrinMark {
  QColor ringColor = Qt::black;
  QColor barColor = Qt::black;
  QColor tailColor = Qt::black;
  std::vector<double> bars{26, 42, 20};
  double ringWidth = 10;
  double barWidth = 15;
  double tailWidth = 14;
  double tailOut = 13;
  double tailIn = 9;
  double gap = 20;
  double open = 26;  // half the ring's opening, degrees
  bool ringGap = false;  // widens the opening by 12° on each side
  bool exclaim = false;
  // An outline this wide around every stroke, drawn beneath the mark (none when zero or
  // when `haloColor` is invalid); the mark shrinks so that the halo fits. Around the bars
  // it is `barHaloColor` instead when that is valid (bars coloured unlike the ring).
  QColor haloColor;
  QColor barHaloColor;
  double haloWidth = 0;

  // Draws into `size` at the painter's origin; 116 design units (plus the halo on both
  // sides) span the shorter side.
  void render(QPainter& painter, QSizeF size) const;
  // The mark alone on a transparent square image of `pixels`.
  QImage image(int pixels) const;

  // The look of each phase. Only recording is coloured; every other phase is drawn in
  // `monochrome`, which stands in for a template image no Linux tray recolours.
  static TovrinMark forPhase(const app::Phase& phase, const QColor& monochrome);
  // The tray icon for a phase, with pixmaps for the sizes trays ask for, each drawn at
  // its size as `trayMark`.
  static QIcon menuBarImage(const app::Phase& phase, const QColor& monochrome);
  // The tray icon's look: `forPhase` with a halo around each stroke in the colour
  // opposite to the stroke's own (`haloFor`), `kHaloPixels` wide at `kSmallestShown`
  // pixels and the same share of every larger size. A panel shows whichever pixmap it
  // picks (often the largest) scaled down to its own size, so a halo that is a thinner
  // share of a large pixmap fades to nothing there.
  static TovrinMark trayMark(const app::Phase& phase, const QColor& monochrome);
  static const std::vector<int>& iconSizes();
  static constexpr double kHaloPixels = 1.25;
  static constexpr int kSmallestShown = 16;

  // The single colour of the monochrome phases: light on a dark panel, dark on a light
  // one. Without word from the tray, panels mostly follow the desktop theme, so
  // `monochrome()` judges by the palette's window colour; a tray that tells its
  // foreground colour is followed instead.
  static QColor monochromeFor(const QColor& panelBackground);
  static QColor monochrome(const std::optional<QColor>& trayForeground = std::nullopt);
  // The halo's colour around a stroke drawn in `colour`.
  static QColor haloFor(const QColor& colour);

  // Whether two phases draw the same icon (any two failures and the missing permission do).
  static bool sameLook(const app::Phase& a, const app::Phase& b);

  bool operator==(const TovrinMark&) const = default;

 private:
  struct Paint {
    QColor ring, bar, tail;
  };
  // The ring, the bars or the exclamation mark, and the tail, in the painter's design
  // space and the colours of `paint`; `grow` widens every stroke on both sides.
  void strokes(QPainter& painter, double grow, const Paint& paint) const;
};

}  // namespace tovrin::shell
