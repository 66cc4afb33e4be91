#pragma once
// The colours a system tray asks its icons to use, where it says (an XEmbed tray's
// _NET_SYSTEM_TRAY_COLORS): the foreground that reads on its panel, and its error,
// warning and success colours. Most trays say nothing; StatusNotifier hosts never do.
#include <QColor>

#include <functional>
#include <optional>

namespace tovrin::platform {

struct TrayPalette {
  QColor foreground;
  QColor error;
  QColor warning;
  QColor success;
  bool operator==(const TrayPalette&) const = default;
};

class TrayColors {
 public:
  using Handler = std::function<void()>;

  virtual ~TrayColors() = default;

  // The present tray's colours; none without a tray or when it tells none.
  virtual std::optional<TrayPalette> current() const = 0;
  // `handler` is called on the main thread when they may have changed: a tray came or
  // went, or the tray changed them. One handler at a time; an empty one removes it.
  virtual void setHandler(Handler handler) = 0;
};

}  // namespace tovrin::platform
