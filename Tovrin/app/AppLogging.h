#pragma once
// The coordinator's log categories.
#include <QLoggingCategory>

namespace tovrin::app {
Q_DECLARE_LOGGING_CATEGORY(lcState)  // "com.tovrin.app.state"
Q_DECLARE_LOGGING_CATEGORY(lcAudio)  // "com.tovrin.app.audio"
}  // namespace tovrin::app
