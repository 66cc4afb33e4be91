#pragma once
// The async kit: the one set of tools every coroutine on the main thread uses.
//
// QCoro starts a task eagerly and cannot cancel it. So:
// - `launch` starts work on the next event-loop turn (effects keep their order),
//   keeps it alive until it ends and logs what it throws;
// - a `CancellationToken` is checked after every await (`throwIfCancelled`);
// - `sleepFor` is cancellable and runs on an injectable `Clock` (a `ManualClock`
//   in tests, advanced by hand);
// - `withTimeout` stops waiting at a deadline (the awaited task runs on, its result
//   dropped);
// - `AsyncMutex` serialises critical sections across awaits;
// - `Lifetime`/`QPointer` guard objects that may die while a coroutine is suspended;
// - `Channel` hands values from any thread to one main-thread consumer.
// Everything here is main-thread only unless a comment says otherwise.
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tovrin::async {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Clock

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using TimerId = std::uint64_t;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Runs `fn` on the main thread once `delay` has passed. Returns an id for `cancel`.
  virtual TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void cancel(TimerId id) = 0;

  // The process-wide steady clock with QTimer-driven timers.
  static Clock& system();
};

// A clock that moves only when told to: timers fire in deadline order during `advance`.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override { return now_; }
  TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void cancel(TimerId id) override;
  // Moves time forward, firing every timer due on the way (each at its own time).
  void advance(std::chrono::milliseconds by);
  std::size_t pendingTimers() const { return timers_.size(); }

 private:
  struct Timer {
    TimePoint due;
    TimerId id;
    std::function<void()> fn;
  };
  TimePoint now_{std::chrono::steady_clock::time_point{} + std::chrono::hours(1)};
  TimerId next_ = 1;
  std::vector<Timer> timers_;
};

// ---------------------------------------------------------------------------
// Cancellation

struct OperationCancelled : std::exception {
  const char* what() const noexcept override { return "operation cancelled"; }
};

class CancellationToken {
 public:
  CancellationToken() = default;  // a token that is never cancelled
  bool isCancelled() const { return state_ && state_->cancelled; }
  // Runs `fn` when cancelled (at once if already). Returns a registration id for `unregister`.
  int onCancel(std::function<void()> fn) const;
  void unregister(int id) const;

 private:
  friend class CancellationSource;
  struct State {
    bool cancelled = false;
    int nextId = 1;
    std::map<int, std::function<void()>> callbacks;
  };
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class CancellationSource {
 public:
  CancellationSource() : state_(std::make_shared<CancellationToken::State>()) {}
  CancellationToken token() const { return CancellationToken(state_); }
  void cancel();
  bool isCancelled() const { return state_->cancelled; }

 private:
  std::shared_ptr<CancellationToken::State> state_;
};

inline void throwIfCancelled(const CancellationToken& token) {
  if (token.isCancelled()) throw OperationCancelled();
}

// ---------------------------------------------------------------------------
// Trigger: a one-shot event one coroutine can await. `fire` resumes the waiter at once.
// Copies share one event.

struct TriggerState {
  bool fired = false;
  std::coroutine_handle<> waiter;
};

class Trigger {
 public:
  bool fired() const { return state_->fired; }
  void fire() const;
  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<TriggerState> s;
      bool await_ready() const noexcept { return s->fired; }
      void await_suspend(std::coroutine_handle<> h) noexcept { s->waiter = h; }
      void await_resume() const noexcept {}
    };
    return Awaiter{state_};
  }

 private:
  std::shared_ptr<TriggerState> state_ = std::make_shared<TriggerState>();
};

// ---------------------------------------------------------------------------
// Launching

namespace detail {
QCoro::Task<void> runLogged(std::function<QCoro::Task<void>()> body);
}

// Starts `body` on the next turn of the event loop, not now, so that work launched by
// one effect never runs before the effects listed after it. When `context` is given and
// destroyed before the start, nothing runs. The task is kept alive until it ends; an
// exception escaping it is logged ("com.tovrin.app.state"), never lost silently.
void launch(QObject* context, std::function<QCoro::Task<void>()> body);
inline void launch(std::function<QCoro::Task<void>()> body) { launch(nullptr, std::move(body)); }

// Yields to the event loop once (posted-event order).
QCoro::Task<void> yieldToEventLoop();

// ---------------------------------------------------------------------------
// Sleeping and time-outs

// Sleeps `duration` on `clock`; returns true when the time passed, false when `token`
// was cancelled first (it returns at once on cancellation).
QCoro::Task<bool> sleepFor(std::chrono::milliseconds duration, CancellationToken token = {},
                           Clock& clock = Clock::system());
// A wait nothing cancels. Callers use this rather than a braced `{}` token inside
// `co_await`, which g++ 12 destroys twice.
inline QCoro::Task<bool> sleepFor(std::chrono::milliseconds duration, Clock& clock) {
  return sleepFor(duration, CancellationToken(), clock);
}

// Awaits `task` but gives up at `limit`: the result, or nullopt on time-out. QCoro
// cannot cancel the task, so it runs on to its end and its result is dropped. An
// exception thrown by the task before the deadline is rethrown here.
template <typename T>
QCoro::Task<std::optional<T>> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit,
                                          Clock& clock = Clock::system());
