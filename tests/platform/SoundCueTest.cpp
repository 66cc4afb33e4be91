// The synthesized cue sounds: valid 16-bit mono WAVs, short, audible, never clipped.
#include <gtest/gtest.h>

#include <QList>

#include <QtEndian>

#include <cstdlib>

#include "platform/QtSoundPlayer.h"

using tovrin::platform::QtSoundPlayer;
using tovrin::platform::SoundCue;

TEST(SoundCues, AreShortAudibleWavs) {
  QList<QByteArray> seen;
  for (SoundCue cue : {SoundCue::Tink, SoundCue::Pop, SoundCue::Bottle, SoundCue::Basso}) {
    SCOPED_TRACE(tovrin::platform::soundCueName(cue).toStdString());
    const QByteArray wav = QtSoundPlayer::synthesize(cue);
    ASSERT_GT(wav.size(), 44);
    EXPECT_EQ(wav.left(4), QByteArray("RIFF"));
    EXPECT_EQ(wav.mid(8, 4), QByteArray("WAVE"));
    EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 22), 1);   // mono
    EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 34), 16);  // bits
    const int samples = int((wav.size() - 44) / 2);
    const double seconds = double(samples) / QtSoundPlayer::kSampleRate;
    EXPECT_GE(seconds, 0.05);
    EXPECT_LE(seconds, 0.5);
    int peak = 0;
    for (int i = 0; i < samples; ++i)
      peak = std::max(peak, std::abs(int(qFromLittleEndian<qint16>(wav.constData() + 44 + 2 * i))));
    EXPECT_GT(peak, 3000);
    EXPECT_LT(peak, 32767);
    // Silent edges: no click at the start or the end.
    EXPECT_LT(std::abs(int(qFromLittleEndian<qint16>(wav.constData() + 44))), 200);
    EXPECT_LT(std::abs(int(qFromLittleEndian<qint16>(wav.constData() + wav.size() - 2))), 200);
    EXPECT_FALSE(seen.contains(wav));
    seen.append(wav);
  }
}
