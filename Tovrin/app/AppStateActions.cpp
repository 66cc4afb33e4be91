// What the menu and the windows ask of the coordinator outside the dictation state
// machine: the connection recheck and test, a new push-to-talk key, learning from a
// corrected dictation, and pasting the last dictation again.
#include <QApplication>
#include <QWidget>

#include "app/AppLogging.h"
#include "app/AppState.h"
#include "app/CleanupPipeline.h"
#include "core/PhoneticDistance.h"
#include "core/WordDiff.h"
#include "platform/SecureInputProbe.h"
#include "platform/WindowSystem.h"

namespace tovrin::app {

namespace {
bool passes(const ConnectivityReport& r) { return r.keyValid && r.modelCallable; }

// How long a paste from the menu waits for the menu to be gone from the screen.
constexpr std::chrono::milliseconds kMenuCloseLimit{300};
constexpr std::chrono::milliseconds kMenuClosePoll{10};

}  // namespace

// ---- Connection checks

void AppState::recheckProviderHealth() {
  const ResolvedLLM llm = resolveDefaultLLM(*providerStore_);
  setLastOutcome(QStringLiteral("正在检测…"));
  const std::uint64_t serial = ++recheckSerial_;
  QPointer<AppState> self(this);
  const QString account = QString::fromStdString(llm.account);
  const LLMProviderConfig config = llm.config;
  async::launch(this, [this, self, account, config, serial]() -> QCoro::Task<void> {
    std::string key;
    std::optional<KeychainError> failure;
    try {
      auto load = keychain_->load(account);
      key = (co_await std::move(load)).toStdString();
    } catch (const KeychainError& e) {
      failure = e;  // no key: the service's answer decides
    }
    if (!self) co_return;
    noteKeyStoreAnswer(failure);
    if (failure && failure->kind() == KeychainError::Kind::UnexpectedStatus) {
      // A check without the key would only report a key problem that is not there.
      if (serial == recheckSerial_) setLastOutcome(QStringLiteral("仍然异常：系统钥匙串不可用"));
      co_return;
    }
    std::shared_ptr<clients::LLMProviding> model = llm_;
    const ConnectivityReport report = co_await model->testConnectivity(config, key);
    // Only the newest recheck speaks: an older one finishing late would overwrite it.
    if (!self || serial != recheckSerial_) co_return;
    if (passes(report)) {
      authFailureStreak_ = 0;
      cleanupAuthFailureStreak_ = 0;
      setProviderHealth(ProviderHealth::ok());
      setLastOutcome(QStringLiteral("连接正常（%1ms）").arg(report.latencyMS.value_or(0)));
    } else {
      setLastOutcome(QStringLiteral("仍然异常：") +
                     (report.errorCode ? QString::fromStdString(*report.errorCode) : QStringLiteral("未知错误")));
    }
  });
}

QCoro::Task<ConnectivityReport> AppState::testProvider(LLMProviderConfig config, QString apiKey) {
  QPointer<AppState> self(this);
  std::shared_ptr<clients::LLMProviding> model = llm_;
  const Uuid tested = config.id;
  std::string key = apiKey.toStdString();  // named: no temporary inside co_await
  ConnectivityReport report = co_await model->testConnectivity(std::move(config), std::move(key));
  if (self && passes(report)) {
    const std::optional<LLMProviderConfig> current = providerStore_->defaultLLM();
    if (current && current->id == tested) {
      authFailureStreak_ = 0;
      cleanupAuthFailureStreak_ = 0;
      setProviderHealth(ProviderHealth::ok());
    }
  }
  co_return report;
}

// ---- The push-to-talk key

void AppState::setHotkey(qint64 keyCode, quint64 deviceMask) {
  desktop::HotkeyChord chord;
  chord.keyCode = keyCode;
  chord.deviceMask = deviceMask;
  chord.requiresShift = false;
  if (auto problem = hotkeys_->setChord(chord))
    qCWarning(lcState, "热键 %lld 在此键盘上不可用：%s", static_cast<long long>(keyCode), qUtf8Printable(*problem));
  SettingsSnapshot settings = settingsStore_->settings();
  settings.hotkeyKeyCode = keyCode;
  settings.hotkeyDeviceMask = deviceMask;
  settingsStore_->setSettings(settings);
  settingsStore_->save();
}

// ---- Learning hot words

void AppState::learnFromEdit(QString before, QString after) {
  const auto pair = WordDiff::singleSubstitution(before.toStdString(), after.toStdString());
  if (!pair) return;
  if (!PhoneticDistance::close(pair->first, pair->second)) return;
  if (auto candidate = dictionaryStore_->recordCorrection(pair->first, pair->second)) setLearnPrompt(candidate);
}

void AppState::acceptLearnPrompt() {
  if (!learnPrompt_) return;
  const LearnCandidate candidate = *learnPrompt_;
  dictionaryStore_->accept(candidate);
  setLearnPrompt(std::nullopt);
  setLastOutcome(QStringLiteral("已把「") + QString::fromStdString(candidate.to) + QStringLiteral("」加入词典"));
}

void AppState::dismissLearnPrompt() {
  if (!learnPrompt_) return;
  dictionaryStore_->dismiss(*learnPrompt_);
  setLearnPrompt(std::nullopt);
}

// ---- Pasting again

void AppState::restoreClipboard() {
  QPointer<AppState> self(this);
  async::launch(this, [this, self]() -> QCoro::Task<void> {
    // A paste under way owns the clipboard until it has given the user's back.
    async::AsyncMutex::Lock held = co_await injector_->clipboardLock().lock();
    if (!self) co_return;
    const bool restored = injector_->restoreAbandonedSnapshot();
    setLastOutcome(restored ? QStringLiteral("已恢复听写前的剪贴板") : QStringLiteral("没有可恢复的剪贴板"));
  });
}

bool AppState::canPasteRaw() const {
  const auto record = history_->lastWithFinalText();
  return record && !record->raw.empty();
}

void AppState::pasteLastDictation() {
  const auto record = history_->lastWithFinalText();
  if (!record) {
    setLastOutcome(QStringLiteral("没有可粘贴的历史"));
    return;
  }
  pasteAgain(record->final, QStringLiteral("已粘贴上一条"), QStringLiteral("已复制到剪贴板"));
}

void AppState::pasteLastRaw() {
  const auto record = history_->lastWithFinalText();
  if (!record || record->raw.empty()) {
    setLastOutcome(QStringLiteral("没有可粘贴的原文"));
    return;
  }
  pasteAgain(record->raw, QStringLiteral("已粘贴原文（润色前）"), QStringLiteral("原文已复制到剪贴板"));
}

void AppState::watchActiveWindow() {
  if (watchingActiveWindow_) return;
  watchingActiveWindow_ = true;
  QPointer<AppState> self(this);
  services_.windows->watchActiveWindow([self](const std::optional<platform::WindowInfo>& window) {
    if (self) self->noteActiveWindow(window);
  });
  noteActiveWindow(services_.windows->frontmost());
}

void AppState::noteActiveWindow(const std::optional<platform::WindowInfo>& window) {
  // A window without a name (a window manager's helper, one being torn down) is no app
  // a text could be meant for.
  if (window && !window->appID.isEmpty() && !platform::isOwnWindow(*window)) lastForeignWindow_ = *window;
}

bool AppState::canTakePaste(const platform::WindowInfo& window) {
  return !window.appID.isEmpty() && !platform::isOwnWindow(window) && services_.windows->isViewable(window.window);
}

std::optional<platform::WindowInfo> AppState::likelyMenuTarget() {
  const std::optional<platform::WindowInfo> front = services_.windows->frontmost();
  noteActiveWindow(front);
  if (front && !front->appID.isEmpty() && !platform::isOwnWindow(*front)) return front;
  return lastForeignWindow_;
}

QCoro::Task<std::optional<platform::WindowInfo>> AppState::menuPasteTarget() {
  // Chosen from the tray menu, the paste must wait for the menu to be gone: while it is
  // open it holds the keyboard (which reads as secure input).
  QPointer<AppState> self(this);
  const auto start = clock_.now();
  for (;;) {
    const bool menuOpen = qobject_cast<QApplication*>(QCoreApplication::instance()) && QApplication::activePopupWidget();
    const bool grabbed = services_.secureInput->isSecureInputActive();
    if ((!menuOpen && !grabbed) || clock_.now() - start >= kMenuCloseLimit) break;
    co_await async::sleepFor(kMenuClosePoll, clock_);
    if (!self) co_return std::nullopt;
  }
  const std::optional<platform::WindowInfo> front = services_.windows->frontmost();
  noteActiveWindow(front);
  if (front && canTakePaste(*front)) co_return front;

  // One of our windows is in front (the menu's own window without a tray, the settings),
  // or none: the text is for the app the user was in before, once it has the focus again;
  // a window that is gone, hidden or nameless is waited on by nobody.
  const std::optional<platform::WindowInfo> last = lastForeignWindow_;
  if (!last || !canTakePaste(*last)) {
    qCInfo(lcState, "没有可粘贴的目标窗口，文本留在剪贴板");
    co_return std::nullopt;
  }
  services_.windows->activate(last->window);
  const bool focused = co_await services_.windows->waitForFocus(last->window, kRefocusLimit);
  if (!self) co_return std::nullopt;
  if (!focused) {
    qCInfo(lcState, "%s 没有拿到焦点，文本留在剪贴板", qUtf8Printable(last->appID));
    co_return std::nullopt;
  }
  co_await async::sleepFor(desktop::TextInjector::kRefocusSettle, clock_);
  co_return last;
}

QCoro::Task<AppState::MenuPaste> AppState::pasteFromMenu(QString text) {
  QPointer<AppState> self(this);
  std::optional<platform::WindowInfo> target = co_await menuPasteTarget();
  if (!self) co_return MenuPaste{desktop::InjectionOutcome::cancelledByUser, std::nullopt};
  // The keys go to whatever has the focus: never into a window of ours.
  if (target) {
    const std::optional<platform::WindowInfo> front = services_.windows->frontmost();
    if (!front || !canTakePaste(*front)) target.reset();
  }
  if (!target) {
    QCoro::Task<desktop::InjectionOutcome> copy = injector_->leaveOnClipboard(text);
    const desktop::InjectionOutcome outcome = co_await std::move(copy);
    co_return MenuPaste{outcome, std::nullopt};
  }
  const std::optional<QString> appID = target->appID;
  // Not a dictation's paste: no generation can give it up.
  const std::uint64_t window = target->window;
  QCoro::Task<desktop::InjectionOutcome> paste =
      pasteAlert_->armed(nullptr, [&] { return injector_->inject(text, appID, window); });
  const desktop::InjectionOutcome outcome = co_await std::move(paste);
  co_return MenuPaste{outcome, target};
}

void AppState::pasteAgain(std::string text, QString pastedText, QString copiedText) {
  // The app in front now, before anything of ours may take its place.
  noteActiveWindow(services_.windows->frontmost());
  QPointer<AppState> self(this);
  async::launch(this, [this, self, text = std::move(text), pastedText, copiedText]() -> QCoro::Task<void> {
    const QString value = QString::fromStdString(text);
    const MenuPaste paste = co_await pasteFromMenu(value);
    if (!self) co_return;
    using desktop::InjectionOutcome;
    switch (paste.outcome) {
      case InjectionOutcome::pasted: setLastOutcome(pastedText); break;
      case InjectionOutcome::leftOnClipboard:
        // The menu may be gone: the status line alone would tell nobody.
        flashHUD(copiedText);
        break;
      case InjectionOutcome::blockedSecureInput: setLastOutcome(QStringLiteral("粘贴失败（安全输入）")); break;
      case InjectionOutcome::cancelledByUser: setLastOutcome(QStringLiteral("已取消")); break;
      case InjectionOutcome::clipboardUnavailable: flashHUD(QStringLiteral("写入剪贴板失败，未粘贴")); break;
    }
  });
}

}  // namespace tovrin::app
