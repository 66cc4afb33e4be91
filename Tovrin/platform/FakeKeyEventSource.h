#pragma once
// An in-memory keyboard for tests: events are handed in by the test and delivered on
// the thread that runs the source, exactly like a real one; what the watcher asked of
// the source is recorded.
#include "platform/KeyEventSource.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace tovrin::platform {

class FakeKeyEventSource final : public KeyEventSource {
 public:
  // Test set-up.
  void failOpen(std::string reason) { openError_ = std::move(reason); }
  void setEchoReturns(bool on) { echoReturns_ = on; }
  void setListening(bool on) { listeningOverride_ = on ? 1 : 0; }

  // Hands `e` to the running loop and waits until the sink has returned from it.
  // Returns false when no loop ran it within a second.
  bool deliver(const KeyEvent& e);

  // What was asked.
  int openCount() const { return openCount_; }
  int runCount() const { return runCount_; }
  int echoPosts() const { return echoPosts_; }
  // The OS name of the thread that ran the loop.
  std::string runThreadName() const;
  std::vector<bool> escapeSwallowHistory() const;
  bool escapeSwallowed() const { return escapeSwallowed_; }

  bool open(std::string* error) override;
  void run(const Sink& sink) override;
  void stop() override;
  bool isListening() const override;
  bool wasStopped() const { return stopped_; }
  void setEscapeSwallowed(bool on) override;
  bool supportsKey(std::int64_t keyCode, std::uint64_t deviceMask, std::string* error) const override;
  bool postEcho() override;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<KeyEvent> queue_;
  std::uint64_t queued_ = 0, done_ = 0;
  bool stopping_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> opened_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int> listeningOverride_{-1};
  std::string openError_;
  std::atomic<bool> echoReturns_{true};
  std::atomic<int> openCount_{0}, runCount_{0}, echoPosts_{0};
  std::atomic<bool> escapeSwallowed_{false};
  std::vector<bool> swallowHistory_;
  std::string runThreadName_;
};

}  // namespace tovrin::platform
