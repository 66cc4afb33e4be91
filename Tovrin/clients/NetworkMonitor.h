#pragma once
// One reachability flag for the whole process: may a recording be uploaded now, or
// should it be kept for a retry? It starts online and follows the system's reports;
// only a definite "disconnected" counts as offline (behind a proxy or a captive portal
// the service may still answer, and a false offline would hold back every take).
#include "platform/Reachability.h"

#include <QObject>

#include <atomic>
#include <memory>

namespace tovrin::clients {

class NetworkMonitor : public QObject {
 public:
  // The process-wide monitor over the system's reachability, made on first use (on the
  // main thread) and kept for the life of the process.
  static NetworkMonitor& shared();

  // Watches `source`; create on the main thread. The flag reads online until the first
  // report, which is the source's current state, read on the next event-loop turn.
  explicit NetworkMonitor(std::unique_ptr<platform::Reachability> source, QObject* parent = nullptr);
  ~NetworkMonitor() override;

  // Callable from any thread.
  bool isOnline() const { return online_.load(std::memory_order_acquire); }

  static bool countsAsOnline(platform::Reachability::State s) {
    return s != platform::Reachability::State::Disconnected;
  }

 private:
  void apply(platform::Reachability::State s);

  std::unique_ptr<platform::Reachability> source_;
  std::atomic<bool> online_{true};
  bool reported_ = false;
};

}  // namespace tovrin::clients
