#include "shell/TovrinMark.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

#include <algorithm>

#include "desktop/BrandPalette.h"

namespace tovrin::shell {

namespace {
constexpr double kCenterX = 96;
constexpr double kCenterY = 88;
constexpr double kRadius = 50;
constexpr double kSpan = 116;
constexpr double kHalfSqrt2 = 0.7071067811865476;
const QColor kLight(0xF2, 0xF2, 0xF2);
const QColor kDark(0x26, 0x26, 0x26);

QPen strokePen(const QColor& color, double width) {
  QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  return pen;
}

enum class Look { plain, coloured, opened, exclaimed };

Look lookOf(const app::Phase& phase) {
  switch (phase.kind) {
    case app::Phase::Kind::idle: return Look::plain;
    case app::Phase::Kind::recording: return Look::coloured;
    case app::Phase::Kind::processing: return Look::opened;
    case app::Phase::Kind::needsPermission:
    case app::Phase::Kind::failed: return Look::exclaimed;
  }
  return Look::plain;
}
}  // namespace

void TovrinMark::render(QPainter& p, QSizeF size) const {
  const bool halo = haloColor.isValid() && haloWidth > 0;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double s = std::min(size.width(), size.height()) / (kSpan + (halo ? 2 * haloWidth : 0));
  p.translate(size.width() / 2, size.height() / 2);
  p.scale(s, s);
  p.translate(-kCenterX, -kCenterY);
  p.setBrush(Qt::NoBrush);
  // The same strokes, wider and in their halo colours, beneath the mark.
  if (halo && barHaloColor.isValid()) {
    // The bars' own halo first: where it meets the ring's, the ring's (the outer one) wins.
    strokes(p, haloWidth, {Qt::transparent, barHaloColor, Qt::transparent});
    strokes(p, haloWidth, {haloColor, Qt::transparent, haloColor});
  } else if (halo) {
    strokes(p, haloWidth, {haloColor, haloColor, haloColor});
  }
  strokes(p, 0, {ringColor, barColor, tailColor});
  p.restore();
}

void TovrinMark::strokes(QPainter& p, double grow, const Paint& paint) const {
  const QColor& ringColor = paint.ring;
  const QColor& barColor = paint.bar;
  const QColor& tailColor = paint.tail;
  const double ringWidth = this->ringWidth + 2 * grow;
  const double barWidth = this->barWidth + 2 * grow;
  const double tailWidth = this->tailWidth + 2 * grow;

  const double o = open + (ringGap ? 12 : 0);
  // Qt counts arc angles counter-clockwise on screen, the design clockwise (y down):
  // negate them so the gap sits at the lower right.
  const QRectF ring(kCenterX - kRadius, kCenterY - kRadius, 2 * kRadius, 2 * kRadius);
  QPainterPath arc;
  arc.arcMoveTo(ring, -(45 + o));
  arc.arcTo(ring, -(45 + o), -(360 - 2 * o));
  p.setPen(strokePen(ringColor, ringWidth));
  p.drawPath(arc);

  if (exclaim) {
    p.setPen(strokePen(barColor, barWidth));
    p.drawLine(QPointF(kCenterX, 64), QPointF(kCenterX, 94));
    p.setPen(Qt::NoPen);
    p.setBrush(barColor);
    p.drawEllipse(QRectF(kCenterX - barWidth / 2, 104 - grow, barWidth, barWidth));
    p.setBrush(Qt::NoBrush);
  } else {
    p.setPen(strokePen(barColor, barWidth));
    const double n = static_cast<double>(bars.size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
      const double x = kCenterX + (static_cast<double>(i) - (n - 1) / 2) * gap;
      const double h = std::max(0.0, (bars[i] - this->barWidth) / 2);
      if (h > 0) {
        p.drawLine(QPointF(x, kCenterY - h), QPointF(x, kCenterY + h));
      } else {
        // A zero-length line draws nothing, not the round cap it would have.
        p.save();
        p.setPen(Qt::NoPen);
        p.setBrush(barColor);
        p.drawEllipse(QPointF(x, kCenterY), barWidth / 2, barWidth / 2);
        p.restore();
      }
    }
  }

  p.setPen(strokePen(tailColor, tailWidth));
  const double from = kRadius - tailIn;
  const double to = kRadius + tailOut;
  p.drawLine(QPointF(kCenterX + kHalfSqrt2 * from, kCenterY + kHalfSqrt2 * from),
             QPointF(kCenterX + kHalfSqrt2 * to, kCenterY + kHalfSqrt2 * to));
}

QImage TovrinMark::image(int pixels) const {
  QImage img(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  render(p, QSizeF(pixels, pixels));
  return img;
}

TovrinMark TovrinMark::forPhase(const app::Phase& phase, const QColor& monochrome) {
  TovrinMark m;
  m.ringColor = m.barColor = m.tailColor = monochrome;
  switch (lookOf(phase)) {
    case Look::plain: break;
    case Look::coloured:
      m.ringColor = desktop::brand::rust();
      m.barColor = desktop::brand::coral();
      m.tailColor = desktop::brand::rust();
      break;
    case Look::opened: m.ringGap = true; break;
    case Look::exclaimed:
      m.exclaim = true;
      m.open = 20;
      break;
  }
  return m;
}

const std::vector<int>& TovrinMark::iconSizes() {
  // XEmbed trays ask for 16-24 px, StatusNotifier hosts and HiDPI panels for more.
  static const std::vector<int> sizes{16, 22, 24, 32, 36, 48, 64};
  return sizes;
}

TovrinMark TovrinMark::trayMark(const app::Phase& phase, const QColor& monochrome) {
  TovrinMark m = forPhase(phase, monochrome);
  // Opposite to each stroke: the recording look's rust ring reads on a dark panel by a
  // light halo, its coral bars on a light panel by a dark one.
  m.haloColor = haloFor(m.ringColor);
  if (m.barColor != m.ringColor) m.barHaloColor = haloFor(m.barColor);
  // In design units, so that it scales with the mark: the share that makes it
  // kHaloPixels wide at the smallest size.
  m.haloWidth = kHaloPixels * kSpan / (kSmallestShown - 2 * kHaloPixels);
  return m;
}

QIcon TovrinMark::menuBarImage(const app::Phase& phase, const QColor& monochrome) {
  QIcon icon;
  const TovrinMark mark = trayMark(phase, monochrome);
  for (int px : iconSizes()) icon.addPixmap(QPixmap::fromImage(mark.image(px)));
  return icon;
}

QColor TovrinMark::monochromeFor(const QColor& panelBackground) {
  return panelBackground.lightnessF() < 0.5 ? kLight : kDark;
}

QColor TovrinMark::monochrome(const std::optional<QColor>& trayForeground) {
  if (trayForeground && trayForeground->isValid()) return *trayForeground;
  if (!qGuiApp) return kLight;
  return monochromeFor(QGuiApplication::palette().color(QPalette::Window));
}

QColor TovrinMark::haloFor(const QColor& colour) {
  // The opposite of the stroke: what a panel it would not read on looks like.
  return colour.lightnessF() < 0.5 ? kLight : kDark;
}

bool TovrinMark::sameLook(const app::Phase& a, const app::Phase& b) { return lookOf(a) == lookOf(b); }

}  // namespace tovrin::shell
