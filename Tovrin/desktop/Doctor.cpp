#include "desktop/Doctor.h"

#include <QLoggingCategory>

namespace tovrin::desktop {

namespace {
Q_LOGGING_CATEGORY(lcDoctor, "com.tovrin.app.doctor")
const char* yesNo(bool b) { return b ? "true" : "false"; }
}  // namespace

QCoro::Task<Doctor::Report> Doctor::quickCheck() {
  Report r;
  r.axTrusted = hotkeys.isTrusted();
  r.tapEnabled = hotkeys.isListening();
  // No test event is posted unless the listener is up to see it.
  if (r.tapEnabled) r.echoPassed = co_await hotkeys.selfTest(kEchoTimeout);
  qCInfo(lcDoctor).noquote() << QStringLiteral("quickCheck: ax=%1 tap=%2 echo=%3")
                                    .arg(yesNo(r.axTrusted), yesNo(r.tapEnabled), yesNo(r.echoPassed));
  co_return r;
}

}  // namespace tovrin::desktop
