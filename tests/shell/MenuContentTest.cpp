// The tray menu read as rows of (text, enabled, shortcut), built from a coordinator over
// fakes, and its actions triggered as a click would. Hidden rows are not shown, so they
// are left out.
#include <QAction>
#include <QActionEvent>
#include <QMenu>
#include <QPointer>
#include <gtest/gtest.h>

#include "app/AppTestRig.h"
#include "shell/MenuContent.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::app::Phase;
using tovrin::shell::MenuContent;

namespace {

struct MenuRig {
  tovrin::test::AppTestRig rig;
  QStringList opened;
  std::unique_ptr<MenuContent> menu;

  MenuRig() {
    rig.build();
    MenuContent::Actions a;
    a.showHistory = [this] { opened << "history"; };
    a.showSettings = [this] { opened << "settings"; };
    a.showGeneralSettings = [this] { opened << "general settings"; };
    a.openUrl = [this](const QUrl& url) { opened << url.toString(); };
    a.quit = [this] { opened << "quit"; };
    menu = std::make_unique<MenuContent>(*rig.app, a, rig.clock);
  }
  tovrin::app::AppState& app() { return *rig.app; }

  // The items as shown: "---" for a separator, "(text)" for a text line, "[shortcut]" appended.
  QStringList rows() {
    rig.settle();
    QStringList out;
    for (QAction* a : menu->menu()->actions()) {
      if (!a->isVisible()) continue;
      if (a->isSeparator()) {
        out << "---";
        continue;
      }
      QString row = a->isEnabled() ? a->text() : "(" + a->text() + ")";
      if (!a->shortcut().isEmpty()) row += " [" + a->shortcut().toString() + "]";
      out << row;
    }
    return out;
  }
  QAction* action(const QString& text) {
    rig.settle();
    for (QAction* a : menu->menu()->actions())
      if (a->isVisible() && a->text() == text) return a;
    return nullptr;
  }
  bool trigger(const QString& text) {
    QAction* a = action(text);
    if (!a) return false;
    a->trigger();
    rig.settle();
    return true;
  }
};

const QStringList kTail{"粘贴上一条 [Ctrl+Shift+V]", "听写历史…", "设置… [Ctrl+,]"};

// Counts what reaches the menu's platform side (a DBusMenu export): rows added, removed
// or changed.
struct MenuChanges : QObject {
  int count = 0;
  explicit MenuChanges(QMenu* menu) { menu->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::ActionAdded || e->type() == QEvent::ActionRemoved || e->type() == QEvent::ActionChanged)
      ++count;
    return false;
  }
};

QStringList join(std::initializer_list<QStringList> parts) {
  QStringList out;
  for (const auto& p : parts) out += p;
  return out;
}

}  // namespace

