#include "shell/MenuContent.h"

#include <QAccessibleInterface>
#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFont>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>

#include <cstdio>

#include <locale.h>

#include "desktop/BrandPalette.h"
#include "windows/OnboardingWindow.h"
#include "windows/SharedViews.h"

namespace tovrin::shell {

MenuContent::MenuContent(app::AppState& state, Actions actions, async::Clock& clock, QObject* parent)
    : QObject(parent), state_(state), actions_(std::move(actions)), clock_(clock), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(QStringLiteral("tovrinMenu"));
  app::AppState* s = &state_;
  QPointer<app::AppState> guarded(s);
  auto phaseIs = [s](app::Phase::Kind kind) { return [s, kind] { return s->phase().kind == kind; }; };
  auto accountIssue = [s] { return s->providerHealth().asAccountIssue() != nullptr; };
  auto learning = [s] { return s->learnPrompt().has_value(); };
  auto rescues = [s] { return s->rescueCount() > 0; };

  // The status area: one text row per line; a further status line is one more row here
  // and its change signal below.
  addText({}, [s] { return statusLine(s->phase(), s->settingsStore().settings().hotkeyKeyCode); });
  // A push-to-talk key that is the keymap's AltGr: said under the status, never changed
  // here; the row opens the tab where the key is chosen.
  addButton(QString(), [s] { return !s->hotkeyWarning().isEmpty(); }, [this] {
    if (actions_.showGeneralSettings) actions_.showGeneralSettings();
    else if (actions_.showSettings) actions_.showSettings();
  });
  rows_.back().text = [s] { return s->hotkeyWarning(); };
  // The windows' warning symbol in their warning colour, sharp at scale 1 and 2.
  QIcon warning;
  for (qreal ratio : {1.0, 2.0})
    warning.addPixmap(windows::icons::tinted(QStringLiteral("exclamationmark.triangle.fill"), desktop::brand::rust(),
                                             16, ratio));
  rows_.back().action->setIcon(warning);
  // A key store that is away or locked: said under the status until it comes; nothing
  // here can fix it, so the row is a plain status line with the warning symbol.
  addText([s] { return !s->keyStoreWarning().isEmpty(); }, [s] { return s->keyStoreWarning(); });
  rows_.back().action->setIcon(warning);
  addText([s] { return s->retryRunning(); }, [] { return QStringLiteral("重试进行中…"); });
  addText({}, [s] { return QStringLiteral("上次：") + s->lastOutcome(); });
  addDivider();

  addButton(QStringLiteral("授权辅助功能…"), phaseIs(app::Phase::Kind::needsPermission), [guarded] {
    if (guarded) guarded->requestAccessibility();
  });
  addText(phaseIs(app::Phase::Kind::failed), [s] { return s->phase().message; });
  addButton(QStringLiteral("重试"), phaseIs(app::Phase::Kind::failed), [guarded] {
    if (guarded) guarded->bootstrap();
  });

  addDivider(accountIssue);
  addText(accountIssue, [s] {
    const ProviderHealth health = s->providerHealth();  // the issue points into it
    const auto* issue = health.asAccountIssue();
    return QStringLiteral("⚠️ DashScope 账号异常（") + QString::fromStdString(issue ? issue->code : std::string()) +
           QStringLiteral("）");
  });
  addText(accountIssue, [] { return QStringLiteral("润色已暂停，听写将直接注入原文"); });
  addButton(QStringLiteral("打开百炼控制台…"), accountIssue, [this] { openConsole(); });
  addButton(QStringLiteral("重新检测连接"), accountIssue, [guarded] {
    if (guarded) guarded->recheckProviderHealth();
  });

  addDivider(learning);
  addText(learning, [s] {
    const auto prompt = s->learnPrompt();
    return prompt ? learnLine(*prompt) : QString();
  });
  addButton(QStringLiteral("加入词典"), learning, [guarded] {
    if (guarded) guarded->acceptLearnPrompt();
  });
  addButton(QStringLiteral("忽略"), learning, [guarded] {
    if (guarded) guarded->dismissLearnPrompt();
  });

