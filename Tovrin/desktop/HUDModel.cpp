#include "desktop/HUDModel.h"

namespace tovrin::desktop {

QString HUDMode::text() const {
  switch (kind_) {
    case Kind::recording: return command_ ? QStringLiteral("说出指令…") : QStringLiteral("正在聆听…");
    case Kind::processing:
    case Kind::flash: return text_;
    case Kind::hidden: return {};
  }
  return {};
}

void HUDModel::setMode(const HUDMode& mode) {
  if (mode == mode_) return;
  mode_ = mode;
  emit modeChanged();
}

}  // namespace tovrin::desktop
