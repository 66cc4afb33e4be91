// From the inert coordinator to listening: trust, the key listener, the mirrored
// settings, the hotkey pump, the self-check and the microphone; and the flows around it.
#include "app/AppLogging.h"
#include "app/AppState.h"
#include "desktop/PermissionHelpers.h"
#include "platform/KeyboardLayout.h"
#include "platform/Trust.h"

namespace tovrin::app {

void AppState::bootstrap() {
  watchActiveWindow();
  if (!hotkeys_->isTrusted()) {
    qCInfo(lcState, "bootstrap: 尚未获得辅助功能授权");
    setPhase(Phase::needsPermission());
    return;
  }
  try {
    hotkeys_->start();
  } catch (const desktop::HotkeyManager::StartError& e) {
    const QString text = e.localizedDescription();
    setPhase(Phase::failed(text));
    qCCritical(lcState, "热键启动失败: %s", qUtf8Printable(text));
    return;
  }
  const SettingsSnapshot& settings = settingsStore_->settings();
  hotkeys_->setChord(desktop::HotkeyChord{settings.hotkeyKeyCode, settings.hotkeyDeviceMask, false});
  watchKeyboardLayout();
  checkHotkeyAgainstLayout();
  history_->setHistoryEnabled(settings.historyEnabled);
  // Only a retention of a day or more prunes; a hand-edited 0 or negative keeps all.
  if (const std::optional<std::int64_t> days = settings.effectiveRetentionDays()) history_->prune(days);
  soundCuesEnabled_ = settings.soundCuesEnabled;
  // The phase follows the machine: a "重试" clicked during a failure display or a
  // recording must not show idle while the machine is elsewhere.
  syncPhase();
  // A take being recognized when bootstrap runs again is not waiting for a retry.
  publishRescueCount();
  setUsage(usageStore_->tally());
  if (!pumpStarted_) startPump();
  watchKeyStore();

  QPointer<AppState> self(this);
  async::launch(this, [self]() -> QCoro::Task<void> {
    auto check = self->doctor().quickCheck();
    const desktop::Doctor::Report report = co_await std::move(check);
    if (self) self->setReport(report);
  });
  // There is no microphone prompt to bring forward on Linux; the request answers itself.
  auto request = services_.mic.request;
  async::launch(this, [self, request]() -> QCoro::Task<void> {
    auto ask = request();
    const bool granted = co_await std::move(ask);
    if (!self) co_return;
    self->setMicAuthorized(granted);
    qCInfo(lcState, "麦克风授权结果：%s", granted ? "granted" : "not-granted");
  });
  qCInfo(lcState, "bootstrap: 就绪，热键已监听");
}

void AppState::startPump() {
  // The event stream has one consumer for the life of the coordinator.
  pumpStarted_ = true;
  QPointer<AppState> self(this);
  const async::Channel<desktop::HotkeyEvent> events = hotkeys_->events();
  async::launch(this, [self, events]() -> QCoro::Task<void> {
    for (;;) {
      std::optional<desktop::HotkeyEvent> e = co_await events.next();
      if (!e || !self) co_return;
      self->handleHotkeyEvent(*e);
    }
  });
}

void AppState::handleHotkeyEvent(const desktop::HotkeyEvent& event) {
  using Kind = desktop::HotkeyEvent::Kind;
  const SettingsSnapshot& settings = settingsStore_->settings();
  switch (event.kind()) {
    case Kind::hotkeyDown:
      send(DictationEvent::keyDown(event.withShift() && settings.commandModeEnabled ? SessionMode::command
                                                                                    : SessionMode::dictation));
      break;
    case Kind::hotkeyUp:
      // Judged by how long the listener saw the key down, not by when the release was
      // taken from the queue: after a stall of the main thread the press and its release
      // arrive together, and the hold they describe is the user's, not ours.
      if (const auto* rec = machine_.as<DictationState::Recording>()) {
        const auto held = std::chrono::round<WallTime::duration>(std::chrono::duration<double>(event.heldFor()));
        qCInfo(lcState, "松开热键：已按住 %.2fs", event.heldFor());
        sendAt(DictationEvent::keyUp(), rec->startedAt + held);
      } else {
        send(DictationEvent::keyUp());
      }
      break;
    case Kind::aborted:
      // A shortcut typed with the push-to-talk key: it ends a recording that was never
      // meant, but never cancels an earlier dictation still being recognized or cleaned.
      if (machine_.is<DictationState::Recording>()) send(DictationEvent::escape());
      break;
    case Kind::cancelRequested:
      // An Escape for a window of ours (a question with the focus) reaches that window
      // and never comes here. One kept from another app while a terminal question of ours
      // is open answers it "取消" (nothing of that dictation is pasted).
      if (pasteAlert_->cancelQuestion()) break;
      send(DictationEvent::escape());
      break;
    case Kind::tapInterrupted:
      send(DictationEvent::tapInterrupted());
      break;
    case Kind::commandUpgrade:
      if (settings.commandModeEnabled) upgradeToCommandMode();
      break;
  }
}

void AppState::showReadyToast() {
  const qint64 key = settingsStore_->settings().hotkeyKeyCode;
  QString text;
  if (phase_.kind == Phase::Kind::needsPermission)
    text = QStringLiteral("Tovrin 已在菜单栏运行 — 还需授权辅助功能");
  else if (!hotkeyWarning_.isEmpty())
    // The toast is one short line; the menu carries the whole warning.
    text = QStringLiteral("热键是 AltGr，请在 通用 改用%1").arg(keyName(altGrFreeKey(key)));
  else if (!keyStoreWarning_.isEmpty())
    text = QStringLiteral("Tovrin 已就绪 — 但系统钥匙串不可用，暂时读不到 API Key");
  else
    text = QStringLiteral("Tovrin 已就绪 — 按住") + keyName(key) + QStringLiteral(" 开始听写");
  hud_->show(desktop::HUDMode::flash(text));
}

// ---- The key store

void AppState::watchKeyStore() {
  if (keyStoreWatched_) return;
  keyStoreWatched_ = true;
  // A key store that comes up after us (a keyring daemon slower than our autostart at
  // login) is read as soon as it is there; the next take reads it anyway.
  QPointer<AppState> self(this);
  services_.secrets->watchAppearance([self] {
    if (!self) return;
    qCInfo(lcState, "系统钥匙串已出现，重新读取 API key");
    self->checkKeyStore();
  });
  // The launch's own read may already have told how the store is.
  if (!keyStoreAnswerKnown_) checkKeyStore();
}

void AppState::checkKeyStore() {
  const std::uint64_t serial = ++keyStoreCheckSerial_;
  const QString account = recognitionAccount();
  QPointer<AppState> self(this);
  async::launch(this, [self, serial, account]() -> QCoro::Task<void> {
    std::optional<KeychainError> failure;
    try {
      auto load = self->keychain_->load(account);
      QString key = co_await std::move(load);
      key.fill(QChar(0));
    } catch (const KeychainError& e) {
      failure = e;
    }
    // Only the newest read speaks: an older one answering late would undo it.
    if (!self || serial != self->keyStoreCheckSerial_) co_return;
    self->noteKeyStoreAnswer(failure);
  });
}

QString AppState::keyStoreWarningFor(qint32 status) {
  // The status number is for the log; the user is told what it means, where that is known.
  switch (status) {
    case SecretResult::kLocked:
      return QStringLiteral("系统钥匙串不可用（已锁定），暂时读不到 API Key — 钥匙串解锁后自动恢复");
    case SecretResult::kTimedOut:
      return QStringLiteral("系统钥匙串不可用（没有应答），暂时读不到 API Key — 钥匙串解锁或启动后自动恢复");
    default:
      return QStringLiteral("系统钥匙串不可用，暂时读不到 API Key — 钥匙串启动或解锁后自动恢复");
  }
}

void AppState::noteKeyStoreAnswer(const std::optional<KeychainError>& failure) {
  // Only the newest answer speaks: a launch read held up by a slow store until after a
  // take had read the key would bring back a warning the store has since disproved.
  if (!keychain_->lastAnswerIsNewest()) return;
  keyStoreAnswerKnown_ = true;
  // "No such key" is an answer: only a store that cannot answer is unavailable.
  const bool unavailable = failure && failure->kind() == KeychainError::Kind::UnexpectedStatus;
  const QString warning = unavailable ? keyStoreWarningFor(failure->status()) : QString();
  if (warning == keyStoreWarning_) return;
  keyStoreWarning_ = warning;
  if (unavailable)
    qCWarning(lcState, "系统钥匙串不可用（状态 %d），热键照常监听；钥匙串出现后重新读取 API key",
              static_cast<int>(failure->status()));
  else
    qCInfo(lcState, "系统钥匙串可用");
  emit keyStoreWarningChanged();
}

void AppState::watchKeyboardLayout() {
  if (!services_.keyboardLayout || keyboardLayoutWatched_) return;
  keyboardLayoutWatched_ = true;
  QPointer<AppState> self(this);
  services_.keyboardLayout->watch([self] {
    if (self) self->checkHotkeyAgainstLayout();
  });
  // A new key is checked as soon as it is saved.
  connect(settingsStore_.get(), &SettingsStore::settingsChanged, this, &AppState::checkHotkeyAgainstLayout);
}

qint64 AppState::altGrFreeKey(qint64 keyCode) {
  return keyCode == platform::KeyCodes::kCommandRight ? platform::KeyCodes::kControlRight
                                                      : platform::KeyCodes::kCommandRight;
}

void AppState::checkHotkeyAgainstLayout() {
  QString warning;
  const qint64 key = settingsStore_->settings().hotkeyKeyCode;
  // The setting stays as the user chose it: only the advice is shown.
  if (services_.keyboardLayout && services_.keyboardLayout->isAltGr(key).value_or(false))
    warning = QStringLiteral("%1 是当前键盘布局的 AltGr，输入 @ € [ ] 等字符时会误触听写 — 请在 设置 › 通用 改用%2")
                  .arg(keyName(key), keyName(altGrFreeKey(key)));
  if (warning == hotkeyWarning_) return;
  hotkeyWarning_ = warning;
  if (!warning.isEmpty()) qCWarning(lcState, "热键与键盘布局冲突：%s", qUtf8Printable(warning));
  else qCInfo(lcState, "热键与键盘布局不再冲突");
  emit hotkeyWarningChanged();
}

void AppState::requestAccessibility() {
  // One wait at a time: overlapping waits would bootstrap (and self-check) twice.
  if (accessibilityWaitPending_) return;
  accessibilityWaitPending_ = true;
  // X11 has no trust to grant: explain what the desktop lacks instead of a prompt.
  services_.openAccessibilityHelp();
  QPointer<AppState> self(this);
  auto request = services_.mic.request;
  std::shared_ptr<platform::Trust> trust = services_.trust;
  async::Clock* clock = &clock_;
  async::launch(this, [self, request, trust, clock]() -> QCoro::Task<void> {
    struct Done {
      QPointer<AppState> app;
      ~Done() {
        if (app) app->accessibilityWaitPending_ = false;
      }
    } done{self};
    auto ask = request();
    co_await std::move(ask);
    if (!self) co_return;
    auto wait = desktop::Permissions::waitForAccessibilityTrust(kAccessibilityWait, *trust, *clock);
    const bool trusted = co_await std::move(wait);
    if (!self) co_return;
    self->accessibilityWaitPending_ = false;
    if (trusted) self->bootstrap();
  });
}

}  // namespace tovrin::app
