#include "platform/FakeKeyEventSource.h"

#include <pthread.h>

namespace tovrin::platform {

bool FakeKeyEventSource::open(std::string* error) {
  ++openCount_;
  if (!openError_.empty()) {
    if (error) *error = openError_;
    return false;
  }
  opened_ = true;
  return true;
}

void FakeKeyEventSource::run(const Sink& sink) {
  ++runCount_;
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::unique_lock lk(m_);
  runThreadName_ = name;
  running_ = true;
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lk);
      continue;
    }
    KeyEvent e = queue_.front();
    queue_.pop_front();
    lk.unlock();
    sink(e);
    lk.lock();
    ++done_;
    cv_.notify_all();
  }
  running_ = false;
}

bool FakeKeyEventSource::deliver(const KeyEvent& e) {
  std::unique_lock lk(m_);
  queue_.push_back(e);
  const auto ticket = ++queued_;
  cv_.notify_all();
  return cv_.wait_for(lk, std::chrono::seconds(1), [&] { return done_ >= ticket; });
}

void FakeKeyEventSource::stop() {
  std::lock_guard lk(m_);
  stopping_ = true;
  stopped_ = true;
  cv_.notify_all();
}

bool FakeKeyEventSource::isListening() const {
  const int o = listeningOverride_;
  if (o >= 0) return o == 1;
  return opened_ && !stopped_;
}

void FakeKeyEventSource::setEscapeSwallowed(bool on) {
  std::lock_guard lk(m_);
  escapeSwallowed_ = on;
  swallowHistory_.push_back(on);
}

std::string FakeKeyEventSource::runThreadName() const {
  std::lock_guard lk(m_);
  return runThreadName_;
}

std::vector<bool> FakeKeyEventSource::escapeSwallowHistory() const {
  std::lock_guard lk(m_);
  return swallowHistory_;
}

bool FakeKeyEventSource::supportsKey(std::int64_t keyCode, std::uint64_t, std::string* error) const {
  if (keyCode != KeyCodes::kCapsLock && deviceFlagOf(keyCode) != 0) return true;
  if (error) *error = "unsupported key";
  return false;
}

bool FakeKeyEventSource::postEcho() {
  ++echoPosts_;
  if (!echoReturns_) return true;
  KeyEvent e;
  e.type = KeyEvent::Type::Echo;
  e.at = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(m_);
    queue_.push_back(e);
    ++queued_;
  }
  cv_.notify_all();
  return true;
}

}  // namespace tovrin::platform
