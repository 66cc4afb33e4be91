#pragma once
// Log categories of the persistence layer.
#include <QLoggingCategory>

namespace tovrin {
const QLoggingCategory& lcStore();    // "com.tovrin.app.store"
const QLoggingCategory& lcHistory();  // "com.tovrin.app.history"
const QLoggingCategory& lcRescue();   // "com.tovrin.app.rescue"
const QLoggingCategory& lcUsage();    // "com.tovrin.app.usage"
}  // namespace tovrin
