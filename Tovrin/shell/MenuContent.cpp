#include "shell/MenuContent.h"

#include <QAction>
#include <QFont>
#include <QKeySequence>
#include <QMenu>

#include <cstdio>

#include <locale.h>

#include "windows/OnboardingWindow.h"

namespace tovrin::shell {

MenuContent::MenuContent(app::AppState& state, Actions actions, async::Clock& clock, QObject* parent)
    : QObject(parent), state_(state), actions_(std::move(actions)), clock_(clock), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(QStringLiteral("tovrinMenu"));
  // `canPasteRaw` and the kept clipboard are not observed: read them at every opening.
  connect(menu_.get(), &QMenu::aboutToShow, this, &MenuContent::rebuild);
  for (auto signal : {&app::AppState::phaseChanged, &app::AppState::lastOutcomeChanged,
                      &app::AppState::providerHealthChanged, &app::AppState::learnPromptChanged,
                      &app::AppState::rescueCountChanged, &app::AppState::usageChanged,
                      &app::AppState::retryRunningChanged}) {
    connect(&state_, signal, this, &MenuContent::scheduleRebuild);
  }
  connect(&state_.settingsStore(), &SettingsStore::settingsChanged, this, &MenuContent::scheduleRebuild);
  rebuild();
}

MenuContent::~MenuContent() {
  if (restoreExpiry_) clock_.cancel(*restoreExpiry_);
}

QString MenuContent::statusLine(const app::Phase& phase, qint64 hotkeyKeyCode) {
  switch (phase.kind) {
    case app::Phase::Kind::needsPermission: return QStringLiteral("需要辅助功能授权");
    case app::Phase::Kind::idle:
      return QStringLiteral("就绪 — 按住") + app::AppState::keyName(hotkeyKeyCode) + QStringLiteral("说话");
    case app::Phase::Kind::recording: return QStringLiteral("正在聆听…");
    case app::Phase::Kind::processing: return QStringLiteral("处理中…");
    case app::Phase::Kind::failed: return QStringLiteral("出错了");
  }
  return {};
}

QString MenuContent::usageLine(const UsageTally& usage) {
  // The C library's printf (Qt's asprintf rounds halves away from zero, printf to even),
  // with the C locale's decimal point whatever the user's locale is.
  static const locale_t cLocale = ::newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
  const locale_t previous = ::uselocale(cLocale);
  char line[256];
  std::snprintf(line, sizeof line, "本次会话：%lld 次 · %.0f 秒音频 · 约 ¥%.3f",
                static_cast<long long>(usage.dictationCount), usage.totalAudioSeconds, usage.estimatedCostYuan());
  ::uselocale(previous);
  return QString::fromUtf8(line);
}

QString MenuContent::learnLine(const LearnCandidate& candidate) {
  return QStringLiteral("多次把「") + QString::fromStdString(candidate.from) + QStringLiteral("」改成「") +
         QString::fromStdString(candidate.to) + QStringLiteral("」");
}

const QUrl& MenuContent::consoleUrl() { return windows::OnboardingView::consoleUrl(); }

void MenuContent::scheduleRebuild() {
  // Later, not now: the change may come from one of the menu's own actions, which a
  // rebuild would delete while it is still being triggered.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QMetaObject::invokeMethod(this, &MenuContent::rebuild, Qt::QueuedConnection);
}

