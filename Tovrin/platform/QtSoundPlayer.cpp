#include "platform/QtSoundPlayer.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSoundEffect>
#include <QUrl>

#include <cmath>
#include <memory>
#include <vector>

#include "core/WAVEncoder.h"

namespace tovrin::platform {

namespace {
Q_LOGGING_CATEGORY(lcSound, "com.tovrin.app.hud")

constexpr double kPi = 3.14159265358979323846;

// A few partials under an exponential decay with a short attack, so nothing clicks.
struct Tone {
  double seconds;
  double decay;  // per second
  std::vector<std::pair<double, double>> partials;  // frequency (Hz), amplitude
  double sweepTo = 0;  // >0: the first partial glides to this frequency
  double level = 0.5;
};

Tone toneOf(SoundCue cue) {
  switch (cue) {
    case SoundCue::Tink: return {0.12, 38, {{2093, 1.0}, {4186, 0.25}}, 0, 0.45};
    case SoundCue::Pop: return {0.08, 45, {{520, 1.0}}, 260, 0.6};
    case SoundCue::Bottle: return {0.28, 11, {{740, 1.0}, {1480, 0.18}, {370, 0.3}}, 0, 0.45};
    case SoundCue::Basso: return {0.34, 9, {{130, 1.0}, {260, 0.5}, {390, 0.35}, {520, 0.2}}, 0, 0.5};
  }
  return {0.1, 30, {{1000, 1.0}}, 0, 0.4};
}
}  // namespace

QByteArray QtSoundPlayer::synthesize(SoundCue cue) {
  const Tone tone = toneOf(cue);
  const int frames = int(tone.seconds * kSampleRate);
  std::vector<std::uint8_t> pcm(std::size_t(frames) * 2);
  double phase0 = 0;
  double norm = 0;
  for (const auto& p : tone.partials) norm += p.second;
  for (int i = 0; i < frames; ++i) {
    const double t = double(i) / kSampleRate;
    const double attack = std::min(1.0, t / 0.004);
    const double release = std::min(1.0, (tone.seconds - t) / 0.01);
    const double env = attack * release * std::exp(-tone.decay * t);
    double f0 = tone.partials.front().first;
    if (tone.sweepTo > 0) f0 += (tone.sweepTo - f0) * (t / tone.seconds);
    phase0 += 2 * kPi * f0 / kSampleRate;
    double v = tone.partials.front().second * std::sin(phase0);
    for (std::size_t k = 1; k < tone.partials.size(); ++k)
      v += tone.partials[k].second * std::sin(2 * kPi * tone.partials[k].first * t);
    const auto sample = static_cast<std::int16_t>(std::lround(32767.0 * tone.level * env * v / norm));
    pcm[std::size_t(i) * 2] = std::uint8_t(sample & 0xff);
    pcm[std::size_t(i) * 2 + 1] = std::uint8_t((sample >> 8) & 0xff);
  }
  const auto wav = WAVEncoder::wrap(pcm, kSampleRate, 1, 16);
  return QByteArray(reinterpret_cast<const char*>(wav.data()), qsizetype(wav.size()));
}

QtSoundPlayer::QtSoundPlayer() {
  // A fresh QSoundEffect's first play opens its audio stream, and the stream takes a few
  // hundred milliseconds to start: a cue shorter than that (Tink, Pop) is not heard at all.
  // Each cue therefore opens its stream once it has loaded, muted, long before a key press.
  for (SoundCue cue : {SoundCue::Tink, SoundCue::Pop, SoundCue::Bottle, SoundCue::Basso}) {
    QSoundEffect* fx = effect(cue);
    if (!fx) continue;
    auto primeWhenLoaded = std::make_shared<QMetaObject::Connection>();
    *primeWhenLoaded = QObject::connect(fx, &QSoundEffect::statusChanged, fx, [fx, primeWhenLoaded] {
      if (fx->status() == QSoundEffect::Loading) return;
      QObject::disconnect(*primeWhenLoaded);
      if (fx->status() != QSoundEffect::Ready || fx->isPlaying()) return;  // a real cue got there first
      fx->setMuted(true);
      fx->play();
      fx->stop();
      fx->setMuted(false);
    });
  }
}

QtSoundPlayer::~QtSoundPlayer() {
  for (auto& [cue, effect] : effects_) delete effect;
}

QSoundEffect* QtSoundPlayer::effect(SoundCue cue) {
  auto it = effects_.find(cue);
  if (it != effects_.end()) return it->second;
  if (!dir_.isValid()) return nullptr;
  const QString path = dir_.filePath(soundCueName(cue) + QStringLiteral(".wav"));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(synthesize(cue)) < 0) {
    qCWarning(lcSound, "无法写出提示音 %s", qPrintable(soundCueName(cue)));
    return nullptr;
  }
  file.close();
  auto* fx = new QSoundEffect();
  fx->setSource(QUrl::fromLocalFile(path));
  fx->setVolume(0.6f);
  effects_[cue] = fx;
  return fx;
}

void QtSoundPlayer::play(SoundCue cue) {
  QSoundEffect* fx = effect(cue);
  if (!fx) return;
  fx->stop();
  fx->play();
}

}  // namespace tovrin::platform