  addDivider();
  addButton(QStringLiteral("粘贴上一条"), {}, [guarded] {
    if (guarded) guarded->pasteLastDictation();
  })->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+V")));
  addButton(QStringLiteral("粘贴原文（润色前）"), [s] { return s->canPasteRaw(); }, [guarded] {
    if (guarded) guarded->pasteLastRaw();
  });
  addButton(QStringLiteral("听写历史…"), {}, [this] {
    if (actions_.showHistory) actions_.showHistory();
  });
  addButton(QStringLiteral("设置…"), {}, [this] {
    if (actions_.showSettings) actions_.showSettings();
  })->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));

  addDivider(rescues);
  addButton(QString(), rescues, [guarded] {
    if (guarded) guarded->retryLatestRescue();
  });
  rows_.back().text = [s] { return QStringLiteral("重试上一条听写（%1 条待处理）").arg(s->rescueCount()); };
  rows_.back().enabled = [s] { return !s->retryRunning(); };  // one retry at a time
  // Through the coordinator: a paste under way owns the clipboard until it has given
  // the user's back, and the restore must wait for it.
  addButton(QStringLiteral("恢复听写前的剪贴板"), [s] { return s->injector().hasAbandonedSnapshot(); }, [guarded] {
    if (guarded) guarded->restoreClipboard();
  });

  addDivider();
  addText([s] { return s->usage().dictationCount > 0; }, [s] { return usageLine(s->usage()); });
  addDivider();
  addButton(QStringLiteral("退出 Tovrin"), {}, [this] {
    if (actions_.quit) actions_.quit();
  })->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));

  for (auto signal : {&app::AppState::phaseChanged, &app::AppState::lastOutcomeChanged,
                      &app::AppState::providerHealthChanged, &app::AppState::learnPromptChanged,
                      &app::AppState::rescueCountChanged, &app::AppState::usageChanged,
                      &app::AppState::hotkeyWarningChanged, &app::AppState::retryRunningChanged,
                      &app::AppState::keyStoreWarningChanged}) {
    connect(&state_, signal, this, &MenuContent::refresh);
  }
  connect(&state_.settingsStore(), &SettingsStore::settingsChanged, this, &MenuContent::refresh);
  // The raw text to paste comes with the history's newest record.
  connect(&state_.history(), &HistoryStore::historyChanged, this, &MenuContent::refresh);
  QPointer<MenuContent> self(this);
  state_.injector().watchAbandoned([self] {
    if (self) self->refresh();
  });
  refresh();
}

QAction* MenuContent::addText(std::function<bool()> shown, std::function<QString()> text) {
  Row& row = rows_.emplace_back();
  row.action = menu_->addAction(QString());
  row.action->setEnabled(false);
  QFont caption = menu_->font();
  if (caption.pointSizeF() > 0) caption.setPointSizeF(caption.pointSizeF() * 0.9);
  row.action->setFont(caption);
  row.shown = std::move(shown);
  row.text = std::move(text);
  return row.action;
}

template <typename Slot>
QAction* MenuContent::addButton(const QString& label, std::function<bool()> shown, Slot&& slot) {
  Row& row = rows_.emplace_back();
  row.action = menu_->addAction(label);
  row.shown = std::move(shown);
  connect(row.action, &QAction::triggered, this, std::forward<Slot>(slot));
  return row.action;
}

void MenuContent::addDivider(std::function<bool()> shown) {
  Row& row = rows_.emplace_back();
  row.action = menu_->addSeparator();
  row.shown = std::move(shown);
}

MenuContent::~MenuContent() {
  if (restoreExpiry_) clock_.cancel(*restoreExpiry_);
}

