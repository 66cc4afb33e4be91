#pragma once
// The tray icon, drawn rather than loaded: an open ring with a tail (a speech bubble)
// around three bars, or an exclamation mark. Lengths are design units: the ring's centre
// sits at (96, 88) with radius 50, y grows downward and angles run from +x towards +y.
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QSizeF>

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

  // Draws into `size` at the painter's origin; 116 design units span the shorter side.
  void render(QPainter& painter, QSizeF size) const;
  // The mark alone on a transparent square image of `pixels`.
  QImage image(int pixels) const;

  // The look of each phase. Only recording is coloured; every other phase is drawn in
  // `monochrome`, which stands in for a template image no Linux tray recolours.
  static TovrinMark forPhase(const app::Phase& phase, const QColor& monochrome);
  // The tray icon for a phase, with pixmaps for the sizes trays ask for.
  static QIcon menuBarImage(const app::Phase& phase, const QColor& monochrome);
  static const std::vector<int>& iconSizes();

  // The single colour of the monochrome phases: light on a dark panel, dark on a light
  // one. Panels follow the desktop theme, so `monochrome()` judges by the palette's
  // window colour.
  static QColor monochromeFor(const QColor& panelBackground);
  static QColor monochrome();

  // Whether two phases draw the same icon (any two failures and the missing permission do).
  static bool sameLook(const app::Phase& a, const app::Phase& b);

  bool operator==(const TovrinMark&) const = default;
};

}  // namespace tovrin::shell
