// The self-check and the trust probe against the real X display.
#include <gtest/gtest.h>

#include "desktop/Doctor.h"
#include "desktop/PermissionHelpers.h"
#include "platform/Trust.h"
#include "support/TestSupport.h"

namespace {

using tovrin::desktop::Doctor;
using tovrin::desktop::HotkeyManager;
using tovrin::platform::X11Trust;

TEST(DoctorSession, ARunningListenerPassesEveryCheck) {
  HotkeyManager hotkeys;
  hotkeys.start();
  Doctor doctor(hotkeys, nullptr);
  const Doctor::Report r = tovrin::test::runTask(doctor.quickCheck());
  EXPECT_TRUE(r.axTrusted);
  EXPECT_TRUE(r.tapEnabled);
  EXPECT_TRUE(r.echoPassed);
  EXPECT_FALSE(r.escVisible.has_value());
  EXPECT_FALSE(r.pasteLoopbackPassed.has_value());
}

TEST(DoctorSession, TrustProbeSeesTheDisplayAndRefusesWayland) {
  X11Trust trust;
  const auto probe = trust.probe();
  EXPECT_TRUE(probe.displayOpens);
  EXPECT_TRUE(probe.hasXTest);
  EXPECT_GE(probe.xiMajor * 100 + probe.xiMinor, 201);
  EXPECT_TRUE(probe.trusted()) << probe.missingReason().toStdString();

  const QByteArray saved = qgetenv("XDG_SESSION_TYPE");
  qputenv("XDG_SESSION_TYPE", "wayland");
  EXPECT_FALSE(trust.isTrusted());
  EXPECT_TRUE(trust.missingReason().contains(QStringLiteral("Wayland")));
  if (saved.isNull()) qunsetenv("XDG_SESSION_TYPE");
  else qputenv("XDG_SESSION_TYPE", saved);

  // On a working X11 session the wait answers at once.
  EXPECT_TRUE(tovrin::test::runTask(tovrin::desktop::Permissions::waitForAccessibilityTrust(std::chrono::seconds(120))));

  X11Trust nowhere(QStringLiteral(":4999"));
  EXPECT_FALSE(nowhere.isTrusted());
  EXPECT_TRUE(nowhere.missingReason().contains(QStringLiteral(":4999")));

  HotkeyManager notStarted;
  Doctor doctor(notStarted, nullptr);
  const Doctor::Report r = tovrin::test::runTask(doctor.quickCheck());
  EXPECT_TRUE(r.axTrusted);
  EXPECT_FALSE(r.tapEnabled);
  EXPECT_FALSE(r.echoPassed);
}

}  // namespace
