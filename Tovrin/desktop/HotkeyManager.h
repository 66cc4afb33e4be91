#pragma once
// The one global push-to-talk key.
//
// A dedicated thread listens to the whole desktop's keyboard and turns it into a small
// vocabulary of `HotkeyEvent`s: the chord key going down and up, Shift during a hold
// (command mode), another key right after the press (a shortcut typed with the
// modifier, not a dictation), Escape during a session, and the listener losing track of
// the keyboard while the key is held. The events reach the main thread through `events`,
// which keeps the newest 16 undelivered values.
#include "async/Async.h"
#include "platform/KeyEventSource.h"
#include "platform/Trust.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

class QThread;

namespace tovrin::desktop {

struct HotkeyChord {
  std::int64_t keyCode = platform::KeyCodes::kOptionRight;
  std::uint64_t deviceMask = platform::KeyFlags::kOptionRight;
  bool requiresShift = false;  // kept for the settings; never consulted
  friend bool operator==(const HotkeyChord&, const HotkeyChord&) = default;
};

class HotkeyEvent {
 public:
  enum class Kind { hotkeyDown, hotkeyUp, commandUpgrade, aborted, cancelRequested, tapInterrupted };

  static HotkeyEvent hotkeyDown(bool withShift) { return HotkeyEvent(Kind::hotkeyDown, withShift, 0); }
  static HotkeyEvent hotkeyUp(double heldFor) { return HotkeyEvent(Kind::hotkeyUp, false, heldFor); }
  static HotkeyEvent commandUpgrade() { return HotkeyEvent(Kind::commandUpgrade, false, 0); }
  static HotkeyEvent aborted() { return HotkeyEvent(Kind::aborted, false, 0); }
  static HotkeyEvent cancelRequested() { return HotkeyEvent(Kind::cancelRequested, false, 0); }
  static HotkeyEvent tapInterrupted() { return HotkeyEvent(Kind::tapInterrupted, false, 0); }

  Kind kind() const { return kind_; }
  bool withShift() const { return withShift_; }  // HotkeyDown
  double heldFor() const { return heldFor_; }    // HotkeyUp, seconds
  // Equal when the case and its payload are equal.
  friend bool operator==(const HotkeyEvent&, const HotkeyEvent&) = default;
  QString describe() const;

 private:
  HotkeyEvent(Kind k, bool s, double h) : kind_(k), withShift_(s), heldFor_(h) {}
  Kind kind_;
  bool withShift_;
  double heldFor_;
};

class HotkeyManager {
 public:
  class StartError : public std::exception {
   public:
    enum class Kind { notTrusted, tapCreationFailed };
    StartError(Kind kind, QString detail = {});
    Kind kind() const { return kind_; }
    // The text shown to the user.
    QString localizedDescription() const;
    // Why, for the log (the listener's own reason); may be empty.
    const QString& detail() const { return detail_; }
    const char* what() const noexcept override { return what_.c_str(); }

   private:
    Kind kind_;
    QString detail_;
    std::string what_;
  };

  static constexpr std::chrono::duration<double> kDirtyWindow{0.3};
  static constexpr std::chrono::duration<double> kUpgradeWindow{1.2};
  static constexpr std::size_t kBufferedEvents = 16;

  // The X11 keyboard and trust probe of this desktop.
  HotkeyManager();
  // Any source and probe (tests use fakes); `clock` paces the self-test's waits.
  HotkeyManager(std::unique_ptr<platform::KeyEventSource> source, std::shared_ptr<platform::Trust> trust,
                async::Clock& clock = async::Clock::system());
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // Main thread. Starts listening once; later calls return at once. Throws StartError.
  void start();

  // The stream of events; exactly one consumer (the coordinator's pump).
  const async::Channel<HotkeyEvent>& events() const { return events_; }

  // Thread-safe. A chord whose key this keyboard cannot report (Fn) is still stored,
  // so the settings stay as the user chose, but the reason is returned and logged.
  std::optional<QString> setChord(const HotkeyChord& chord);
  HotkeyChord chord() const;
  // Thread-safe. True while a dictation records or processes: Escape then cancels and
  // is kept from the focused app, unless it goes to a menu or window of ours.
  void setSessionActive(bool active);
  bool sessionActive() const;

  // Thread-safe: the listener exists, runs and is healthy.
  bool isListening() const;
  // The trust probe the manager was made with.
  bool isTrusted() const;
  // One fresh answer of that probe, with the reason when not trusted.
  platform::TrustProbe probeTrust() const;

  // Main thread. Posts the self-test event and waits up to `timeout` for it to come
  // back through the listener; polls every 20 ms without blocking the event loop.
  QCoro::Task<bool> selfTest(std::chrono::milliseconds timeout);

  // The listener's callback; public so the rules can be driven directly.
  void handle(const platform::KeyEvent& e);

 private:
  std::unique_ptr<platform::KeyEventSource> source_;
  std::shared_ptr<platform::Trust> trust_;
  async::Clock& clock_;

  async::Channel<HotkeyEvent> events_{kBufferedEvents};
  mutable std::mutex lock_;
  HotkeyChord chord_;
  bool isHeld_ = false;
  std::chrono::steady_clock::time_point pressedAt_{};
  bool isDirty_ = false;
  bool shiftAtDown_ = false;
  bool sessionActive_ = false;
  // Self-test echoes seen; counted rather than cleared, so that two overlapping
  // self-tests cannot wipe each other's echo.
  std::uint64_t echoesSeen_ = 0;
  std::unique_ptr<QThread> thread_;  // main thread only
  std::atomic<bool> started_{false};
  // For the self-test's waits, which may end after the manager is gone.
  async::Lifetime lifetime_;
};

}  // namespace tovrin::desktop
