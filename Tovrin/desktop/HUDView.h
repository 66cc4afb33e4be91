#pragma once
// The HUD's window and drawing: a capsule with the mode's symbol and one line of text.
//
// Everything animated is computed from the time since the current mode's case began
// (a new case restarts it, a new text of the same case does not), so a frame is a pure
// function of mode and elapsed time, painted by one ~60 fps timer that runs only while
// the capsule is visible.
#include "desktop/HUDModel.h"

#include <QElapsedTimer>
#include <QFont>
#include <QRectF>
#include <QTimer>
#include <QWidget>

namespace tovrin::desktop {

struct HUDLayout {
  QRectF capsule;  // in panel coordinates
  QRectF symbol;
  QRectF text;
  QString shownText;  // elided to one line
};

namespace hud {
inline constexpr QSize kPanelSize{340, 72};
inline constexpr qreal kCapsuleMaxWidth = 320;
inline constexpr qreal kCornerRadius = 16;
inline constexpr qreal kPadH = 18, kPadV = 12, kSpacing = 11;
inline constexpr qreal kBottomOffset = 120;

// The text font: the desktop's font at 13.5 px, medium weight.
QFont textFont();
// The symbol's size for a mode (zero when hidden).
QSizeF symbolSize(const HUDMode& mode);
HUDLayout layout(const HUDMode& mode, const QFont& font, QSize panel = kPanelSize);
}  // namespace hud

class HUDView : public QWidget {
  Q_OBJECT
 public:
  explicit HUDView(HUDModel* model, QWidget* parent = nullptr);

  // The layout of the mode shown now.
  HUDLayout currentLayout() const;
  bool animating() const { return frameTimer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  void onModeChanged();
  void updateShape();
  void updateTimer();
  double elapsed() const;

  HUDModel* model_;
  HUDMode::Kind shownKind_ = HUDMode::Kind::hidden;
  QElapsedTimer modeClock_;
  QTimer frameTimer_;
  bool composited_ = false;
};

}  // namespace tovrin::desktop
