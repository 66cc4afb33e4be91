#pragma once
// The floating capsule near the bottom of the screen that tells the user what the
// dictation is doing. It never takes the focus or the mouse and floats above ordinary
// windows on every workspace. Main thread only.
#include "async/Async.h"
#include "desktop/HUDModel.h"

#include <QObject>
#include <QPoint>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>

namespace tovrin::desktop {

class HUDView;

class HUDPanel : public QObject {
  Q_OBJECT
 public:
  using Mode = HUDMode;
  // The usable area of the screen to show on (nullopt: no screen).
  using ScreenArea = std::function<std::optional<QRect>()>;

  static constexpr std::chrono::milliseconds kFlashLifetime{2000};

  // `screenArea` defaults to the available geometry of the screen under the mouse
  // (else the primary screen); `clock` runs the flash's dismissal.
  explicit HUDPanel(async::Clock& clock = async::Clock::system(), ScreenArea screenArea = {},
                    QObject* parent = nullptr);
  ~HUDPanel() override;

  void show(const Mode& mode);
  void hide();
  // The one way to put a running status or transcript on the HUD.
  void showProcessing(const QString& text) { show(Mode::processing(text)); }

  HUDModel* model() { return &model_; }
  // The window, made on the first show.
  QWidget* panel() const;
  bool flashPending() const { return flashDismiss_.has_value(); }

  // Where the panel's top-left goes on a screen area (nullopt keeps the last place):
  // centred, its bottom edge 120 px above the area's bottom.
  static std::optional<QPoint> placement(const std::optional<QRect>& area, QSize panel);

 private:
  void cancelFlash();

  async::Clock& clock_;
  ScreenArea screenArea_;
  HUDModel model_;
  std::unique_ptr<HUDView> panel_;
  std::optional<async::Clock::TimerId> flashDismiss_;
};

}  // namespace tovrin::desktop
