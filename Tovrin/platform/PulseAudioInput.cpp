#include "platform/PulseAudioInput.h"

#include "platform/PulseLoop.h"

#include <QLoggingCategory>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

namespace tovrin::platform {

namespace {

Q_LOGGING_CATEGORY(lcAudio, "com.tovrin.app.audio")

using namespace std::chrono_literals;

// How long the first prepare waits for the server's first answer after construction.
constexpr auto kFirstAnswerLimit = 1500ms;
// Between attempts to reach a server that went away or was never there.
constexpr pa_usec_t kReconnectDelay = 2 * PA_USEC_PER_SEC;

bool toPulse(SampleType t, pa_sample_format_t* out) {
  switch (t) {
    case SampleType::UInt8: *out = PA_SAMPLE_U8; return true;
    case SampleType::Int16: *out = PA_SAMPLE_S16LE; return true;
    case SampleType::Int32: *out = PA_SAMPLE_S32LE; return true;
    case SampleType::Float: *out = PA_SAMPLE_FLOAT32LE; return true;
  }
  return false;
}

QString serverError(pa_context* ctx) {
  return QString::fromUtf8(pa_strerror(ctx ? pa_context_errno(ctx) : PA_ERR_CONNECTIONREFUSED));
}

using pulse::LoopLock;

struct SourceInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  QByteArray name;
  QString description;
  bool monitor = false;  // the sound of a sink, not a microphone
};

// One-off server-info query on a plain main loop of its own. The loop is run by libpulse
// itself (pa_mainloop_run) and ended only as libpulse provides, by pa_mainloop_quit from
// inside it: on the answer, on the connection's failure, or by a timer at the limit. It is
// never broken off between the steps of an iteration.
struct ServerInfoQuery {
  pa_mainloop* loop = nullptr;
  QByteArray name;
  bool asked = false;
};

void onServerInfoOnce(pa_context*, const pa_server_info* info, void* userdata) {
  auto* q = static_cast<ServerInfoQuery*>(userdata);
  if (info && info->default_source_name) q->name = QByteArray(info->default_source_name);
  pa_mainloop_quit(q->loop, 0);
}

void onQueryContextState(pa_context* ctx, void* userdata) {
  auto* q = static_cast<ServerInfoQuery*>(userdata);
  switch (pa_context_get_state(ctx)) {
    case PA_CONTEXT_READY:
      if (!q->asked) {
        q->asked = true;
        pa_operation* op = pa_context_get_server_info(ctx, &onServerInfoOnce, q);
        if (op) pa_operation_unref(op);
        else pa_mainloop_quit(q->loop, 1);
      }
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      pa_mainloop_quit(q->loop, 1);
      break;
    default:
      break;
  }
}

void onQueryLimit(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  pa_mainloop_quit(static_cast<ServerInfoQuery*>(userdata)->loop, 1);
}

}  // namespace

QByteArray PulseAudioInput::defaultSourceName(std::chrono::milliseconds limit) {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return {};
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  ServerInfoQuery query;
  query.loop = loop;
  pa_context* ctx = pa_context_new(api, "Tovrin");
  if (ctx) {
    pa_context_set_state_callback(ctx, &onQueryContextState, &query);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      timeval until{};
      pa_gettimeofday(&until);
      pa_timeval_add(&until, static_cast<pa_usec_t>(std::max<qint64>(limit.count(), 0)) * PA_USEC_PER_MSEC);
      pa_time_event* timer = api->time_new(api, &until, &onQueryLimit, &query);
      pa_mainloop_run(loop, nullptr);
      if (timer) api->time_free(timer);
    }
    // Its callbacks end here: a disconnect reports the state change synchronously.
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
  }
  pa_mainloop_free(loop);
  return query.name;
}