QString MenuContent::statusLine(const app::Phase& phase, qint64 hotkeyKeyCode) {
  switch (phase.kind) {
    case app::Phase::Kind::needsPermission: return QStringLiteral("需要辅助功能授权");
    case app::Phase::Kind::idle:
      return QStringLiteral("就绪 — 按住") + app::AppState::keyName(hotkeyKeyCode) + QStringLiteral(" 说话");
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

void MenuContent::refresh() {
  // Which rows show: a divider shows only between two shown rows, one for each run of
  // dividers whose groups ask for one.
  std::vector<bool> visible(rows_.size(), false);
  bool rowBefore = false;  // a shown row since the menu's top
  constexpr std::size_t none = std::size_t(-1);
  std::size_t pendingDivider = none;  // the divider that shows if a row follows
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    const bool wanted = !row.shown || row.shown();
    if (row.action->isSeparator()) {
      if (wanted && rowBefore && pendingDivider == none) pendingDivider = i;
      continue;
    }
    if (wanted && pendingDivider != none) {
      visible[pendingDivider] = true;
      pendingDivider = none;
    }
    visible[i] = wanted;
    rowBefore = rowBefore || wanted;
  }
  // Setting what a row already has changes nothing, so only rows whose content moved
  // reach the menu and a DBusMenu host; assistive technologies hear of the same rows.
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    QAction* action = row.action;
    const QString textBefore = action->text();
    const bool enabledBefore = action->isEnabled();  // Qt disables a hidden action
    const bool visibleBefore = action->isVisible();
    if (visible[i] && row.text) action->setText(row.text());
    if (visible[i] && row.enabled) action->setEnabled(row.enabled());
    action->setVisible(visible[i]);
    const int index = static_cast<int>(i);  // the row's place among the menu's actions
    if (action->text() != textBefore) announce(index, QAccessible::NameChanged);
    if (action->isVisible() != visibleBefore)
      announce(index, visible[i] ? QAccessible::ObjectShow : QAccessible::ObjectHide);
    if (action->isEnabled() != enabledBefore) announce(index, QAccessible::StateChanged);
  }
  armRestoreExpiry();
  emit refreshed();
}

void MenuContent::announce(int index, QAccessible::Event what) {
  if (!QAccessible::isActive()) return;
  // Addressed as a child of the menu: the row's own accessible object exists only once
  // something has read the menu, and then the menu hands out the same one.
  if (what == QAccessible::StateChanged) {
    QAccessible::State changed;
    changed.disabled = true;
    QAccessibleStateChangeEvent event(menu_.get(), changed);
    event.setChild(index);
    QAccessible::updateAccessibility(&event);
    return;
  }
  if (what == QAccessible::NameChanged && announceName(index)) return;
  QAccessibleEvent event(menu_.get(), what);
  event.setChild(index);
  QAccessible::updateAccessibility(&event);
}

bool MenuContent::announceName(int index) {
  // Qt's bridge sends a name change with a reference to the row as its value, not the
  // new name; a reader that keeps names and takes the new one from the event's value
  // went on reading the old one (a retry row stuck at its first waiting count). The same
  // event goes out here with the text (libatspi's cache takes it too), from the bridge's
  // own connection: a reader knows the app by the event's sender.
  QDBusConnection bridge(QStringLiteral("a11y"));
  if (!bridge.isConnected()) return false;
  QAccessibleInterface* menu = QAccessible::queryAccessibleInterface(menu_.get());
  QAccessibleInterface* row = menu ? menu->child(index) : nullptr;
  if (!row || !row->isValid()) return false;
  const QString prefix = QStringLiteral("/org/a11y/atspi/accessible/");
  QDBusMessage event = QDBusMessage::createSignal(prefix + QString::number(QAccessible::uniqueId(row)),
                                                  QStringLiteral("org.a11y.atspi.Event.Object"),
                                                  QStringLiteral("PropertyChange"));
  QDBusArgument app;  // the application's root object, as the bridge names it
  app.beginStructure();
  app << bridge.baseService() << QDBusObjectPath(prefix + QStringLiteral("root"));
  app.endStructure();
  event << QStringLiteral("accessible-name") << 0 << 0 << QVariant::fromValue(QDBusVariant(row->text(QAccessible::Name)))
        << QVariant::fromValue(app);
  return bridge.send(event);
}

void MenuContent::armRestoreExpiry() {
  // The restore item must leave an open menu on time, without a poll while idle.
  const auto at = state_.injector().abandonedAt();
  const bool live = at && state_.injector().hasAbandonedSnapshot();
  if (live && expiryArmedFor_ == at && restoreExpiry_) return;
  if (restoreExpiry_) clock_.cancel(*restoreExpiry_);
  restoreExpiry_.reset();
  expiryArmedFor_.reset();
  if (!live) return;
  expiryArmedFor_ = at;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at + kRestoreWindow - clock_.now());
  QPointer<MenuContent> self(this);
  restoreExpiry_ = clock_.schedule(std::max(left, std::chrono::milliseconds(0)), [self] {
    if (!self) return;
    self->restoreExpiry_.reset();
    self->refresh();
  });
}

void MenuContent::openConsole() {
  if (actions_.openUrl) actions_.openUrl(consoleUrl());
}

}  // namespace tovrin::shell
