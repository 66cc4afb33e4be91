// The General screen: every switch and the retention picker write "settings.json"
// through, filling the form writes nothing, launch at login is an autostart entry.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "app/AppTestRig.h"
#include "platform/KeyEventSource.h"
#include "stores/HistoryStore.h"
#include "support/TestSupport.h"
#include "windows/Autostart.h"
#include "windows/GeneralSettingsView.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using test::child;

class GeneralSettingsViewTest : public ::testing::Test {
 protected:
  QString settingsFile() const { return rig.root() + QStringLiteral("/settings.json"); }
  void seedSettings(const QByteArray& json) {
    QFile f(settingsFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(json);
  }
  nlohmann::json stored() const {
    QFile f(settingsFile());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return nlohmann::json::parse(f.readAll().toStdString());
  }
  QByteArray storedBytes() const {
    QFile f(settingsFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  GeneralSettingsView& screen() {
    if (!screen_) screen_ = std::make_unique<GeneralSettingsView>(rig.build(), Autostart(autostartDir.path() + "/autostart"));
    return *screen_;
  }
  void pick(const QString& label) {
    auto* picker = child<QComboBox>(&screen(), "retentionPicker");
    const int i = picker->findText(label);
    ASSERT_GE(i, 0) << label.toStdString();
    picker->setCurrentIndex(i);
    emit picker->activated(i);
  }

  test::AppTestRig rig;
  QTemporaryDir autostartDir;
  std::unique_ptr<GeneralSettingsView> screen_;
};

TEST_F(GeneralSettingsViewTest, EverySwitchWritesItsSettingThrough) {
  struct Case {
    const char* control;
    const char* key;
  };
  const Case cases[] = {{"commandModeSwitch", "commandModeEnabled"}, {"cleanupSwitch", "cleanupEnabled"},
                        {"soundSwitch", "soundCuesEnabled"},         {"itnSwitch", "enableITN"},
                        {"streamingSwitch", "streamingEnabled"},     {"historySwitch", "historyEnabled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    auto* box = child<QCheckBox>(&screen(), c.control);
    ASSERT_TRUE(box->isChecked());  // every one of them defaults to on
    box->click();
    EXPECT_EQ(stored().value(c.key, true), false);
    box->click();
    EXPECT_EQ(stored().value(c.key, false), true);
  }
}

TEST_F(GeneralSettingsViewTest, SoundAndHistorySwitchesAlsoSetTheCoordinatorsCopies) {
  app::AppState& state = rig.build();
  GeneralSettingsView view(state, Autostart(autostartDir.path()));
  child<QCheckBox>(&view, "soundSwitch")->click();
  EXPECT_FALSE(state.soundCuesEnabled());
  child<QCheckBox>(&view, "historySwitch")->click();
  EXPECT_FALSE(state.history().historyEnabled());
  child<QCheckBox>(&view, "soundSwitch")->click();
  EXPECT_TRUE(state.soundCuesEnabled());
}

TEST_F(GeneralSettingsViewTest, TheRetentionPickerWritesDaysOrNothingForForever) {
  pick(QStringLiteral("7 天"));
  EXPECT_EQ(stored().value("historyRetentionDays", 0), 7);
  pick(QStringLiteral("30 天"));
  EXPECT_EQ(stored().value("historyRetentionDays", 0), 30);
  pick(QStringLiteral("永久（保留最近 2000 条）"));
  EXPECT_FALSE(stored().contains("historyRetentionDays"));
  EXPECT_EQ(child<QComboBox>(&screen(), "retentionPicker")->count(), 4);
}

TEST_F(GeneralSettingsViewTest, ForeverSaysHowManyRecordsTheHistoryKeeps) {
  // The count is the one the store compacts to: the two cannot drift apart.
  EXPECT_EQ(GeneralSettingsView::foreverLabel(),
            QStringLiteral("永久（保留最近 %1 条）").arg(qulonglong(HistoryStore::kCompactionKeep)));
  auto* picker = child<QComboBox>(&screen(), "retentionPicker");
  EXPECT_EQ(picker->itemText(0), GeneralSettingsView::foreverLabel());
  EXPECT_TRUE(picker->toolTip().contains(QString::number(HistoryStore::kCompactionKeep))) << picker->toolTip().toStdString();
}

QMessageBox* openQuestion() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("retentionConfirmation") && w->isVisible()) return qobject_cast<QMessageBox*>(w);
  return nullptr;
}

TEST_F(GeneralSettingsViewTest, AShorterRetentionThatWouldDeleteRecordsSaysHowManyAndAsksFirst) {
  auto* picker = child<QComboBox>(&screen(), "retentionPicker");
  app::AppState& state = *rig.app;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 7; ++i) {
    TranscriptRecord r;
    r.id = Uuid::random();
    r.date = now - std::chrono::hours(i < 5 ? 72 : 1);  // five of them three days old
    r.final = r.raw = "记录 " + std::to_string(i);
    state.history().append(r);
  }
  screen().show();

  // Nothing would go: stored at once, no question.
  pick(QStringLiteral("7 天"));
  EXPECT_EQ(openQuestion(), nullptr);
  EXPECT_EQ(stored().value("historyRetentionDays", 0), 7);

  // Declined: nothing stored, the picker back on the retention in force.
  pick(QStringLiteral("1 天"));
  ASSERT_TRUE(test::waitUntil([] { return openQuestion() != nullptr; }));
  EXPECT_TRUE(openQuestion()->informativeText().contains(QStringLiteral("5 条"))) << openQuestion()->informativeText().toStdString();
  EXPECT_EQ(stored().value("historyRetentionDays", 0), 7);
  child<QPushButton>(openQuestion(), "retentionCancelButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return openQuestion() == nullptr && picker->currentText() == QStringLiteral("7 天"); }));
  EXPECT_EQ(stored().value("historyRetentionDays", 0), 7);
  EXPECT_EQ(state.history().count(), 7);

  // Agreed: stored; the records go at the next launch, not now.
  pick(QStringLiteral("1 天"));
  ASSERT_TRUE(test::waitUntil([] { return openQuestion() != nullptr; }));
  child<QPushButton>(openQuestion(), "retentionConfirmButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return stored().value("historyRetentionDays", 0) == 1; }));
  EXPECT_EQ(picker->currentText(), QStringLiteral("1 天"));
  EXPECT_EQ(state.history().count(), 7);
}

TEST_F(GeneralSettingsViewTest, ThePickerShowsTheRetentionInForce) {
  struct Case {
    const char* json;
    const char* shown;
  };
  const Case cases[] = {{"{}", "永久（保留最近 2000 条）"},
                        {"{\"historyRetentionDays\": 1}", "1 天"},
                        {"{\"historyRetentionDays\": 0}", "永久（保留最近 2000 条）"},  // no time limit
                        {"{\"historyRetentionDays\": -3}", "永久（保留最近 2000 条）"},
                        {"{\"historyRetentionDays\": 14}", "14 天"},
                        {"{\"historyRetentionDays\": 5000000000}", "5000000000 天"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    test::AppTestRig local;
    QFile f(local.root() + QStringLiteral("/settings.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.json);
    f.close();
    GeneralSettingsView view(local.build(), Autostart(autostartDir.path()));
    auto* picker = child<QComboBox>(&view, "retentionPicker");
    EXPECT_EQ(picker->currentText(), QString::fromUtf8(c.shown));
    // Re-picking the row of a retention in force keeps the file as it is.
    emit picker->activated(picker->currentIndex());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const auto json = nlohmann::json::parse(f.readAll().toStdString());
    f.close();
    if (picker->currentIndex() != 0) {
      EXPECT_EQ(json, nlohmann::json::parse(c.json));
    }
  }
}

TEST_F(GeneralSettingsViewTest, FillingTheFormWritesNothing) {
  seedSettings(R"({"cleanupEnabled": false, "historyRetentionDays": 30, "hotkeyKeyCode": 54})");
  const QByteArray before = storedBytes();
  screen().show();
  screen().load();
  screen().hide();
  screen().show();
  EXPECT_EQ(storedBytes(), before);
  EXPECT_FALSE(child<QCheckBox>(&screen(), "cleanupSwitch")->isChecked());
  EXPECT_EQ(child<QComboBox>(&screen(), "retentionPicker")->currentText(), QStringLiteral("30 天"));
  // Re-picking the row in force writes nothing either.
  pick(QStringLiteral("30 天"));
  EXPECT_EQ(storedBytes(), before);
}

TEST_F(GeneralSettingsViewTest, TheKeyTextsNameTheConfiguredKey) {
  seedSettings(R"({"hotkeyKeyCode": 54, "hotkeyDeviceMask": 16})");
  EXPECT_EQ(child<QLabel>(&screen(), "dictationKeyValue")->text(), QStringLiteral("按住右 Super 说话，松开注入"));
  EXPECT_EQ(child<QCheckBox>(&screen(), "commandModeSwitch")->text(), QStringLiteral("命令模式（右 Super + Shift）"));
  EXPECT_TRUE(child<QLabel>(&screen(), "commandModeCaption")->text().startsWith(QStringLiteral("先选中文字，再按住右 Super + Shift 说指令")));
  rig.editSettings([](SettingsSnapshot& s) { s.hotkeyKeyCode = 61; });
  EXPECT_EQ(child<QLabel>(&screen(), "dictationKeyValue")->text(), QStringLiteral("按住右 Alt 说话，松开注入"));
  // A space only where Chinese meets Latin text.
  rig.editSettings([](SettingsSnapshot& s) { s.hotkeyKeyCode = platform::KeyCodes::kCapsLock; });
  EXPECT_EQ(child<QLabel>(&screen(), "dictationKeyValue")->text(), QStringLiteral("按住 Caps Lock 说话，松开注入"));
  EXPECT_TRUE(child<QLabel>(&screen(), "commandModeCaption")->text().startsWith(QStringLiteral("先选中文字，再按住 Caps Lock + Shift 说指令")));
}

TEST_F(GeneralSettingsViewTest, UsageLine) {
  EXPECT_EQ(GeneralSettingsView::usageLine(UsageTally{}), QStringLiteral("0 次 · 0 秒 · 约 ¥0.00"));
  UsageTally t;
  t.dictationCount = 12;
  t.totalAudioSeconds = 3600;
  t.totalLLMInputTokens = 700000;
  t.totalLLMOutputTokens = 100000;
  EXPECT_EQ(GeneralSettingsView::usageLine(t), QStringLiteral("12 次 · 3600 秒 · 约 ¥1.54"));
  screen();
  rig.app->setUsage(t);
  EXPECT_EQ(child<QLabel>(&screen(), "usageValue")->text(), QStringLiteral("12 次 · 3600 秒 · 约 ¥1.54"));
}

TEST_F(GeneralSettingsViewTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  const QString entry = autostartDir.path() + QStringLiteral("/autostart/tovrin.desktop");
  auto* box = child<QCheckBox>(&screen(), "launchAtLoginSwitch");
  EXPECT_FALSE(box->isChecked());
  box->click();
  ASSERT_TRUE(QFile::exists(entry));
  EXPECT_TRUE(stored().value("launchAtLogin", false));
  QFile f(entry);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(f.readAll());
  EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
  EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
  EXPECT_TRUE(text.contains(QStringLiteral("\nName=Tovrin\n")));
  EXPECT_TRUE(text.contains(QStringLiteral("\nExec=") + Autostart::execLine(Autostart::program()) + QLatin1Char('\n')));
  EXPECT_TRUE(text.contains(QStringLiteral("\nX-GNOME-Autostart-enabled=true\n")));
  box->click();
  EXPECT_FALSE(QFile::exists(entry));
  EXPECT_FALSE(stored().value("launchAtLogin", true));
}

TEST_F(GeneralSettingsViewTest, AFailedLoginEntryPutsTheSwitchBackAndChangesNoSetting) {
  // A plain file where the autostart folder should be.
  QFile blocker(autostartDir.path() + QStringLiteral("/autostart"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  auto* box = child<QCheckBox>(&screen(), "launchAtLoginSwitch");
  const QByteArray before = storedBytes();
  box->click();
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(storedBytes(), before);
  EXPECT_FALSE(rig.app->settingsStore().settings().launchAtLogin);
}

TEST_F(GeneralSettingsViewTest, TheLoginSwitchShowsTheEntryNotTheStoredFlag) {
  seedSettings(R"({"launchAtLogin": true})");
  EXPECT_FALSE(child<QCheckBox>(&screen(), "launchAtLoginSwitch")->isChecked());
  ASSERT_TRUE(Autostart(autostartDir.path() + "/autostart").setEnabled(true));
  screen().load();
  EXPECT_TRUE(child<QCheckBox>(&screen(), "launchAtLoginSwitch")->isChecked());
}

TEST_F(GeneralSettingsViewTest, ASettingsFileSetAsideIsNamedInAWarning) {
  seedSettings("{ broken");
  const QString kept = [&] {
    screen();
    return rig.app->settingsStore().unreadableFileKeptAside();
  }();
  ASSERT_FALSE(kept.isEmpty());
  EXPECT_TRUE(child<QLabel>(&screen(), "noticeText")->text().contains(kept));
}

// ---- The autostart entry itself

TEST(AutostartTest, ExecLinesAreQuotedAndEscapedForADesktopEntry) {
  EXPECT_EQ(Autostart::execLine(QStringLiteral("/usr/bin/tovrin")), QStringLiteral("\"/usr/bin/tovrin\""));
  EXPECT_EQ(Autostart::execLine(QStringLiteral("/opt/My Apps/tovrin")), QStringLiteral("\"/opt/My Apps/tovrin\""));
  // " ` $ \ get a backslash (doubled by the string escape), % is doubled.
  EXPECT_EQ(Autostart::execLine(QStringLiteral("/a\"b/$x/`y`/c\\d/100%")),
            QStringLiteral("\"/a\\\\\"b/\\\\$x/\\\\`y\\\\`/c\\\\\\\\d/100%%\""));
  EXPECT_TRUE(Autostart::execLine(QStringLiteral("/a\nb")).isEmpty());
}

TEST(AutostartTest, AnEntrySwitchedOffByTheDesktopCountsAsOff) {
  QTemporaryDir dir;
  Autostart a(dir.path());
  EXPECT_FALSE(a.isEnabled());
  ASSERT_TRUE(a.setEnabled(true));
  EXPECT_TRUE(a.isEnabled());
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    QFile f(a.filePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("[Desktop Entry]\nType=Application\nExec=tovrin\n") + off + "\n");
    f.close();
    EXPECT_FALSE(a.isEnabled()) << off;
  }
  ASSERT_TRUE(a.setEnabled(false));
  EXPECT_FALSE(QFile::exists(a.filePath()));
  EXPECT_TRUE(a.setEnabled(false));  // already absent
}

}  // namespace
}  // namespace tovrin::windows
