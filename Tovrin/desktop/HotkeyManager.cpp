#include "desktop/HotkeyManager.h"

#include "platform/X11KeyEventSource.h"

#include <QLoggingCategory>
#include <QThread>

#include <pthread.h>

namespace tovrin::desktop {

namespace {
Q_LOGGING_CATEGORY(lcHotkey, "com.tovrin.app.hotkey")

using platform::KeyEvent;
namespace KeyFlags = platform::KeyFlags;
using Seconds = std::chrono::duration<double>;

// Linux refuses thread names over 15 bytes; the long name stays the QThread's objectName.
constexpr const char* kThreadObjectName = "com.tovrin.hotkey-tap";
constexpr const char* kThreadOsName = "tovrin-hotkey";

QString unsupportedChordText(const HotkeyChord& chord) {
  if (chord.keyCode == platform::KeyCodes::kFn)
    return QStringLiteral("Fn 键由键盘固件处理，X11 收不到它，不能用作按住说话键。请改用右 Alt 或右 Super。");
  return QStringLiteral("当前键盘上找不到这个按键（keyCode=%1），不能用作按住说话键。").arg(chord.keyCode);
}
}  // namespace

QString HotkeyEvent::describe() const {
  switch (kind_) {
    case Kind::hotkeyDown: return QStringLiteral("hotkeyDown(withShift: %1)").arg(withShift_ ? "true" : "false");
    case Kind::hotkeyUp: return QStringLiteral("hotkeyUp(heldFor: %1)").arg(heldFor_, 0, 'f', 3);
    case Kind::commandUpgrade: return QStringLiteral("commandUpgrade");
    case Kind::aborted: return QStringLiteral("aborted");
    case Kind::cancelRequested: return QStringLiteral("cancelRequested");
    case Kind::tapInterrupted: return QStringLiteral("tapInterrupted");
  }
  return {};
}

HotkeyManager::StartError::StartError(Kind kind, QString detail) : kind_(kind), detail_(std::move(detail)) {
  what_ = localizedDescription().toStdString();
}

QString HotkeyManager::StartError::localizedDescription() const {
  switch (kind_) {
    case Kind::notTrusted: return QStringLiteral("尚未获得辅助功能（Accessibility）授权。");
    case Kind::tapCreationFailed:
      return QStringLiteral(
          "创建事件监听失败。通常意味着系统仍认为本 app 未授权——请在系统设置里移除 Tovrin 再重新添加。");
  }
  return {};
}

HotkeyManager::HotkeyManager()
    : HotkeyManager(std::make_unique<platform::X11KeyEventSource>(), std::make_shared<platform::X11Trust>()) {}

HotkeyManager::HotkeyManager(std::unique_ptr<platform::KeyEventSource> source, std::shared_ptr<platform::Trust> trust,
                             async::Clock& clock)
    : source_(std::move(source)), trust_(std::move(trust)), clock_(clock) {}

HotkeyManager::~HotkeyManager() {
  if (thread_) {
    source_->stop();
    thread_->wait();
  }
  events_.close();
}

void HotkeyManager::start() {
  if (!trust_->isTrusted()) throw StartError(StartError::Kind::notTrusted, trust_->missingReason());
  if (thread_) return;  // a second bootstrap is harmless

  std::string why;
  if (!source_->open(&why)) {
    qCWarning(lcHotkey).noquote() << QStringLiteral("按键监听打开失败：%1").arg(QString::fromStdString(why));
    throw StartError(StartError::Kind::tapCreationFailed, QString::fromStdString(why));
  }
  HotkeyChord chord;
  {
    std::lock_guard lk(lock_);
    source_->setEscapeSwallowed(sessionActive_);
    chord = chord_;
  }
  std::string unsupported;
  if (!source_->supportsKey(chord.keyCode, chord.deviceMask, &unsupported))
    qCCritical(lcHotkey).noquote() << unsupportedChordText(chord);

  thread_.reset(QThread::create([this] {
    pthread_setname_np(pthread_self(), kThreadOsName);
    qCInfo(lcHotkey).noquote() << QStringLiteral("event tap 已启动于专属 runloop");
    source_->run([this](const KeyEvent& e) { handle(e); });
    qCInfo(lcHotkey).noquote() << QStringLiteral("event tap runloop 已退出");
  }));
  thread_->setObjectName(QString::fromLatin1(kThreadObjectName));
  thread_->start();
  started_ = true;
}

std::optional<QString> HotkeyManager::setChord(const HotkeyChord& chord) {
  {
    std::lock_guard lk(lock_);
    chord_ = chord;
  }
  std::string why;
  if (source_->supportsKey(chord.keyCode, chord.deviceMask, &why)) return std::nullopt;
  const QString text = unsupportedChordText(chord);
  qCCritical(lcHotkey).noquote() << text;
  return text;
}

HotkeyChord HotkeyManager::chord() const {
  std::lock_guard lk(lock_);
  return chord_;
}

void HotkeyManager::setSessionActive(bool active) {
  std::lock_guard lk(lock_);
  if (sessionActive_ == active) return;
  sessionActive_ = active;
  // Under the lock, so that two quick changes reach the listener in order.
  source_->setEscapeSwallowed(active);
}

bool HotkeyManager::sessionActive() const {
  std::lock_guard lk(lock_);
  return sessionActive_;
}

bool HotkeyManager::isListening() const { return started_ && source_->isListening(); }

bool HotkeyManager::isTrusted() const { return trust_->isTrusted(); }

platform::TrustProbe HotkeyManager::probeTrust() const { return trust_->probe(); }

QCoro::Task<bool> HotkeyManager::selfTest(std::chrono::milliseconds timeout) {
  // The manager may be gone when a wait ends (the self-check that asked outlives it):
  // nothing of it is touched after a wait without checking that it is still there.
  const async::Lifetime::Watch alive = lifetime_.watch();
  async::Clock& clock = clock_;
  std::uint64_t before;
  {
    std::lock_guard lk(lock_);
    before = echoesSeen_;
  }
  if (!source_->postEcho()) co_return false;
  const auto deadline = clock.now() + timeout;
  while (clock.now() < deadline) {
    bool seen;
    {
      std::lock_guard lk(lock_);
      seen = echoesSeen_ != before;
    }
    if (seen) co_return true;
    co_await async::sleepFor(std::chrono::milliseconds(20), clock);
    if (!alive) co_return false;
  }
  co_return false;
}

void HotkeyManager::handle(const KeyEvent& e) {
  const auto now = e.at;
  switch (e.type) {
    case KeyEvent::Type::Echo: {
      std::lock_guard lk(lock_);
      ++echoesSeen_;
      return;
    }

    case KeyEvent::Type::Interrupted: {
      // The listener lost track of the keyboard (a device went away, the keymap
      // changed): a release may never come, so a hold in progress ends here.
      bool wasHeld;
      {
        std::lock_guard lk(lock_);
        wasHeld = isHeld_;
        isHeld_ = false;
        isDirty_ = false;
      }
      qCCritical(lcHotkey).noquote() << QStringLiteral("tap 被系统禁用（%1），已复活").arg(e.reason);
      if (wasHeld) events_.push(HotkeyEvent::tapInterrupted());
      return;
    }

    case KeyEvent::Type::KeyDown: {
      bool active, madeDirty = false;
      {
        std::lock_guard lk(lock_);
        active = sessionActive_;
        if (isHeld_ && Seconds(now - pressedAt_).count() < kDirtyWindow.count()) {
          isDirty_ = true;
          madeDirty = true;
        }
      }
      // Escape during a session is held back from the focused app by the listener's
      // grab; it cancels, and that wins over the dirty rule. An Escape that went to a
      // menu or window of ours closes that, and the dictation goes on.
      if (e.keyCode == platform::KeyCodes::kEscape && active && e.toOwnWindow) {
        qCInfo(lcHotkey).noquote() << QStringLiteral("Esc 发往 Tovrin 自己的菜单或窗口，不取消听写");
      } else if (e.keyCode == platform::KeyCodes::kEscape && active) {
        events_.push(HotkeyEvent::cancelRequested());
      } else if (madeDirty) {
        events_.push(HotkeyEvent::aborted());
      }
      return;
    }

    case KeyEvent::Type::KeyUp: return;

    case KeyEvent::Type::FlagsChanged: {
      // Held across the yields, so the order of modifier events is the order of events.
      std::lock_guard lk(lock_);
      const bool shift = (e.flags & KeyFlags::kShift) != 0;
      if (e.keyCode != chord_.keyCode) {
        if (!isHeld_) return;
        const double held = Seconds(now - pressedAt_).count();
        qCInfo(lcHotkey).noquote() << QStringLiteral("按住期间修饰键变化 keyCode=%1 shift=%2 已按住 %3s")
                                          .arg(e.keyCode)
                                          .arg(shift ? "true" : "false")
                                          .arg(held, 0, 'f', 2);
        if (shift && !isDirty_ && !shiftAtDown_ && held < kUpgradeWindow.count()) {
          shiftAtDown_ = true;
          events_.push(HotkeyEvent::commandUpgrade());
        }
        return;
      }
      if (e.down) {
        if (isHeld_) return;
        isHeld_ = true;
        pressedAt_ = now;
        isDirty_ = false;
        shiftAtDown_ = shift;
        events_.push(HotkeyEvent::hotkeyDown(shiftAtDown_));
        return;
      }
      if (!isHeld_) return;
      isHeld_ = false;
      events_.push(isDirty_ ? HotkeyEvent::aborted() : HotkeyEvent::hotkeyUp(Seconds(now - pressedAt_).count()));
      isDirty_ = false;
      return;
    }
  }
}

}  // namespace tovrin::desktop