void MenuContent::rebuild() {
  rebuildPending_ = false;
  QMenu& m = *menu_;
  m.clear();
  QFont caption = m.font();
  if (caption.pointSizeF() > 0) caption.setPointSizeF(caption.pointSizeF() * 0.9);
  auto text = [&](const QString& line) {
    QAction* a = m.addAction(line);
    a->setEnabled(false);
    a->setFont(caption);
    return a;
  };
  auto button = [&](const QString& label, auto&& slot) {
    QAction* a = m.addAction(label);
    connect(a, &QAction::triggered, this, std::forward<decltype(slot)>(slot));
    return a;
  };

  const app::Phase phase = state_.phase();
  text(statusLine(phase, state_.settingsStore().settings().hotkeyKeyCode));
  text(QStringLiteral("上次：") + state_.lastOutcome());
  m.addSeparator();

  QPointer<app::AppState> state(&state_);
  if (phase.kind == app::Phase::Kind::needsPermission) {
    button(QStringLiteral("授权辅助功能…"), [state] {
      if (state) state->requestAccessibility();
    });
  } else if (phase.isFailed()) {
    text(phase.message);
    button(QStringLiteral("重试"), [state] {
      if (state) state->bootstrap();
    });
  }

  const ProviderHealth health = state_.providerHealth();
  if (const auto* issue = health.asAccountIssue()) {
    m.addSeparator();
    text(QStringLiteral("⚠️ DashScope 账号异常（") + QString::fromStdString(issue->code) + QStringLiteral("）"));
    text(QStringLiteral("润色已暂停，听写将直接注入原文"));
    button(QStringLiteral("打开百炼控制台…"), [this] { openConsole(); });
    button(QStringLiteral("重新检测连接"), [state] {
      if (state) state->recheckProviderHealth();
    });
  }

  if (const auto prompt = state_.learnPrompt()) {
    m.addSeparator();
    text(learnLine(*prompt));
    button(QStringLiteral("加入词典"), [state] {
      if (state) state->acceptLearnPrompt();
    });
    button(QStringLiteral("忽略"), [state] {
      if (state) state->dismissLearnPrompt();
    });
  }

  m.addSeparator();
  button(QStringLiteral("粘贴上一条"), [state] {
    if (state) state->pasteLastDictation();
  })->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+V")));
  if (state_.canPasteRaw()) {
    button(QStringLiteral("粘贴原文（润色前）"), [state] {
      if (state) state->pasteLastRaw();
    });
  }
  button(QStringLiteral("听写历史…"), [this] {
    if (actions_.showHistory) actions_.showHistory();
  });
  button(QStringLiteral("设置…"), [this] {
    if (actions_.showSettings) actions_.showSettings();
  })->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));

  const int rescues = state_.rescueCount();
  if (rescues > 0) {
    m.addSeparator();
    button(QStringLiteral("重试上一条听写（%1 条待处理）").arg(rescues), [state] {
      if (state) state->retryLatestRescue();
    })->setEnabled(!state_.retryRunning());  // one retry at a time
  }
  if (state_.injector().hasAbandonedSnapshot()) {
    // Through the coordinator: a paste under way owns the clipboard until it has given
    // the user's back, and the restore must wait for it.
    button(QStringLiteral("恢复听写前的剪贴板"), [state] {
      if (state) state->restoreClipboard();
    });
  }
  armRestoreExpiry();

  m.addSeparator();
  const UsageTally usage = state_.usage();
  if (usage.dictationCount > 0) text(usageLine(usage));
  m.addSeparator();
  button(QStringLiteral("退出 Tovrin"), [this] {
    if (actions_.quit) actions_.quit();
  })->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
  emit rebuilt();
}

void MenuContent::armRestoreExpiry() {
  // The restore item must leave an open menu on time, without a poll while idle.
  if (restoreExpiry_) clock_.cancel(*restoreExpiry_);
  restoreExpiry_.reset();
  const auto at = state_.injector().abandonedAt();
  if (!at || !state_.injector().hasAbandonedSnapshot()) return;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at + kRestoreWindow - clock_.now());
  QPointer<MenuContent> self(this);
  restoreExpiry_ = clock_.schedule(std::max(left, std::chrono::milliseconds(0)), [self] {
    if (!self) return;
    self->restoreExpiry_.reset();
    self->scheduleRebuild();
  });
}

void MenuContent::openConsole() {
  if (actions_.openUrl) actions_.openUrl(consoleUrl());
}

}  // namespace tovrin::shell