class PulseAudioInput::Connection {
 public:
  Connection() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
      settle(Link::down);
      return;
    }
    pa_threaded_mainloop_set_name(loop_, "tovrin-audio");
    if (pa_threaded_mainloop_start(loop_) < 0) {
      settle(Link::down);
      return;
    }
    running_ = true;
    LoopLock lock(loop_);
    connectContext();
  }

  ~Connection() {
    if (!loop_) return;
    if (running_) {
      {
        LoopLock lock(loop_);
        shuttingDown_ = true;
        closeStream();
        if (retry_) {
          pa_threaded_mainloop_get_api(loop_)->time_free(retry_);
          retry_ = nullptr;
        }
        dropContext();
      }
      pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  // ---- what the caller's thread asks ----

  AudioFormat prepare(const AudioFormat& wanted) {
    pa_sample_spec spec{};
    if (!wanted.isValid() || !toPulse(wanted.sampleType, &spec.format))
      throw AudioInputError(QStringLiteral("不支持的输入格式"));
    spec.rate = static_cast<std::uint32_t>(wanted.sampleRate);
    spec.channels = static_cast<std::uint8_t>(wanted.channels);
    if (!pa_sample_spec_valid(&spec)) throw AudioInputError(QStringLiteral("不支持的输入格式"));

    std::unique_lock l(m_);
    if (!everSettled_) changed_.wait_for(l, kFirstAnswerLimit, [this] { return everSettled_; });
    if (link_ != Link::ready) throw AudioInputError(QStringLiteral("无法连接声音服务"));

    const SourceInfo* chosen = nullptr;
    for (const SourceInfo& s : sources_) {
      if (!s.monitor && !defaultSource_.isEmpty() && s.name == defaultSource_) chosen = &s;
    }
    if (!chosen) {
      const auto microphone = std::find_if(sources_.begin(), sources_.end(), [](const SourceInfo& s) { return !s.monitor; });
      if (microphone == sources_.end()) throw AudioInputError(QStringLiteral("没有可用的麦克风"));
      chosen = &*microphone;
      qCInfo(lcAudio).noquote() << QStringLiteral("未找到系统默认输入源，改用：%1").arg(chosen->description);
    }
    deviceId_ = chosen->name;
    deviceDescription_ = chosen->description;
    spec_ = spec;
    format_ = wanted;
    prepared_ = true;
    return wanted;
  }

  void start(int framesPerBuffer, BufferHandler onBuffer) {
    if (!loop_ || !running_) throw AudioInputError(QStringLiteral("无法连接声音服务"));
    {
      LoopLock lock(loop_);
      closeStream();
      QByteArray device;
      {
        std::lock_guard l(m_);
        if (!prepared_) throw AudioInputError(QStringLiteral("输入设备尚未准备"));
        device = deviceId_;
        streamSpec_ = spec_;
        streamFormat_ = format_;
        streamState_ = PA_STREAM_CREATING;
        streamError_.clear();
      }
      if (!ctx_ || pa_context_get_state(ctx_) != PA_CONTEXT_READY)
        throw AudioInputError(QStringLiteral("无法连接声音服务"));

      pa_stream* stream = pa_stream_new(ctx_, "Tovrin", &streamSpec_, nullptr);
      if (!stream) throw AudioInputError(QStringLiteral("无法打开输入设备：%1").arg(serverError(ctx_)));
      // Small fragments keep what the server has captured but not yet sent short; the
      // buffers handed on are gathered from them.
      pa_buffer_attr attr;
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &streamSpec_));
      pa_stream_set_state_callback(stream, &Connection::onStreamState, this);
      pa_stream_set_read_callback(stream, &Connection::onRead, this);
      if (pa_stream_connect_record(stream, device.constData(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        const QString text = serverError(ctx_);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        throw AudioInputError(QStringLiteral("无法打开输入设备：%1").arg(text));
      }
      stream_ = stream;
      handler_ = std::move(onBuffer);
      threshold_ = static_cast<qsizetype>(std::max(framesPerBuffer, 1)) * streamFormat_.bytesPerFrame();
      pending_.clear();
      pending_.reserve(threshold_ * 2);
      stopping_ = false;
    }

    // The server's answer is one round trip away. A server that does not answer soon
    // does not hold the key press: capture begins whenever it does answer, and a late
    // refusal is logged.
    pa_stream_state_t state;
    QString error;
    {
      std::unique_lock l(m_);
      if (!inLoopThread())
        changed_.wait_for(l, PulseAudioInput::kStartLimit, [this] { return streamState_ != PA_STREAM_CREATING; });
      state = streamState_;
      error = streamError_;
    }
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      LoopLock lock(loop_);
      closeStream();
      throw AudioInputError(QStringLiteral("无法打开输入设备：%1").arg(error));
    }
    if (state == PA_STREAM_CREATING)
      qCWarning(lcAudio).noquote() << QStringLiteral("声音服务尚未应答，录音将在其应答后开始");
  }

  void stop() {
    if (!loop_ || !running_) return;
    pa_operation* cork = nullptr;
    {
      LoopLock lock(loop_);
      if (!stream_) return;
      stopping_ = true;
      if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
        {
          std::lock_guard l(m_);
          corked_ = false;
        }
        cork = pa_stream_cork(stream_, 1, &Connection::onCorked, this);
      }
    }
    // The server answers the pause after the audio it captured before it, so once the
    // answer is here every captured sample is in hand.
    if (cork && !inLoopThread()) {
      std::unique_lock l(m_);
      changed_.wait_for(l, PulseAudioInput::kStopLimit, [this] { return corked_; });
    }
    LoopLock lock(loop_);
    if (cork) {
      if (pa_operation_get_state(cork) == PA_OPERATION_RUNNING) pa_operation_cancel(cork);
      pa_operation_unref(cork);
    }
    if (stream_) {
      readAvailable(stream_);
      deliver(true);
    }
    closeStream();
  }

  QByteArray knownDefaultSource() const {
    std::lock_guard l(m_);
    return link_ == Link::ready ? defaultSource_ : QByteArray();
  }

  bool waitUntilKnown(std::chrono::milliseconds limit) const {
    std::unique_lock l(m_);
    changed_.wait_for(l, limit, [this] { return link_ != Link::connecting; });
    return link_ == Link::ready;
  }

  QByteArray deviceId() const {
    std::lock_guard l(m_);
    return deviceId_;
  }

  QString deviceDescription() const {
    std::lock_guard l(m_);
    return deviceDescription_;
  }

 private:
  enum class Link { connecting, ready, down };

  bool inLoopThread() const { return loop_ && pa_threaded_mainloop_in_thread(loop_); }

  // ---- on libpulse's thread, or with the loop lock held ----

  void settle(Link link) {
    {
      std::lock_guard l(m_);
      link_ = link;
      if (link != Link::connecting) everSettled_ = true;
      if (link == Link::down) {
        defaultSource_.clear();
        sources_.clear();
      }
    }
    changed_.notify_all();
  }

  void connectContext() {
    settle(Link::connecting);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tovrin");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.tovrin.app");
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Tovrin", props);
    pa_proplist_free(props);
    if (!ctx_) {
      lost();
      return;
    }
    pa_context_set_state_callback(ctx_, &Connection::onContextState, this);
    pa_context_set_subscribe_callback(ctx_, &Connection::onSubscription, this);
    // Never start a sound server of our own: without one there is no microphone to offer.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) lost();
  }

  void dropContext() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    const pa_context_state_t state = pa_context_get_state(ctx_);
    if (PA_CONTEXT_IS_GOOD(state)) pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  // The server went away (or never answered): forget what it said, try again later.
  void lost() {
    settle(Link::down);
    if (shuttingDown_ || retry_) return;
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, kReconnectDelay);
    retry_ = pa_threaded_mainloop_get_api(loop_)->time_new(pa_threaded_mainloop_get_api(loop_), &when,
                                                            &Connection::onRetry, this);
  }

  static void onRetry(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    api->time_free(e);
    self->retry_ = nullptr;
    if (self->shuttingDown_) return;
    if (self->stream_) {
      // A stream of the lost connection is dead; the take it served is over.
      self->closeStream();
    }
    self->dropContext();
    self->connectContext();
  }

  static void onContextState(pa_context* ctx, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (ctx != self->ctx_) return;
    switch (pa_context_get_state(ctx)) {
      case PA_CONTEXT_READY: {
        // Everything about sources is kept up to date from here on, so that choosing
        // the microphone at a key press asks the server nothing.
        pa_operation* sub = pa_context_subscribe(
            ctx, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
            nullptr);
        if (sub) pa_operation_unref(sub);
        self->firstAnswersDue_ = 2;
        self->newSources_.clear();
        self->askServerInfo();
        pa_operation* list = pa_context_get_source_info_list(ctx, &Connection::onSourceList, self);
        if (list) pa_operation_unref(list);
        else self->firstAnswerArrived();
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        if (!self->shuttingDown_)
          qCWarning(lcAudio).noquote() << QStringLiteral("与声音服务的连接已断开：%1").arg(serverError(ctx));
        self->lost();
        break;
      default: break;
    }
  }

  void askServerInfo() {
    pa_operation* op = pa_context_get_server_info(ctx_, &Connection::onServerInfo, this);
    if (op) pa_operation_unref(op);
    else firstAnswerArrived();
  }

  void firstAnswerArrived() {
    if (firstAnswersDue_ > 0 && --firstAnswersDue_ == 0) settle(Link::ready);
  }

  static void onServerInfo(pa_context* ctx, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (ctx != self->ctx_) return;
    {
      std::lock_guard l(self->m_);
      self->defaultSource_ = info && info->default_source_name ? QByteArray(info->default_source_name) : QByteArray();
    }
    self->firstAnswerArrived();
  }

  static SourceInfo describe(const pa_source_info* info) {
    return SourceInfo{info->index, QByteArray(info->name ? info->name : ""),
                      QString::fromUtf8(info->description ? info->description : info->name ? info->name : ""),
                      info->monitor_of_sink != PA_INVALID_INDEX};
  }

  // The first full list, gathered and then published at once.
  static void onSourceList(pa_context* ctx, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (ctx != self->ctx_) return;
    if (!eol && info) {
      self->newSources_.push_back(describe(info));
      return;
    }
    {
      std::lock_guard l(self->m_);
      self->sources_ = std::move(self->newSources_);
    }
    self->newSources_.clear();
    self->firstAnswerArrived();
  }

  static void onSourceChanged(pa_context* ctx, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (ctx != self->ctx_ || eol || !info) return;
    SourceInfo s = describe(info);
    std::lock_guard l(self->m_);
    auto it = std::find_if(self->sources_.begin(), self->sources_.end(),
                           [&](const SourceInfo& known) { return known.index == s.index; });
    if (it != self->sources_.end()) *it = std::move(s);
    else self->sources_.push_back(std::move(s));
  }

  static void onSubscription(pa_context* ctx, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (ctx != self->ctx_) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      self->askServerInfo();
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        std::lock_guard l(self->m_);
        std::erase_if(self->sources_, [&](const SourceInfo& s) { return s.index == index; });
      } else {
        pa_operation* op = pa_context_get_source_info_by_index(ctx, index, &Connection::onSourceChanged, self);
        if (op) pa_operation_unref(op);
      }
    }
  }

  static void onStreamState(pa_stream* s, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (s != self->stream_) return;
    const pa_stream_state_t state = pa_stream_get_state(s);
    QString error;
    if (state == PA_STREAM_FAILED) error = serverError(self->ctx_);
    pa_stream_state_t before;
    {
      std::lock_guard l(self->m_);
      before = self->streamState_;
      self->streamState_ = state;
      if (!error.isEmpty()) self->streamError_ = error;
    }
    self->changed_.notify_all();
    // A device lost mid-take (unplugged, server restarted) ends the capture: say so.
    if (state == PA_STREAM_FAILED && before == PA_STREAM_READY && !self->stopping_)
      qCWarning(lcAudio).noquote() << QStringLiteral("录音设备已停止：%1").arg(error);
    else if (state == PA_STREAM_FAILED && before == PA_STREAM_CREATING && !self->stopping_)
      qCWarning(lcAudio).noquote() << QStringLiteral("无法打开输入设备：%1").arg(error);
  }

  static void onRead(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (s != self->stream_) return;
    self->readAvailable(s);
    self->deliver(false);
  }

  static void onCorked(pa_stream*, int, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    {
      std::lock_guard l(self->m_);
      self->corked_ = true;
    }
    self->changed_.notify_all();
  }

  // Takes every fragment the server has sent so far.
  void readAvailable(pa_stream* s) {
    if (pa_stream_get_state(s) != PA_STREAM_READY) return;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      if (data) pending_.append(static_cast<const char*>(data), static_cast<qsizetype>(bytes));
      else pending_.append(static_cast<qsizetype>(bytes), '\0');  // a hole: keep the timeline
      pa_stream_drop(s);
    }
  }

  // Hands on whole frames: once a buffer's worth has gathered, or everything at the end.
  void deliver(bool all) {
    const int bpf = streamFormat_.bytesPerFrame();
    if (bpf <= 0 || pending_.isEmpty() || (!all && pending_.size() < threshold_)) return;
    const qsizetype whole = pending_.size() - pending_.size() % bpf;
    if (whole > 0 && handler_) handler_(AudioBuffer{streamFormat_, pending_.constData(), static_cast<std::size_t>(whole)});
    pending_.remove(0, whole);
  }

  void closeStream() {
    if (!stream_) return;
    pa_stream* s = stream_;
    stream_ = nullptr;
    handler_ = nullptr;
    pending_.clear();
    pulse::releaseStream(s);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  bool running_ = false;

  // Touched only on libpulse's thread or under the loop lock.
  pa_context* ctx_ = nullptr;
  pa_time_event* retry_ = nullptr;
  bool shuttingDown_ = false;
  int firstAnswersDue_ = 0;
  std::vector<SourceInfo> newSources_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec streamSpec_{};
  AudioFormat streamFormat_;
  BufferHandler handler_;
  QByteArray pending_;
  qsizetype threshold_ = 0;
  bool stopping_ = false;

  // Shared between libpulse's thread and callers; guarded by m_.
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  Link link_ = Link::connecting;
  bool everSettled_ = false;
  QByteArray defaultSource_;
  std::vector<SourceInfo> sources_;
  pa_stream_state_t streamState_ = PA_STREAM_UNCONNECTED;
  QString streamError_;
  bool corked_ = false;
  QByteArray deviceId_;
  QString deviceDescription_;
  // What the last prepare chose for the next start.
  pa_sample_spec spec_{};
  AudioFormat format_;
  bool prepared_ = false;
};

PulseAudioInput::PulseAudioInput() : d_(std::make_unique<Connection>()) {}

PulseAudioInput::~PulseAudioInput() = default;

AudioFormat PulseAudioInput::prepare(const AudioFormat& wanted) { return d_->prepare(wanted); }

void PulseAudioInput::start(int framesPerBuffer, BufferHandler onBuffer) {
  d_->start(framesPerBuffer, std::move(onBuffer));
}

void PulseAudioInput::stop() { d_->stop(); }

QByteArray PulseAudioInput::knownDefaultSource() const { return d_->knownDefaultSource(); }

bool PulseAudioInput::waitUntilKnown(std::chrono::milliseconds limit) const { return d_->waitUntilKnown(limit); }

QByteArray PulseAudioInput::deviceId() const { return d_->deviceId(); }

QString PulseAudioInput::deviceDescription() const { return d_->deviceDescription(); }

}  // namespace tovrin::platform
