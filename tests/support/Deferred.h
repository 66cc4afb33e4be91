#pragma once
// A reply a test hands out now and settles later: a fake returns `wait()` from the
// awaited operation, and the test calls `resolve` or `reject` when it chooses, so an
// Escape, a key press or a timer can be put between a request and its answer.
// Main thread; one waiter at a time. Copies share one reply.
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "async/Async.h"

namespace tovrin::test {

template <typename T>
class Deferred {
 public:
  bool settled() const { return s_->settled; }
  bool awaited() const { return s_->awaited; }
  void resolve(T value) const {
    if (s_->settled) return;
    s_->value.emplace(std::move(value));
    settle();
  }
  template <typename E>
  void reject(E error) const {
    if (s_->settled) return;
    s_->error = std::make_exception_ptr(std::move(error));
    settle();
  }
  QCoro::Task<T> wait() const {
    auto s = s_;
    s->awaited = true;
    if (!s->settled) {
      auto trigger = s->trigger;
      co_await trigger;
    }
    if (s->error) std::rethrow_exception(s->error);
    co_return *s->value;
  }

 private:
  struct State {
    bool settled = false;
    bool awaited = false;
    std::optional<T> value;
    std::exception_ptr error;
    async::Trigger trigger;
  };
  void settle() const {
    s_->settled = true;
    auto trigger = s_->trigger;
    trigger.fire();
  }
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The void form.
struct Done {};
using DeferredVoid = Deferred<Done>;

}  // namespace tovrin::test