// The void form: true when the task finished in time.
QCoro::Task<bool> withTimeout(QCoro::Task<void> task, std::chrono::milliseconds limit,
                              Clock& clock = Clock::system());

// ---------------------------------------------------------------------------
// Mutual exclusion across awaits (FIFO).

class AsyncMutex {
 public:
  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Lock& operator=(Lock&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Lock() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool ownsLock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the mutex is free, then holds it until the returned Lock is released.
  QCoro::Task<Lock> lock();
  std::optional<Lock> tryLock();
  bool isLocked() const { return locked_; }

 private:
  void unlock();
  bool locked_ = false;
  std::deque<std::shared_ptr<TriggerState>> waiters_;
};

// ---------------------------------------------------------------------------
// Guards for objects that may be destroyed while a coroutine is suspended.
// QObjects: hold a QPointer and check it after each await. Other owners: a Lifetime.

class Lifetime {
 public:
  class Watch {
   public:
    bool alive() const { return !w_.expired(); }
    explicit operator bool() const { return alive(); }

   private:
    friend class Lifetime;
    explicit Watch(std::weak_ptr<char> w) : w_(std::move(w)) {}
    std::weak_ptr<char> w_;
  };
  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  Watch watch() const { return Watch(life_); }

 private:
  std::shared_ptr<char> life_ = std::make_shared<char>(0);
};

// ---------------------------------------------------------------------------
// Channel: values pushed from any thread, consumed by one coroutine on the main thread.
// With a capacity, the oldest values are dropped when full (a stream that keeps the
// newest N). `next()` gives nullopt once the channel is closed and drained.

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : s_(std::make_shared<State>()) { s_->capacity = capacity; }

  // Thread-safe.
  void push(T value) const {
    std::lock_guard lk(s_->mutex);
    if (s_->closed) return;
    s_->items.push_back(std::move(value));
    if (s_->capacity && s_->items.size() > s_->capacity) s_->items.pop_front();
    wakeLocked();
  }
  // Thread-safe. Values already queued can still be taken.
  void close() const {
    std::lock_guard lk(s_->mutex);
    s_->closed = true;
    wakeLocked();
  }
  bool isClosed() const {
    std::lock_guard lk(s_->mutex);
    return s_->closed;
  }
  std::size_t size() const {
    std::lock_guard lk(s_->mutex);
    return s_->items.size();
  }
  // Main thread; one consumer at a time.
  QCoro::Task<std::optional<T>> next() const {
    auto s = s_;
    for (;;) {
      Trigger t;
      {
        std::lock_guard lk(s->mutex);
        if (!s->items.empty()) {
          T v = std::move(s->items.front());
          s->items.pop_front();
          co_return std::optional<T>(std::move(v));
        }
        if (s->closed) co_return std::nullopt;
        s->wake = std::make_shared<Trigger>(t);
      }
      co_await t;
    }
  }
  // Takes what is queued now without waiting.
  std::optional<T> tryNext() const {
    std::lock_guard lk(s_->mutex);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity = 0;
    bool closed = false;
    std::shared_ptr<Trigger> wake;
  };
  void wakeLocked() const {
    if (!s_->wake) return;
    auto w = std::move(s_->wake);
    s_->wake.reset();
    // Resume the consumer on the main thread, never on the pushing thread.
    postToMainThread([w] { w->fire(); });
  }
  static void postToMainThread(std::function<void()> fn);
  std::shared_ptr<State> s_;
};

void postToMainThreadImpl(std::function<void()> fn);

template <typename T>
void Channel<T>::postToMainThread(std::function<void()> fn) {
  postToMainThreadImpl(std::move(fn));
}

// ---------------------------------------------------------------------------
// withTimeout implementation

namespace detail {
template <typename T>
struct TimeoutState {
  std::optional<T> value;
  std::exception_ptr error;
  bool finished = false;
  Trigger trigger;
};

template <typename T>
QCoro::Task<void> driveInto(QCoro::Task<T> task, std::shared_ptr<TimeoutState<T>> s) {
  try {
    T v = co_await task;
    s->value.emplace(std::move(v));
  } catch (...) {
    s->error = std::current_exception();
  }
  s->finished = true;
  s->trigger.fire();
}
}  // namespace detail

template <typename T>
QCoro::Task<std::optional<T>> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, Clock& clock) {
  auto s = std::make_shared<detail::TimeoutState<T>>();
  // Runs eagerly up to its first suspension; it may even finish right here.
  auto driver = detail::driveInto<T>(std::move(task), s);
  if (!s->finished) {
    auto trigger = s->trigger;
    const auto timer = clock.schedule(limit, [trigger] { trigger.fire(); });
    co_await s->trigger;
    if (s->finished) clock.cancel(timer);
  }
  if (!s->finished) co_return std::nullopt;  // the driver runs on, detached
  if (s->error) std::rethrow_exception(s->error);
  co_return std::move(s->value);
}

}  // namespace tovrin::async
