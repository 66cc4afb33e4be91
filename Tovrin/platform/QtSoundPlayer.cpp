#include "platform/QtSoundPlayer.h"

#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>
#include <pulse/volume.h>

#include "core/WAVEncoder.h"
#include "platform/PulseLoop.h"

namespace tovrin::platform {

namespace {
Q_LOGGING_CATEGORY(lcSound, "com.tovrin.app.hud")

constexpr double kPi = 3.14159265358979323846;
// The cues' loudness against the rest of the desktop's sound.
constexpr double kVolume = 0.6;
// A cue asked for while the connection is still being made plays once it is made, if that
// is this soon; later it would no longer belong to what the user did.
constexpr auto kLateCueLimit = std::chrono::milliseconds(500);
// The server is asked to keep this little ahead, so a cue starts at once.
constexpr pa_usec_t kTargetLatency = 40 * PA_USEC_PER_MSEC;

constexpr std::array<SoundCue, 4> kCues{SoundCue::Tink, SoundCue::Pop, SoundCue::Bottle, SoundCue::Basso};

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

using pulse::LoopLock;

class QtSoundPlayer::Connection {
 public:
  Connection() {
    for (std::size_t i = 0; i < kCues.size(); ++i)
      pcm_[i] = synthesize(kCues[i]).mid(qsizetype(WAVEncoder::kHeaderSize));
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return;
    pa_threaded_mainloop_set_name(loop_, "tovrin-cues");
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
      return;
    }
    LoopLock lock(loop_);
    connectContext();
  }

  // The stream and the context are closed under the lock; the loop's thread is stopped
  // before the loop is freed.
  ~Connection() {
    if (!loop_) return;
    {
      LoopLock lock(loop_);
      closing_ = true;
      cut();
      dropContext();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  void play(SoundCue cue) {
    if (!loop_) return;
    const QByteArray* pcm = nullptr;
    for (std::size_t i = 0; i < kCues.size(); ++i)
      if (kCues[i] == cue) pcm = &pcm_[i];
    if (!pcm || pcm->isEmpty()) return;
    LoopLock lock(loop_);
    cut();
    // A server that went away may be back: each cue tries once more, without waiting.
    if (!ctx_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
      dropContext();
      connectContext();
    }
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) {
      startStream(pcm);
    } else {
      pending_ = pcm;
      pendingSince_ = std::chrono::steady_clock::now();
    }
  }

  bool waitUntilConnected(std::chrono::milliseconds limit) const {
    std::unique_lock l(m_);
    return changed_.wait_for(l, limit, [this] { return connected_; });
  }

  int cuesStarted() const { return started_.load(); }

 private:
  void setConnected(bool connected) {
    {
      std::lock_guard l(m_);
      connected_ = connected;
    }
    changed_.notify_all();
  }

  // ---- on libpulse's thread, or with the loop lock held ----

  void connectContext() {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tovrin");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.tovrin.app");
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Tovrin", props);
    pa_proplist_free(props);
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, &Connection::onContextState, this);
    // Never start a sound server of our own for a cue.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) dropContext();
  }

  void dropContext() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
    setConnected(false);
  }

  static void onContextState(pa_context* ctx, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (ctx != self->ctx_ || self->closing_) return;
    switch (pa_context_get_state(ctx)) {
      case PA_CONTEXT_READY: {
        self->setConnected(true);
        const QByteArray* pcm = std::exchange(self->pending_, nullptr);
        if (pcm && std::chrono::steady_clock::now() - self->pendingSince_ < kLateCueLimit) self->startStream(pcm);
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->pending_ = nullptr;
        self->cut();
        self->setConnected(false);
        break;
      default: break;
    }
  }

  void startStream(const QByteArray* pcm) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = kSampleRate;
    spec.channels = 1;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
    pa_stream* s = pa_stream_new_with_proplist(ctx_, "Tovrin", &spec, nullptr, props);
    pa_proplist_free(props);
    if (!s) {
      qCWarning(lcSound, "无法播放提示音：%s", pa_strerror(pa_context_errno(ctx_)));
      return;
    }
    stream_ = s;
    data_ = pcm;
    written_ = 0;
    pa_stream_set_state_callback(s, &Connection::onStreamState, this);
    pa_stream_set_write_callback(s, &Connection::onWrite, this);
    pa_buffer_attr attr;
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatency, &spec));
    pa_cvolume volume;
    pa_cvolume_set(&volume, spec.channels, pa_sw_volume_from_linear(kVolume));
    if (pa_stream_connect_playback(s, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, &volume, nullptr) < 0) {
      qCWarning(lcSound, "无法播放提示音：%s", pa_strerror(pa_context_errno(ctx_)));
      cut();
    }
  }

  static void onStreamState(pa_stream* s, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (s != self->stream_) return;
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY: ++self->started_; break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED: self->cut(); break;
      default: break;
    }
  }

  static void onWrite(pa_stream* s, std::size_t bytes, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (s != self->stream_ || !self->data_) return;
    const qsizetype left = self->data_->size() - self->written_;
    const qsizetype n = std::min<qsizetype>(left, qsizetype(bytes));
    if (n > 0 && pa_stream_write(s, self->data_->constData() + self->written_, std::size_t(n), nullptr, 0,
                                 PA_SEEK_RELATIVE) == 0)
      self->written_ += n;
    if (self->written_ < self->data_->size()) return;
    // All of it is with the server: once it has been played the stream is closed. A cue
    // shorter than the server's start threshold starts here too.
    self->data_ = nullptr;
    pa_stream_set_write_callback(s, nullptr, nullptr);
    if (pa_operation* drain = pa_stream_drain(s, &Connection::onDrained, self)) pa_operation_unref(drain);
  }

  static void onDrained(pa_stream* s, int, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (s == self->stream_) self->cut();
  }

  // Ends the cue now playing, if any.
  void cut() {
    if (!stream_) return;
    pa_stream* s = stream_;
    stream_ = nullptr;
    data_ = nullptr;
    pulse::releaseStream(s);
  }

  std::array<QByteArray, kCues.size()> pcm_;
  pa_threaded_mainloop* loop_ = nullptr;

  // Touched only on libpulse's thread or under the loop lock.
  pa_context* ctx_ = nullptr;
  bool closing_ = false;
  pa_stream* stream_ = nullptr;
  const QByteArray* data_ = nullptr;
  qsizetype written_ = 0;
  const QByteArray* pending_ = nullptr;
  std::chrono::steady_clock::time_point pendingSince_;

  std::atomic<int> started_{0};
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  bool connected_ = false;
};

QtSoundPlayer::QtSoundPlayer() : d_(std::make_unique<Connection>()) {}

QtSoundPlayer::~QtSoundPlayer() = default;

void QtSoundPlayer::play(SoundCue cue) { d_->play(cue); }

bool QtSoundPlayer::waitUntilConnected(std::chrono::milliseconds limit) const { return d_->waitUntilConnected(limit); }

int QtSoundPlayer::cuesStarted() const { return d_->cuesStarted(); }

}  // namespace tovrin::platform
