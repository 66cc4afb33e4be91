#include "platform/PulseAudioInput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QLoggingCategory>
#include <QMediaDevices>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <exception>
#include <memory>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

namespace tovrin::platform {

namespace {

Q_LOGGING_CATEGORY(lcAudio, "com.tovrin.app.audio")

QAudioFormat::SampleFormat toQt(SampleType t) {
  switch (t) {
    case SampleType::UInt8: return QAudioFormat::UInt8;
    case SampleType::Int16: return QAudioFormat::Int16;
    case SampleType::Int32: return QAudioFormat::Int32;
    case SampleType::Float: return QAudioFormat::Float;
  }
  return QAudioFormat::Unknown;
}

bool fromQt(const QAudioFormat& f, AudioFormat* out) {
  SampleType t;
  switch (f.sampleFormat()) {
    case QAudioFormat::UInt8: t = SampleType::UInt8; break;
    case QAudioFormat::Int16: t = SampleType::Int16; break;
    case QAudioFormat::Int32: t = SampleType::Int32; break;
    case QAudioFormat::Float: t = SampleType::Float; break;
    default: return false;
  }
  if (f.sampleRate() <= 0 || f.channelCount() <= 0) return false;
  *out = AudioFormat{f.sampleRate(), f.channelCount(), t};
  return true;
}

QString describe(QAudio::Error e) {
  switch (e) {
    case QAudio::NoError: return QStringLiteral("无错误");
    case QAudio::OpenError: return QStringLiteral("无法打开输入设备");
    case QAudio::IOError: return QStringLiteral("读取输入设备失败");
    case QAudio::UnderrunError: return QStringLiteral("输入数据中断");
    case QAudio::FatalError: return QStringLiteral("输入设备不可用");
  }
  return QStringLiteral("未知错误");
}

// libpulse's plain main loop, driven here under a deadline (never blocks past it).
struct ServerInfoQuery {
  QByteArray name;
  bool done = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* q = static_cast<ServerInfoQuery*>(userdata);
  if (info && info->default_source_name) q->name = QByteArray(info->default_source_name);
  q->done = true;
}

}  // namespace

QByteArray PulseAudioInput::defaultSourceName(std::chrono::milliseconds limit) {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return {};
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "Tovrin");
  if (!ctx) {
    pa_mainloop_free(loop);
    return {};
  }
  ServerInfoQuery query;
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    QDeadlineTimer deadline(limit);
    bool asked = false;
    while (!query.done && !deadline.hasExpired()) {
      const pa_context_state_t state = pa_context_get_state(ctx);
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
      if (state == PA_CONTEXT_READY && !asked) {
        pa_operation* op = pa_context_get_server_info(ctx, &onServerInfo, &query);
        if (!op) break;
        pa_operation_unref(op);
        asked = true;
      }
      const qint64 leftMs = deadline.remainingTime();
      if (pa_mainloop_prepare(loop, static_cast<int>(std::max<qint64>(leftMs, 0) * 1000)) < 0) break;
      if (pa_mainloop_poll(loop) < 0) break;
      if (pa_mainloop_dispatch(loop) < 0) break;
    }
    pa_context_disconnect(ctx);
  }
  pa_context_unref(ctx);
  pa_mainloop_free(loop);
  return query.name;
}

// Everything Qt Multimedia is touched only from the capture thread.
class PulseAudioInput::Worker : public QObject {
 public:
  AudioFormat prepare(const AudioFormat& wanted) {
    closeSource();
    const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
    if (inputs.isEmpty()) throw AudioInputError(QStringLiteral("没有可用的麦克风"));

    const QByteArray defaultName = PulseAudioInput::defaultSourceName();
    QAudioDevice chosen;
    for (const QAudioDevice& d : inputs) {
      if (!defaultName.isEmpty() && d.id() == defaultName) {
        chosen = d;
        break;
      }
    }
    if (chosen.isNull()) {
      chosen = QMediaDevices::defaultAudioInput();
      if (chosen.isNull()) chosen = inputs.front();
      qCInfo(lcAudio).noquote() << QStringLiteral("未找到系统默认输入源，改用：%1").arg(chosen.description());
    }

    QAudioFormat qf;
    qf.setSampleRate(wanted.sampleRate);
    qf.setChannelCount(wanted.channels);
    qf.setSampleFormat(toQt(wanted.sampleType));
    if (!chosen.isFormatSupported(qf)) qf = chosen.preferredFormat();
    AudioFormat actual;
    if (!fromQt(qf, &actual)) throw AudioInputError(QStringLiteral("不支持的输入格式"));

    {
      QMutexLocker l(&infoMutex_);
      device_ = chosen;
    }
    qtFormat_ = qf;
    format_ = actual;
    prepared_ = true;
    return actual;
  }

