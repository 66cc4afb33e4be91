// A process that ends while a cue plays and the microphone records (a quit at logout just
// after Escape's cue) ends cleanly: exit code 0, every time. Each round is a process of
// its own that plays, waits until the sound server has begun the cue, and returns from
// main at once, tearing everything down as the app does.
#include <gtest/gtest.h>

#include <QProcess>

#include <cstdio>
#include <cstdlib>

#include "platform/PulseAudioInput.h"
#include "platform/QtSoundPlayer.h"
#include "support/ChildRole.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::platform::QtSoundPlayer;
using tovrin::platform::SoundCue;
using tovrin::test::waitUntil;

namespace {

// How the round's last moments go before the process ends.
enum class Ending { cueJustStarted, cueCutShortByAnother };

constexpr const char* kStarted = "cue started";

void playThenEnd(Ending ending) {
  tovrin::platform::PulseAudioInput microphone;
  ASSERT_NO_THROW(microphone.prepare(tovrin::platform::kSpeechFormat));
  microphone.start(160, [](const tovrin::platform::AudioBuffer&) {});
  QtSoundPlayer player;
  ASSERT_TRUE(player.waitUntilConnected(10s));
  player.play(SoundCue::Basso);
  ASSERT_TRUE(waitUntil([&] { return player.cuesStarted() >= 1; }, 10s));
  // The second cue's stream is still being made as everything goes.
  if (ending == Ending::cueCutShortByAnother) player.play(SoundCue::Tink);
  std::printf("%s\n", kStarted);
  std::fflush(stdout);
}

}  // namespace

TOVRIN_CHILD_ROLE(QuitAsCueStarts) { playThenEnd(Ending::cueJustStarted); }
TOVRIN_CHILD_ROLE(QuitAsCueIsCutShort) { playThenEnd(Ending::cueCutShortByAnother); }

namespace {

struct QuitCase {
  const char* name;
  const char* role;
};

class QuitWhileCuePlays : public ::testing::TestWithParam<QuitCase> {};

// The fault this guards against (a libpulse loop torn down without its lock) aborted a
// few quits in a hundred.
constexpr int kRounds = 60;

TEST_P(QuitWhileCuePlays, EveryProcessEndsWithExitCodeZero) {
  const QuitCase c = GetParam();
  int clean = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    QProcess child;
    child.setProcessChannelMode(QProcess::SeparateChannels);
    tovrin::test::startChildRole(child, c.role);
    ASSERT_TRUE(child.waitForFinished(60000)) << "the process did not end";
    const QByteArray out = child.readAllStandardOutput();
    const QByteArray err = child.readAllStandardError();
    ASSERT_TRUE(out.contains(kStarted)) << out.toStdString() << err.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << err.toStdString();
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) break;
    ++clean;
  }
  std::printf("quit while a cue plays (%s): %d of %d processes ended with exit code 0\n", c.name, clean, kRounds);
  std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(AtTheCue, QuitWhileCuePlays,
                         ::testing::Values(QuitCase{"cueJustStarted", "QuitAsCueStarts"},
                                           QuitCase{"cueCutShortByAnother", "QuitAsCueIsCutShort"}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

}  // namespace
