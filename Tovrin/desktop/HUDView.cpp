#include "desktop/HUDView.h"

#include "desktop/BrandPalette.h"
#include "platform/Compositing.h"

#include <QApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace tovrin::desktop {

namespace {

// The timing curves of the animations (CSS ease-out and ease-in-out).
QEasingCurve bezier(qreal x1, qreal y1, qreal x2, qreal y2) {
  QEasingCurve c(QEasingCurve::BezierSpline);
  c.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
  return c;
}
const QEasingCurve& easeOut() {
  static const QEasingCurve c = bezier(0, 0, 0.58, 1);
  return c;
}
const QEasingCurve& easeInOut() {
  static const QEasingCurve c = bezier(0.42, 0, 0.58, 1);
  return c;
}

// Progress 0…1 of an animation repeated forever with reversing, started `delay` after
// the symbol appeared: 0 before the start, then up, down, up…
qreal reversing(double elapsed, double delay, double duration) {
  const double local = elapsed - delay;
  if (local <= 0) return 0;
  const double phase = local / duration;
  const double cycle = std::floor(phase);
  const qreal eased = easeInOut().valueForProgress(qreal(phase - cycle));
  return (static_cast<long long>(cycle) % 2 == 0) ? eased : 1 - eased;
}

constexpr qreal kLightSize = 9, kLightToWave = 10;
constexpr qreal kBarWidth = 3.6, kBarSpacing = 3.5;
constexpr qreal kWaveHeights[5] = {11, 18, 13, 15, 9};
constexpr qreal kWaveFrame = 22, kSettleFrame = 18, kSettleBar = 14;
constexpr qreal kFlashSymbol = 15;

qreal barsWidth(int n) { return n * kBarWidth + (n - 1) * kBarSpacing; }

void capsuleBar(QPainter& p, const QRectF& r, const QColor& c) {
  p.setBrush(c);
  p.setPen(Qt::NoPen);
  const qreal radius = std::min(r.width(), r.height()) / 2;
  p.drawRoundedRect(r, radius, radius);
}

}  // namespace

namespace hud {

QFont textFont() {
  QFont f = QApplication::font();
  // 13.5 device-independent pixels, whatever the screen's DPI setting.
  const qreal dpi = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->logicalDotsPerInchY() : 96.0;
  f.setPointSizeF(13.5 * 72.0 / dpi);
  f.setWeight(QFont::Medium);
  return f;
}

QSizeF symbolSize(const HUDMode& mode) {
  switch (mode.kind()) {
    case HUDMode::Kind::recording: return {kLightSize + kLightToWave + barsWidth(5), kWaveFrame};
    case HUDMode::Kind::processing: return {barsWidth(3), kSettleFrame};
    case HUDMode::Kind::flash: return {kFlashSymbol + 1, kFlashSymbol + 1};
    case HUDMode::Kind::hidden: return {0, 0};
  }
  return {};
}

HUDLayout layout(const HUDMode& mode, const QFont& font, QSize panel) {
  HUDLayout l;
  const QFontMetricsF fm(font);
  const QSizeF sym = symbolSize(mode);
  const QString text = mode.text();
  const qreal gap = (sym.width() > 0 && !text.isEmpty()) ? kSpacing : 0;
  // One line: whatever does not fit the widest capsule is cut at the end.
  const qreal maxText = std::max<qreal>(0, kCapsuleMaxWidth - 2 * kPadH - sym.width() - gap);
  l.shownText = fm.elidedText(text, Qt::ElideRight, maxText);
  const qreal textWidth = text.isEmpty() ? 0 : std::min(maxText, fm.horizontalAdvance(l.shownText));
  const qreal width = std::min(kCapsuleMaxWidth, 2 * kPadH + sym.width() + gap + std::ceil(textWidth));
  const qreal height = 2 * kPadV + std::max(sym.height(), text.isEmpty() ? 0 : fm.height());
  l.capsule = QRectF((panel.width() - width) / 2, (panel.height() - height) / 2, width, height);
  const qreal cy = l.capsule.center().y();
  l.symbol = QRectF(l.capsule.left() + kPadH, cy - sym.height() / 2, sym.width(), sym.height());
  l.text = QRectF(l.symbol.right() + gap, cy - fm.height() / 2, textWidth, fm.height());
  return l;
}

}  // namespace hud