TEST(MenuContent, ItemsFollowTheCoordinatorsState) {
  MenuRig m;
  // Fresh: permission missing, nothing dictated yet.
  // Dividers never come two together, whatever groups are hidden between them.
  EXPECT_EQ(m.rows(), join({{"(需要辅助功能授权)", "(上次：—)", "---", "授权辅助功能…", "---"}, kTail,
                            {"---", "退出 Tovrin [Ctrl+Q]"}}));

  m.app().setPhase(Phase::failed("需要麦克风权限"));
  EXPECT_EQ(m.rows(), join({{"(出错了)", "(上次：—)", "---", "(需要麦克风权限)", "重试", "---"}, kTail,
                            {"---", "退出 Tovrin [Ctrl+Q]"}}));

  m.app().setPhase(Phase::idle());
  EXPECT_EQ(m.rows(), join({{"(就绪 — 按住右 Alt 说话)", "(上次：—)", "---"}, kTail, {"---", "退出 Tovrin [Ctrl+Q]"}}));

  m.app().setPhase(Phase::idle());
  m.app().setProviderHealth(tovrin::ProviderHealth::accountIssue("401"));
  m.app().setLearnPrompt(tovrin::LearnCandidate{"通意", "通义", 2});
  m.app().setRescueCount(3);
  m.app().setUsage(tovrin::UsageTally{2, 710, 5, 1});
  m.app().setLastOutcome("已注入 → Mousepad");
  EXPECT_EQ(m.rows(), join({{"(就绪 — 按住右 Alt 说话)", "(上次：已注入 → Mousepad)", "---",
                             "(⚠️ DashScope 账号异常（401）)", "(润色已暂停，听写将直接注入原文)", "打开百炼控制台…",
                             "重新检测连接", "---", "(多次把「通意」改成「通义」)", "加入词典", "忽略", "---"},
                            kTail,
                            {"---", "重试上一条听写（3 条待处理）", "---", "(本次会话：1 次 · 2 秒音频 · 约 ¥0.001)", "---",
                             "退出 Tovrin [Ctrl+Q]"}}));

  m.app().setPhase(Phase::recording());
  EXPECT_EQ(m.rows().first(), "(正在聆听…)");
  m.app().setPhase(Phase::processing());
  EXPECT_EQ(m.rows().first(), "(处理中…)");

  // Only the rescue row left between the window items and the usage line.
  m.app().setProviderHealth(tovrin::ProviderHealth::ok());
  m.app().dismissLearnPrompt();
  m.app().setUsage(tovrin::UsageTally{});
  EXPECT_EQ(m.rows(), join({{"(处理中…)", "(上次：已注入 → Mousepad)", "---"}, kTail,
                            {"---", "重试上一条听写（3 条待处理）", "---", "退出 Tovrin [Ctrl+Q]"}}));
}

TEST(MenuContent, RowsChangeInPlaceAndOpeningChangesNothing) {
  MenuRig m;
  m.rig.settle();
  const QList<QAction*> made = m.menu->menu()->actions();
  MenuChanges changes(m.menu->menu());
  m.menu->menu()->aboutToShow();
  m.rig.settle();
  EXPECT_EQ(changes.count, 0) << "opening the menu touched its rows";

  // A change touches the rows that show it, and adds or removes none.
  m.app().setPhase(Phase::idle());
  m.app().setRescueCount(2);
  m.app().setLastOutcome("已注入 → Mousepad");
  m.rig.settle();
  EXPECT_EQ(m.menu->menu()->actions(), made);
  EXPECT_GT(changes.count, 0);
  const int afterChange = changes.count;
  m.menu->menu()->aboutToShow();
  m.app().setRescueCount(2);  // unchanged: nothing to show
  m.menu->refresh();
  m.rig.settle();
  EXPECT_EQ(changes.count, afterChange);
  EXPECT_EQ(m.rows().mid(0, 2), QStringList({"(就绪 — 按住右 Alt 说话)", "(上次：已注入 → Mousepad)"}));
}

TEST(MenuContent, TheStatusLineNamesThePushToTalkKey) {
  // A space before 说话, as the General screen writes "按住 %1 说话".
  for (auto [code, line] : {std::pair{61, "就绪 — 按住右 Alt 说话"}, std::pair{54, "就绪 — 按住右 Super 说话"},
                            std::pair{58, "就绪 — 按住左 Alt 说话"}, std::pair{4242, "就绪 — 按住热键 说话"}}) {
    EXPECT_EQ(MenuContent::statusLine(Phase::idle(), code), QString::fromUtf8(line));
  }
  MenuRig m;
  m.app().setPhase(Phase::idle());
  m.rig.editSettings([](tovrin::SettingsSnapshot& s) { s.hotkeyKeyCode = 54; });
  EXPECT_EQ(m.rows().first(), "(就绪 — 按住右 Super 说话)") << "a new key shows at once";
}

