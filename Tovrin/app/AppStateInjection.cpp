// The paste of a dictation's final text: from `processing(injecting)` to `injected`
// (or the failure), with the status line, the remembered last dictation and the note
// that follows on the HUD.

#include "app/AppLogging.h"
#include "app/AppState.h"
#include "app/CleanupPipeline.h"
#include "core/Text.h"
#include "platform/WindowSystem.h"

namespace tovrin::app {

void AppState::runInjection() {
  const std::uint64_t g = generation_;
  if (session_.cleaned.empty()) {
    send(DictationEvent::injected());
    hud_->show(desktop::HUDPanel::Mode::flash(QStringLiteral("无有效内容")));
    return;
  }
  // The confirmation took the focus: give it back to the window the text is for.
  const std::optional<std::uint64_t> targetWindow = session_.targetWindow;
  std::optional<std::uint64_t> refocus;
  if (session_.focusStolen) {
    if (targetWindow) {
      if (targetPresence() == platform::WindowPresence::shown) refocus = targetWindow;
    } else if (session_.targetBundleID) {
      if (const auto found = services_.windows->findApp(*session_.targetBundleID)) refocus = found->window;
    }
    if (refocus) services_.windows->activate(*refocus);
  }

  QPointer<AppState> self(this);
  const QString text = QString::fromStdString(session_.cleaned);
  const std::optional<QString> appID = session_.targetBundleID;
  const std::optional<QString> selection = session_.selection;
  const bool command = session_.mode == SessionMode::command;
  const bool settle = session_.focusStolen;
  async::launch(this, [this, self, text, appID, selection, command, settle, refocus, targetWindow,
                       g]() -> QCoro::Task<void> {
    if (settle) {
      co_await async::sleepFor(desktop::TextInjector::kRefocusSettle, clock_);
      if (!self) co_return;
      // Our own question may still hold the focus for a moment after it closed.
      if (refocus) co_await services_.windows->waitForFocus(*refocus, desktop::TextInjector::kFocusWaitLimit);
      if (!self) co_return;
    }
    if (generation_ != g) co_return;
    const auto start = clock_.now();

    // The paste goes where the focus is, with the chord of the app that has it, and only
    // while that is still the window it was chosen for.
    std::optional<QString> pasteAppID = appID;
    std::optional<std::uint64_t> pasteWindow;
    const std::optional<platform::WindowInfo> front = services_.windows->frontmost();
    // Where the text goes when that is not the window of the key press (there was none,
    // or the user has moved on): its app's privacy choice holds for the text too.
    std::optional<platform::WindowInfo> elsewhereApp = targetWindow ? std::nullopt : front;
    // The text waits on the clipboard, told so, when what it was meant for is not there.
    bool onlyToClipboard = false;
    if (targetWindow) {
      pasteWindow = targetWindow;
      const bool elsewhere = front && front->window != *targetWindow && !platform::isOwnWindow(*front);
      if (const platform::WindowPresence presence = targetPresence(); presence != platform::WindowPresence::shown) {
        // The window of the key press is gone (whatever took its place, even under its
        // id, never asked for this text) or put aside by the user: the text waits.
        if (presence == platform::WindowPresence::gone) {
          qCInfo(lcState, "目标窗口已关闭，文本留在剪贴板");
          session_.targetGone = true;
        } else {
          qCInfo(lcState, "目标窗口不在前台（最小化或在其他桌面），文本留在剪贴板");
          session_.targetHidden = true;
        }
        onlyToClipboard = true;
      } else if (elsewhere && command) {
        // A rewrite only ever replaces the selection it was made for, which is in the
        // window that lost the focus.
        qCInfo(lcState, "焦点已离开改写的窗口，改写结果留在剪贴板");
        session_.focusLeft = true;
        onlyToClipboard = true;
      } else if (elsewhere) {
        // One of our own windows (a question that is closing) is never where the text
        // goes; another app is, where the user is now.
        elsewhereApp = front;
        pasteWindow = front->window;
        pasteAppID = front->appID.isEmpty() ? std::nullopt : std::optional<QString>(front->appID);
        session_.pastedInto = front->appName.isEmpty() ? front->appID : front->appName;
        qCInfo(lcState, "焦点已从目标窗口移到 %s，粘贴到焦点所在的窗口", qUtf8Printable(*session_.pastedInto));
      }
    }
    if (elsewhereApp && !elsewhereApp->appID.isEmpty() &&
        privacyExcluded(settingsStore_->settings(), elsewhereApp->appID.toStdString()))
      session_.allowPersist = false;
    if (onlyToClipboard) {
      QCoro::Task<desktop::InjectionOutcome> copy = injector_->leaveOnClipboard(text);
      const desktop::InjectionOutcome outcome = co_await std::move(copy);
      if (!self) co_return;
      finishInjection(outcome, g, elapsedMS(start, clock_.now()));
      co_return;
    }
    // The terminal question belongs to this dictation: given up, it answers Cancel.
    auto stillWanted = [self, g] { return self && self->generation() == g; };
    QCoro::Task<desktop::InjectionOutcome> paste = pasteAlert_->armed(stillWanted, [&] {
      return command ? injector_->replaceSelection(text, selection, pasteAppID, pasteWindow)
                     : injector_->inject(text, pasteAppID, pasteWindow);
    });
    const desktop::InjectionOutcome outcome = co_await std::move(paste);
    if (!self) co_return;
    finishInjection(outcome, g, elapsedMS(start, clock_.now()));
  });
}

void AppState::finishInjection(desktop::InjectionOutcome outcome, std::uint64_t g, std::int64_t injectMS) {
  if (generation_ != g) {
    qCWarning(lcState, "注入结果到达时听写已不是当前的，丢弃");
    return;
  }
  session_.injectMS = injectMS;
  const QString appName = session_.pastedInto.value_or(session_.appName.value_or(QStringLiteral("未知")));
  qCInfo(lcState, "注入结果：%s → %s", desktop::injectionOutcomeName(outcome), qUtf8Printable(appName));
  // Its destination known, the take's text may reach the log, unless that app keeps none.
  if (session_.allowPersist)
    qCInfo(lcState, "听写文本：%s → %s", text::excerpt(session_.raw).c_str(), text::excerpt(session_.cleaned).c_str());

  using desktop::InjectionOutcome;
  switch (outcome) {
    case InjectionOutcome::pasted: {
      setLastOutcome(QStringLiteral("已注入 → ") + appName);
      if (session_.mode == SessionMode::dictation) {
        std::optional<QString> bundleID = session_.targetBundleID;
        lastDictation_ = LastDictation{session_.cleaned, std::move(bundleID), now()};
      }
      const bool rawFallback = session_.provenance.is<CleanupProvenance::RawFallback>();
      const std::optional<QString> badge = session_.snippetBadge;
      send(DictationEvent::injected());
      // After `injected`, whose hiding of the HUD would otherwise take the note with it.
      if (rawFallback)
        hud_->show(desktop::HUDPanel::Mode::flash(QStringLiteral("AI 润色已跳过（已注入原文）")));
      else if (badge)
        hud_->show(desktop::HUDPanel::Mode::flash(*badge));
      return;
    }
    case InjectionOutcome::leftOnClipboard: {
      // Nothing was pasted this time: the status line must not keep the last paste.
      QString note = QStringLiteral("已复制到剪贴板");
      if (session_.targetGone) note = QStringLiteral("目标窗口已关闭，已复制到剪贴板");
      else if (session_.targetHidden) note = QStringLiteral("目标窗口不在前台，已复制到剪贴板");
      else if (session_.focusLeft) note = QStringLiteral("原窗口已不在前台，改写结果已复制到剪贴板");
      else if (session_.mode == SessionMode::command) note = QStringLiteral("改写结果已复制到剪贴板，原文未改动");
      setLastOutcome(note);
      send(DictationEvent::injected());
      hud_->show(desktop::HUDPanel::Mode::flash(note));
      return;
    }
    // Failures: the dictation is recorded with its texts, and its recording is kept so
    // the take can be retried once the paste can work (also with the history off).
    case InjectionOutcome::blockedSecureInput:
      saveRescueAndFail(session_.pcm, QStringLiteral("此处无法听写（安全输入），已保存录音可重试"));
      return;
    case InjectionOutcome::cancelledByUser:
      send(DictationEvent::injected());
      return;
    case InjectionOutcome::clipboardUnavailable:
      saveRescueAndFail(session_.pcm, QStringLiteral("写入剪贴板失败，未粘贴，已保存录音可重试"));
      return;
  }
}

}  // namespace tovrin::app