HUDView::HUDView(HUDModel* model, QWidget* parent)
    : QWidget(parent,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                  Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint),
      model_(model) {
  setObjectName(QStringLiteral("TovrinHUD"));
  setWindowTitle(QStringLiteral("Tovrin HUD"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  composited_ = platform::compositingManagerRunning();
  // Per-pixel alpha needs a compositor; without one the shape comes from a mask.
  if (composited_) setAttribute(Qt::WA_TranslucentBackground);
  else setAutoFillBackground(false);
  setFixedSize(hud::kPanelSize);
  frameTimer_.setInterval(16);
  connect(&frameTimer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  connect(model_, &HUDModel::modeChanged, this, &HUDView::onModeChanged);
  onModeChanged();
}

HUDLayout HUDView::currentLayout() const { return hud::layout(model_->mode(), hud::textFont(), size()); }

double HUDView::elapsed() const { return modeClock_.isValid() ? modeClock_.elapsed() / 1000.0 : 0.0; }

void HUDView::onModeChanged() {
  const auto kind = model_->mode().kind();
  if (kind != shownKind_ || !modeClock_.isValid()) {
    shownKind_ = kind;
    modeClock_.start();
  }
  updateShape();
  updateTimer();
  update();
}

void HUDView::updateShape() {
  if (composited_) return;
  const HUDLayout l = currentLayout();
  if (l.capsule.isEmpty()) {
    clearMask();
    return;
  }
  QPainterPath path;
  path.addRoundedRect(l.capsule, hud::kCornerRadius, hud::kCornerRadius);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void HUDView::updateTimer() {
  const auto kind = model_->mode().kind();
  const bool animated = kind == HUDMode::Kind::recording || kind == HUDMode::Kind::processing;
  if (animated && isVisible()) frameTimer_.start();
  else frameTimer_.stop();
}

void HUDView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  updateTimer();
}

void HUDView::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  frameTimer_.stop();
}

void HUDView::changeEvent(QEvent* e) {
  // The accent follows the desktop's palette.
  if (e->type() == QEvent::ApplicationPaletteChange || e->type() == QEvent::PaletteChange) update();
  QWidget::changeEvent(e);
}

void HUDView::paintEvent(QPaintEvent*) {
  const HUDMode mode = model_->mode();
  if (mode.kind() == HUDMode::Kind::hidden) return;
  const QFont font = hud::textFont();
  const HUDLayout l = hud::layout(mode, font, size());
  const double t = elapsed();

  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (composited_) {
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // A soft shadow under the capsule.
    for (int i = 4; i >= 1; --i) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0, 0, 0, 8));
      const QRectF s = l.capsule.adjusted(-i, -i + 2, i, i + 2);
      p.drawRoundedRect(s, hud::kCornerRadius + i, hud::kCornerRadius + i);
    }
  }

  // The capsule: a light, nearly opaque fill (no blur on X11) and a faint border.
  p.setPen(Qt::NoPen);
  p.setBrush(composited_ ? QColor(255, 255, 255, 235) : QColor(250, 250, 250));
  p.drawRoundedRect(l.capsule, hud::kCornerRadius, hud::kCornerRadius);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0, 0, 0, qRound(0.06 * 255)), 1));
  p.drawRoundedRect(l.capsule.adjusted(0.5, 0.5, -0.5, -0.5), hud::kCornerRadius - 0.5, hud::kCornerRadius - 0.5);

  const QRectF sym = l.symbol;
  const qreal cy = sym.center().y();
  switch (mode.kind()) {
    case HUDMode::Kind::recording: {
      // The light: a dot with a halo growing out of it and fading, over and over.
      const QPointF c(sym.left() + kLightSize / 2, cy);
      const qreal k = easeOut().valueForProgress(qreal(std::fmod(t, 1.6) / 1.6));
      const qreal haloR = kLightSize / 2 * (1.0 + 1.2 * k);
      QColor halo = brand::coral();
      halo.setAlphaF(float(0.22 * (0.7 * (1 - k))));
      p.setPen(Qt::NoPen);
      p.setBrush(halo);
      p.drawEllipse(c, haloR, haloR);
      p.setBrush(brand::coral());
      p.drawEllipse(c, kLightSize / 2, kLightSize / 2);
      // The breathing waveform: warm in command mode.
      const QColor bar = mode.command() ? brand::coral() : brand::accent();
      qreal x = sym.left() + kLightSize + kLightToWave;
      for (int i = 0; i < 5; ++i) {
        const qreal scale = 0.5 + 0.5 * reversing(t, 0.08 * i, 0.62 + 0.05 * i);
        const qreal h = kWaveHeights[i] * scale;
        capsuleBar(p, QRectF(x, cy - h / 2, kBarWidth, h), bar);
        x += kBarWidth + kBarSpacing;
      }
      break;
    }
    case HUDMode::Kind::processing: {
      // Settling bars, each shrinking toward its bottom edge and back.
      const qreal bottom = cy + kSettleBar / 2;
      qreal x = sym.left();
      for (int i = 0; i < 3; ++i) {
        const qreal scale = 1.0 - 0.65 * reversing(t, 0.15 * i, 0.55);
        const qreal h = kSettleBar * scale;
        capsuleBar(p, QRectF(x, bottom - h, kBarWidth, h), brand::accent());
        x += kBarWidth + kBarSpacing;
      }
      break;
    }
    case HUDMode::Kind::flash: {
      // An info mark: a coral disc with a white "i".
      const QPointF c = sym.center();
      p.setPen(Qt::NoPen);
      p.setBrush(brand::coral());
      p.drawEllipse(c, kFlashSymbol / 2, kFlashSymbol / 2);
      p.setBrush(Qt::white);
      p.drawEllipse(QPointF(c.x(), c.y() - 3.6), 1.1, 1.1);
      p.drawRoundedRect(QRectF(c.x() - 1.0, c.y() - 1.6, 2.0, 6.2), 1.0, 1.0);
      break;
    }
    case HUDMode::Kind::hidden: break;
  }

  if (!l.shownText.isEmpty()) {
    p.setFont(font);
    p.setPen(brand::ink());
    p.drawText(l.text.adjusted(0, 0, 2, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, l.shownText);
  }
}

}  // namespace tovrin::desktop