// The warning asks the user to act: an enabled row (not a greyed text line) that opens
// the tab where the key is chosen.
TEST(MenuContent, AnAltGrPushToTalkKeyIsWarnedUnderTheStatusWhileTheKeymapMakesItSo) {
  MenuRig m;
  m.rig.keyboardLayout->switchTo({61});  // a German keymap: right Alt is AltGr
  m.app().bootstrap();
  const QString warning = m.app().hotkeyWarning();
  ASSERT_FALSE(warning.isEmpty());
  EXPECT_EQ(m.rows().value(1), warning) << "right under the status line, enabled";
  EXPECT_FALSE(m.action(warning)->icon().isNull()) << "with the warning symbol";
  EXPECT_TRUE(m.trigger(warning));
  EXPECT_EQ(m.opened, QStringList{"general settings"});
  m.rig.keyboardLayout->switchTo({});  // back to US
  EXPECT_FALSE(m.rows().contains(warning));
  EXPECT_EQ(m.rows().value(1), "(上次：—)");
}

TEST(MenuContent, AKeyStoreThatIsAwayIsSaidUnderTheStatusUntilItComes) {
  MenuRig m;
  m.rig.secrets->setFailure(-1);
  m.app().bootstrap();
  m.rig.settle();
  ASSERT_FALSE(m.app().keyStoreWarning().isEmpty());
  const QString warning = "(" + m.app().keyStoreWarning() + ")";
  EXPECT_EQ(m.rows().value(1), warning) << "right under the status line";
  const QAction* row = m.action(m.app().keyStoreWarning());
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->icon().isNull()) << "with the warning symbol";
  m.rig.secrets->setFailure(std::nullopt);
  m.rig.secrets->appear();
  m.rig.settle();
  EXPECT_FALSE(m.rows().contains(warning));
}

TEST(MenuContent, ARunningRetryIsSaidInTheStatusAndItsRowWaits) {
  MenuRig m;
  m.rig.windows->front = tovrin::test::windowOf("Mousepad", 1);
  m.rig.recognition.oneShotReplies.push_back(tovrin::test::FakeASROutcome::hold());
  ASSERT_TRUE(m.app().rescue().save(tovrin::test::AppTestRig::tone(1600, 3000)));
  m.app().setRescueCount(1);
  const QString row = "重试上一条听写（1 条待处理）";
  ASSERT_NE(m.action(row), nullptr);
  m.trigger(row);
  ASSERT_TRUE(m.app().retryRunning());
  EXPECT_EQ(m.rows().value(1), "(重试进行中…)") << "right under the status line";
  EXPECT_TRUE(m.rows().contains("(" + row + ")")) << "greyed out while the retry runs";
  ASSERT_TRUE(m.rig.driveUntil([&] { return m.rig.recognition.lastOneShot() != nullptr; }));
  m.rig.recognition.lastOneShot()->heldFinish.resolve(tovrin::ASRResult{"你好", 0.1});
  ASSERT_TRUE(m.rig.driveUntil([&] { return !m.app().retryRunning(); }));
  EXPECT_FALSE(m.rows().contains("(重试进行中…)"));
}

TEST(MenuContent, TheUsageLineRoundsAsPrintfDoes) {
  EXPECT_EQ(MenuContent::usageLine({2, 710, 5, 1}), "本次会话：1 次 · 2 秒音频 · 约 ¥0.001");
  EXPECT_EQ(MenuContent::usageLine({2.5, 0, 0, 3}), "本次会话：3 次 · 2 秒音频 · 约 ¥0.001");
  EXPECT_EQ(MenuContent::usageLine({3600, 100000, 20000, 12}), "本次会话：12 次 · 3600 秒音频 · 约 ¥0.922");
}

TEST(MenuContent, PasteRawAppearsWithARawText) {
  MenuRig m;
  EXPECT_EQ(m.action("粘贴原文（润色前）"), nullptr);
  tovrin::TranscriptRecord r;
  r.id = tovrin::Uuid::random();
  r.date = std::chrono::system_clock::now();
  r.raw = "嗯 你好";
  r.final = "你好。";
  m.app().history().append(r);
  EXPECT_NE(m.action("粘贴原文（润色前）"), nullptr) << "the menu follows the history, not its opening";
}