  void start(int framesPerBuffer, BufferHandler onBuffer) {
    closeSource();
    if (!prepared_) throw AudioInputError(QStringLiteral("输入设备尚未准备"));
    auto source = std::make_unique<QAudioSource>(device_, qtFormat_);
    source->setBufferSize(static_cast<qsizetype>(framesPerBuffer) * format_.bytesPerFrame());
    sink_ = std::make_unique<CaptureSink>(format_, framesPerBuffer, std::move(onBuffer));
    sink_->open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    stopping_ = false;
    QObject::connect(source.get(), &QAudioSource::stateChanged, this, [this](QAudio::State s) {
      // A device lost mid-take (unplugged, server restarted) ends the capture: say so.
      if (s == QAudio::StoppedState && source_ && !stopping_ && source_->error() != QAudio::NoError)
        qCWarning(lcAudio).noquote() << QStringLiteral("录音设备已停止：%1").arg(describe(source_->error()));
    });
    // Pull mode: the source writes each fragment it takes from the server straight
    // into our sink, whole, on this thread.
    source->start(sink_.get());
    if (source->error() != QAudio::NoError || source->state() == QAudio::StoppedState) {
      const QString text = describe(source->error() == QAudio::NoError ? QAudio::OpenError : source->error());
      stopping_ = true;
      source->stop();
      sink_.reset();
      throw AudioInputError(text);
    }
    source_ = std::move(source);
  }

  void stop() { closeSource(); }

  QAudioDevice device() const {
    QMutexLocker l(&infoMutex_);
    return device_;
  }

 private:
  // Receives what the source captured (the server's fragments, often a few ms each)
  // and hands it on in buffers of at least the asked-for size, in whole frames, as a
  // capture callback of that size would.
  class CaptureSink : public QIODevice {
   public:
    CaptureSink(AudioFormat format, int framesPerBuffer, BufferHandler handler)
        : format_(format),
          threshold_(static_cast<qsizetype>(std::max(framesPerBuffer, 1)) * format.bytesPerFrame()),
          handler_(std::move(handler)) {
      pending_.reserve(threshold_ * 2);
    }
    bool isSequential() const override { return true; }

   protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 len) override {
      if (len <= 0) return 0;
      pending_.append(data, static_cast<qsizetype>(len));
      if (pending_.size() >= threshold_) {
        const qsizetype whole = pending_.size() - pending_.size() % format_.bytesPerFrame();
        if (handler_) handler_(AudioBuffer{format_, pending_.constData(), static_cast<std::size_t>(whole)});
        pending_.remove(0, whole);
      }
      return len;
    }

   private:
    AudioFormat format_;
    qsizetype threshold_;
    BufferHandler handler_;
    QByteArray pending_;
  };

  void closeSource() {
    if (!source_) {
      sink_.reset();
      return;
    }
    stopping_ = true;
    source_->stop();
    source_.reset();
    sink_.reset();
  }

  mutable QMutex infoMutex_;
  QAudioDevice device_;
  QAudioFormat qtFormat_;
  AudioFormat format_;
  bool prepared_ = false;
  std::unique_ptr<QAudioSource> source_;
  std::unique_ptr<CaptureSink> sink_;
  bool stopping_ = false;
};

PulseAudioInput::PulseAudioInput() : worker_(new Worker) {
  thread_.setObjectName(QStringLiteral("tovrin-audio"));
  worker_->moveToThread(&thread_);
  thread_.start();
}

PulseAudioInput::~PulseAudioInput() {
  try {
    runOnWorker([this] { worker_->stop(); });
  } catch (...) {
  }
  thread_.quit();
  thread_.wait();
  delete worker_;
}

void PulseAudioInput::runOnWorker(const std::function<void()>& fn) {
  std::exception_ptr error;
  auto call = [&] {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  };
  if (QThread::currentThread() == &thread_)
    call();
  else
    QMetaObject::invokeMethod(worker_, call, Qt::BlockingQueuedConnection);
  if (error) std::rethrow_exception(error);
}

AudioFormat PulseAudioInput::prepare(const AudioFormat& wanted) {
  AudioFormat actual;
  runOnWorker([&] { actual = worker_->prepare(wanted); });
  return actual;
}

void PulseAudioInput::start(int framesPerBuffer, BufferHandler onBuffer) {
  runOnWorker([&] { worker_->start(framesPerBuffer, std::move(onBuffer)); });
}

void PulseAudioInput::stop() {
  runOnWorker([this] { worker_->stop(); });
}

QByteArray PulseAudioInput::deviceId() const { return worker_->device().id(); }

QString PulseAudioInput::deviceDescription() const { return worker_->device().description(); }

}  // namespace tovrin::platform
