#include "async/Async.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThread>
#include <algorithm>

Q_LOGGING_CATEGORY(lcAsync, "com.tovrin.app.state")

namespace tovrin::async {

// ---- Clock

namespace {
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
    const TimerId id = next_++;
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    timers_[id] = timer;
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, fn = std::move(fn)] {
      timers_.erase(id);
      timer->deleteLater();
      fn();
    });
    timer->start(std::max<std::chrono::milliseconds>(delay, 0ms));
    return id;
  }
  void cancel(TimerId id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
  }

 private:
  TimerId next_ = 1;
  std::map<TimerId, QTimer*> timers_;
};
}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

Clock::TimerId ManualClock::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
  const TimerId id = next_++;
  timers_.push_back(Timer{now_ + std::max<std::chrono::milliseconds>(delay, 0ms), id, std::move(fn)});
  return id;
}

void ManualClock::cancel(TimerId id) {
  std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
}

void ManualClock::advance(std::chrono::milliseconds by) {
  const TimePoint end = now_ + by;
  for (;;) {
    // The earliest due timer (ties in scheduling order); timers scheduled while
    // firing are seen on the next pass.
    auto it = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due < b.due || (a.due == b.due && a.id < b.id);
    });
    if (it == timers_.end() || it->due > end) break;
    now_ = std::max(now_, it->due);
    auto fn = std::move(it->fn);
    timers_.erase(it);
    fn();
  }
  now_ = end;
}

// ---- Cancellation

int CancellationToken::onCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  if (state_->cancelled) {
    fn();
    return 0;
  }
  const int id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void CancellationToken::unregister(int id) const {
  if (state_) state_->callbacks.erase(id);
}

void CancellationSource::cancel() {
  if (state_->cancelled) return;
  state_->cancelled = true;
  auto callbacks = std::move(state_->callbacks);
  state_->callbacks.clear();
  for (auto& [id, fn] : callbacks) fn();
}

// ---- Trigger

void Trigger::fire() const {
  if (state_->fired) return;
  state_->fired = true;
  if (auto h = std::exchange(state_->waiter, nullptr)) h.resume();
}

// ---- Launching

void postToMainThreadImpl(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (!app) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

namespace detail {
QCoro::Task<void> runLogged(std::function<QCoro::Task<void>()> body) {
  try {
    co_await body();
  } catch (const OperationCancelled&) {
    // A cancelled task just ends.
  } catch (const std::exception& e) {
    qCWarning(lcAsync, "后台任务异常结束：%s", e.what());
  } catch (...) {
    qCWarning(lcAsync, "后台任务异常结束");
  }
}
}  // namespace detail

void launch(QObject* context, std::function<QCoro::Task<void>()> body) {
  QObject* target = context ? context : QCoreApplication::instance();
  auto start = [body = std::move(body)]() mutable {
    // Dropping the task leaves the coroutine running to its end.
    detail::runLogged(std::move(body));
  };
  if (!target) {
    start();
    return;
  }
  QMetaObject::invokeMethod(target, std::move(start), Qt::QueuedConnection);
}

QCoro::Task<void> yieldToEventLoop() {
  Trigger t;
  postToMainThreadImpl([t] { t.fire(); });
  co_await t;
}

// ---- Sleeping and time-outs

QCoro::Task<bool> sleepFor(std::chrono::milliseconds duration, CancellationToken token, Clock& clock) {
  if (token.isCancelled()) co_return false;
  Trigger t;
  const auto timer = clock.schedule(duration, [t] { t.fire(); });
  const int reg = token.onCancel([t] { t.fire(); });
  co_await t;
  token.unregister(reg);
  if (token.isCancelled()) {
    clock.cancel(timer);
    co_return false;
  }
  co_return true;
}

namespace {
QCoro::Task<int> asInt(QCoro::Task<void> task) {
  co_await task;
  co_return 0;
}
}  // namespace

QCoro::Task<bool> withTimeout(QCoro::Task<void> task, std::chrono::milliseconds limit, Clock& clock) {
  auto r = co_await withTimeout<int>(asInt(std::move(task)), limit, clock);
  co_return r.has_value();
}

// ---- AsyncMutex

QCoro::Task<AsyncMutex::Lock> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Lock(this);
  }
  waiters_.push_back(std::make_shared<TriggerState>());
  auto mine = waiters_.back();
  // Share the state between the queue entry and the trigger we await.
  struct Awaiter {
    std::shared_ptr<TriggerState> s;
    bool await_ready() const noexcept { return s->fired; }
    void await_suspend(std::coroutine_handle<> h) noexcept { s->waiter = h; }
    void await_resume() const noexcept {}
  };
  // A named awaiter: g++ 12 destroys a braced temporary inside co_await twice, which
  // released the waiter's state one reference early.
  Awaiter awaiter{mine};
  co_await awaiter;
  // Ownership was handed to us by unlock(): locked_ stayed true.
  co_return Lock(this);
}

std::optional<AsyncMutex::Lock> AsyncMutex::tryLock() {
  if (locked_) return std::nullopt;
  locked_ = true;
  return Lock(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  next->fired = true;
  // Hand over on the next event-loop turn: never resume another coroutine from inside
  // a destructor in the middle of the releasing one.
  postToMainThreadImpl([next] {
    if (auto h = std::exchange(next->waiter, nullptr)) h.resume();
  });
}

}  // namespace tovrin::async