TEST(MenuContent, ActionsReachTheCoordinatorAndTheWindows) {
  MenuRig m;
  m.app().setPhase(Phase::idle());
  ASSERT_TRUE(m.trigger("听写历史…"));
  ASSERT_TRUE(m.trigger("设置…"));
  ASSERT_TRUE(m.trigger("退出 Tovrin"));
  EXPECT_EQ(m.opened, QStringList({"history", "settings", "quit"}));

  m.app().setProviderHealth(tovrin::ProviderHealth::accountIssue("401"));
  ASSERT_TRUE(m.trigger("打开百炼控制台…"));
  EXPECT_EQ(m.opened.last(), MenuContent::consoleUrl().toString());

  m.app().setLearnPrompt(tovrin::LearnCandidate{"通意", "通义", 2});
  ASSERT_TRUE(m.trigger("忽略"));
  EXPECT_FALSE(m.app().learnPrompt().has_value());
  EXPECT_EQ(m.action("加入词典"), nullptr);

  // "重试" bootstraps again: the failure goes, the phase is idle.
  m.app().setPhase(Phase::failed("按键监听启动失败"));
  ASSERT_TRUE(m.trigger("重试"));
  EXPECT_EQ(m.app().phase(), Phase::idle());
  EXPECT_EQ(m.action("重试"), nullptr);
}

TEST(MenuContent, TheRestoreItemLastsSixtySeconds) {
  MenuRig m;
  m.app().setPhase(Phase::idle());
  m.rig.clipboard->setForeignText("the user's");
  m.rig.keys->available = false;  // the paste chord fails: the user's clipboard is kept for the menu
  bool done = false;
  tovrin::async::launch([&]() -> QCoro::Task<void> {
    co_await m.app().injector().inject("dictated", QStringLiteral("Mousepad"));
    done = true;
  });
  ASSERT_TRUE(m.rig.driveUntil([&] { return done; }));
  ASSERT_TRUE(m.app().injector().hasAbandonedSnapshot());
  EXPECT_NE(m.action("恢复听写前的剪贴板"), nullptr);

  // The open menu loses it when the 60 s are up, without being opened again.
  const auto kept = *m.app().injector().abandonedAt();
  m.rig.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kept + 59s - m.rig.clock.now()));
  QPointer<QAction> stale = m.action("恢复听写前的剪贴板");
  ASSERT_TRUE(stale);
  m.rig.clock.advance(1s);
  // A click on the item shown before the expiry, landing after it.
  ASSERT_TRUE(stale);
  stale->trigger();
  m.rig.settle();
  EXPECT_EQ(m.app().lastOutcome(), "没有可恢复的剪贴板");
  EXPECT_EQ(m.action("恢复听写前的剪贴板"), nullptr);
}

TEST(MenuContent, RestoringTheClipboardGivesTheUsersBack) {
  MenuRig m;
  m.rig.clipboard->setForeignText("the user's");
  m.rig.keys->available = false;
  bool done = false;
  tovrin::async::launch([&]() -> QCoro::Task<void> {
    co_await m.app().injector().inject("dictated", QStringLiteral("Mousepad"));
    done = true;
  });
  ASSERT_TRUE(m.rig.driveUntil([&] { return done; }));
  // A paste under way holds the clipboard: the restore waits until it has given it back.
  auto pasting = m.app().injector().clipboardLock().tryLock();
  ASSERT_TRUE(pasting);
  ASSERT_TRUE(m.trigger("恢复听写前的剪贴板"));
  EXPECT_EQ(m.rig.clipboard->currentText(), "dictated");
  EXPECT_EQ(m.app().lastOutcome(), "—");
  pasting->release();
  ASSERT_TRUE(m.rig.driveUntil([&] { return m.app().lastOutcome() == "已恢复听写前的剪贴板"; }));
  EXPECT_EQ(m.rig.clipboard->currentText(), "the user's");
  EXPECT_EQ(m.action("恢复听写前的剪贴板"), nullptr);
}
