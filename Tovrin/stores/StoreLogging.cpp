#include "stores/StoreLogging.h"

namespace tovrin {
Q_LOGGING_CATEGORY(lcStore, "com.tovrin.app.store")
Q_LOGGING_CATEGORY(lcHistory, "com.tovrin.app.history")
Q_LOGGING_CATEGORY(lcRescue, "com.tovrin.app.rescue")
Q_LOGGING_CATEGORY(lcUsage, "com.tovrin.app.usage")
}  // namespace tovrin
