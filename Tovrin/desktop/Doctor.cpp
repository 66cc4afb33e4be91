#include "desktop/Doctor.h"

#include <QLoggingCategory>

namespace tovrin::desktop {

namespace {
Q_LOGGING_CATEGORY(lcDoctor, "com.tovrin.app.doctor")
const char* yesNo(bool b) { return b ? "true" : "false"; }
}  // namespace

QCoro::Task<Doctor::Report> Doctor::quickCheck() {
  Report r;
  const platform::TrustProbe trust = hotkeys.probeTrust();
  r.axTrusted = trust.trusted();
  r.tapEnabled = hotkeys.isListening();
  // No test event is posted unless the listener is up to see it.
  if (r.tapEnabled) r.echoPassed = co_await hotkeys.selfTest(kEchoTimeout);
  qCInfo(lcDoctor).noquote() << QStringLiteral("quickCheck: ax=%1 tap=%2 echo=%3")
                                    .arg(yesNo(r.axTrusted), yesNo(r.tapEnabled), yesNo(r.echoPassed));
  // There is no permission to grant on X11: say what is missing instead.
  if (!r.axTrusted) qCWarning(lcDoctor).noquote() << trust.missingReason();
  co_return r;
}

}  // namespace tovrin::desktop
