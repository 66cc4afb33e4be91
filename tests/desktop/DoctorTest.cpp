// The self-check and the trust wait over fakes and a manual clock.
#include <gtest/gtest.h>

#include <QMessageBox>

#include "desktop/Doctor.h"
#include "desktop/PermissionHelpers.h"
#include "platform/FakeKeyEventSource.h"
#include "platform/FakeTrust.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using tovrin::async::ManualClock;
using tovrin::desktop::Doctor;
using tovrin::desktop::HotkeyManager;
using tovrin::desktop::Permissions;
using tovrin::platform::FakeKeyEventSource;
using tovrin::platform::FakeTrust;

// Drives a coroutine on the manual clock until it finishes; returns the result and
// the clock time it took.
template <typename T, typename Start>
std::pair<std::optional<T>, ManualClock::TimePoint> drive(ManualClock& clock, Start start,
                                                          std::chrono::milliseconds step, std::chrono::seconds limit) {
  std::optional<T> result;
  ManualClock::TimePoint doneAt{};
  auto runner = [&]() -> QCoro::Task<void> {
    result = co_await start();
    doneAt = clock.now();
  };
  auto task = runner();
  const auto begin = clock.now();
  while (!result && clock.now() - begin < limit) {
    tovrin::test::spin(1ms);
    clock.advance(step);
  }
  return {result, doneAt};
}

// The lines logged under the self-check's category while alive.
class DoctorLog {
 public:
  DoctorLog() { previous_ = qInstallMessageHandler(&DoctorLog::handle); }
  ~DoctorLog() { qInstallMessageHandler(previous_); lines().clear(); }
  static std::vector<QString>& lines() {
    static std::vector<QString> l;
    return l;
  }

 private:
  static void handle(QtMsgType, const QMessageLogContext& ctx, const QString& msg) {
    if (ctx.category && QByteArray(ctx.category) == "com.tovrin.app.doctor") lines().push_back(msg);
  }
  QtMessageHandler previous_ = nullptr;
};

struct DoctorCase {
  const char* name;
  bool trusted;
  bool listening;
  bool echoReturns;
  Doctor::Report expected;
  int echoPosts;
  std::chrono::milliseconds tookAtLeast;
};

TEST(Doctor, QuickCheckTable) {
  const std::vector<DoctorCase> cases = {
      {"not trusted", false, false, true, {false, false, false, std::nullopt, std::nullopt}, 0, 0ms},
      {"trusted, listener down", true, false, true, {true, false, false, std::nullopt, std::nullopt}, 0, 0ms},
      {"echo comes back", true, true, true, {true, true, true, std::nullopt, std::nullopt}, 1, 0ms},
      {"echo lost", true, true, false, {true, true, false, std::nullopt, std::nullopt}, 1, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto source = std::make_unique<FakeKeyEventSource>();
    FakeKeyEventSource* fake = source.get();
    auto trust = std::make_shared<FakeTrust>(c.trusted);
    HotkeyManager hotkeys(std::move(source), trust, clock);
    if (c.trusted) hotkeys.start();
    else EXPECT_THROW(hotkeys.start(), HotkeyManager::StartError);
    if (!c.listening) fake->setListening(false);
    fake->setEchoReturns(c.echoReturns);

    Doctor doctor(hotkeys, nullptr);
    DoctorLog log;
    const auto begin = clock.now();
    auto [report, doneAt] = drive<Doctor::Report>(clock, [&] { return doctor.quickCheck(); }, 20ms, 3s);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, c.expected);
    EXPECT_EQ(fake->echoPosts(), c.echoPosts);
    EXPECT_GE(doneAt - begin, c.tookAtLeast);
    // A passing echo ends the wait early (how early depends on thread scheduling).
    EXPECT_LE(doneAt - begin, c.expected.echoPassed ? 900ms : c.tookAtLeast + 40ms);
    // The summary line, then (untrusted only) what is missing, in words for the user.
    const auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    std::vector<QString> expectedLines = {QStringLiteral("quickCheck: ax=%1 tap=%2 echo=%3")
                                              .arg(b(c.expected.axTrusted), b(c.expected.tapEnabled),
                                                   b(c.expected.echoPassed))};
    if (!c.trusted) expectedLines.push_back(trust->missingReason());
    EXPECT_EQ(DoctorLog::lines(), expectedLines);
    if (!c.trusted) {
      EXPECT_FALSE(expectedLines.back().isEmpty());
    }
  }
}

struct WaitCase {
  const char* name;
  std::chrono::milliseconds timeout;
  std::optional<std::chrono::milliseconds> trustedFrom;  // nullopt: never
  bool expected;
  std::chrono::milliseconds answeredAt;
  int probes;
};

TEST(Permissions, WaitForTrustTable) {
  const std::vector<WaitCase> cases = {
      {"already trusted: no sleep", 120000ms, 0ms, true, 0ms, 1},
      {"time-out 0: exactly one check", 0ms, std::nullopt, false, 0ms, 1},
      {"time-out 0, trusted: that check", 0ms, 0ms, true, 0ms, 1},
      {"granted at 3.5 s: seen at the 4 s check", 120000ms, 3500ms, true, 4000ms, 5},
      {"never: false at 120 s", 120000ms, std::nullopt, false, 120000ms, 121},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const auto begin = clock.now();
    FakeTrust trust;
    trust.setScript([&](int) { return c.trustedFrom && clock.now() - begin >= *c.trustedFrom; });
    auto [result, doneAt] = drive<bool>(
        clock, [&] { return Permissions::waitForAccessibilityTrust(c.timeout, trust, clock); }, 250ms, 200s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(doneAt - begin), c.answeredAt);
    EXPECT_EQ(trust.probes(), c.probes);
  }
}

TEST(Permissions, TheHelpExplainsInsteadOfOpeningAPane) {
  tovrin::platform::TrustProbe wayland;
  wayland.wayland = true;
  wayland.displayOpens = true;
  wayland.hasXTest = true;
  wayland.xiMajor = 2;
  wayland.xiMinor = 4;
  EXPECT_FALSE(wayland.trusted());
  EXPECT_TRUE(Permissions::accessibilityHelpText(wayland).contains(QStringLiteral("Wayland")));

  tovrin::platform::TrustProbe oldXi = wayland;
  oldXi.wayland = false;
  oldXi.xiMinor = 0;
  EXPECT_FALSE(oldXi.trusted());
  EXPECT_TRUE(oldXi.missingReason().contains(QStringLiteral("2.0")));
  oldXi.xiMinor = 1;
  EXPECT_TRUE(oldXi.trusted());
  EXPECT_TRUE(oldXi.missingReason().isEmpty());

  tovrin::platform::TrustProbe noXTest = oldXi;
  noXTest.hasXTest = false;
  EXPECT_TRUE(noXTest.missingReason().contains(QStringLiteral("XTEST")));

  FakeTrust trust(false);
  QMessageBox* box = Permissions::openAccessibilityPane(trust);
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->isModal());
  EXPECT_TRUE(box->isVisible());
  EXPECT_TRUE(box->text().contains(QStringLiteral("没有「辅助功能」授权")));
  box->close();  // deletes itself
  tovrin::test::spin(10ms);
}

}  // namespace
