// The guide's key recommendation on the session's real keymap: the locale is C (no
// region), so only the keymap can tell that right Alt is AltGr on a German keyboard.
#include <QProcess>
#include <gtest/gtest.h>

#include "app/AppTestRig.h"
#include "platform/FakeAudioInput.h"
#include "platform/X11KeyboardLayout.h"
#include "windows/OnboardingWindow.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

bool setxkbmap(const QStringList& args) { return QProcess::execute(QStringLiteral("setxkbmap"), args) == 0; }

TEST(OnboardingKeymapSession, TheGuideRecommendsRightSuperOnAGermanKeymapAndRightAltOnAUsOne) {
  struct UsKeymapAfterwards {
    ~UsKeymapAfterwards() { setxkbmap({"-layout", "us", "-option", ""}); }
  } restore;
  test::AppTestRig rig;
  app::AppState& app = rig.build();
  for (const auto& [layout, key] : {std::pair{"de", 54}, std::pair{"us", 61}, std::pair{"fr", 54}}) {
    ASSERT_TRUE(setxkbmap({"-layout", layout}));
    OnboardingEnvironment env;
    env.trust = rig.trust;
    env.microphone = std::make_shared<platform::FakeAudioInput>();
    env.clock = &rig.clock;
    env.keyboard = std::make_shared<platform::X11KeyboardLayout>();
    OnboardingView view(app, env, [] {});
    EXPECT_EQ(view.recommendedKey().keyCode, key) << layout;
    EXPECT_EQ(view.recommendedKey(), HotkeyRecommendation::forKeymap(key == 54)) << layout;
  }
}

}  // namespace
}  // namespace tovrin::windows
