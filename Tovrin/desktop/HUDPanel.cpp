#include "desktop/HUDPanel.h"

#include "desktop/HUDView.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

namespace tovrin::desktop {

namespace {
std::optional<QRect> screenUnderMouse() {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  return screen->availableGeometry();
}
}  // namespace

HUDPanel::HUDPanel(async::Clock& clock, ScreenArea screenArea, QObject* parent)
    : QObject(parent), clock_(clock), screenArea_(screenArea ? std::move(screenArea) : ScreenArea(screenUnderMouse)) {}

HUDPanel::~HUDPanel() { cancelFlash(); }

QWidget* HUDPanel::panel() const { return panel_.get(); }

std::optional<QPoint> HUDPanel::placement(const std::optional<QRect>& area, QSize panel) {
  if (!area || area->isEmpty()) return std::nullopt;
  const int left = area->x() + (area->width() - panel.width()) / 2;
  const int top = area->y() + area->height() - static_cast<int>(hud::kBottomOffset) - panel.height();
  return QPoint(left, top);
}

void HUDPanel::cancelFlash() {
  if (flashDismiss_) clock_.cancel(*std::exchange(flashDismiss_, std::nullopt));
}

void HUDPanel::show(const Mode& mode) {
  cancelFlash();
  model_.setMode(mode);
  if (!panel_) panel_ = std::make_unique<HUDView>(&model_);
  if (auto origin = placement(screenArea_(), panel_->size())) panel_->move(*origin);
  // Forward without activating: the focused app keeps its focus.
  panel_->show();
  panel_->raise();
  if (mode.kind() == Mode::Kind::flash) {
    QPointer<HUDPanel> self(this);
    flashDismiss_ = clock_.schedule(kFlashLifetime, [self] {
      if (!self) return;
      self->flashDismiss_.reset();
      self->hide();
    });
  }
}

void HUDPanel::hide() {
  cancelFlash();
  model_.setMode(Mode::hidden());
  if (panel_) panel_->hide();
}

}  // namespace tovrin::desktop
