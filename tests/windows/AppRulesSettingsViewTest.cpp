// The app rules screen lists the built-in table as it is.
#include <gtest/gtest.h>

#include <QLabel>

#include <algorithm>

#include "core/AppStyleRules.h"
#include "windows/AppRulesSettingsView.h"
#include "windows/SharedViews.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using test::child;

TEST(AppRulesSettingsViewTest, OneRowPerAppWithTheSkipTagExactlyOnTerminals) {
  AppRulesSettingsView screen;
  const auto rules = AppRulesSettingsView::listedRules();
  ASSERT_EQ(screen.section()->rowCount(), int(rules.size()));
  int skipped = 0;
  for (int i = 0; i < int(rules.size()); ++i) {
    const AppStyleRule& rule = rules[std::size_t(i)];
    QWidget* row = screen.section()->row(i);
    SCOPED_TRACE(rule.bundleID);
    EXPECT_EQ(child<ElidedLabel>(row, "rowTitle")->fullText().toStdString(), rule.appName);
    EXPECT_EQ(child<ElidedLabel>(row, "rowCaption")->fullText().toStdString(), rule.hint);
    const bool tagged = row->findChild<TagLabel*>(QStringLiteral("skipTag")) != nullptr;
    EXPECT_EQ(tagged, rule.skipLLM);
    skipped += tagged;
    // A reverse-DNS identifier is not shown (a Linux class is often a word of the name).
    if (rule.bundleID.find('.') != std::string::npos) {
      for (QLabel* l : row->findChildren<QLabel*>())
        EXPECT_FALSE(l->text().contains(QString::fromStdString(rule.bundleID))) << l->text().toStdString();
    }
  }
  EXPECT_GT(skipped, 0);
  // Rows 13 to 22 of the original table are its terminals.
  const auto& table = AppStyleRules::builtin();
  ASSERT_GE(table.size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(table[std::size_t(i)].skipLLM, i >= 12 && i <= 21) << i;
}

TEST(AppRulesSettingsViewTest, AnAppKnownUnderSeveralIdentifiersIsListedOnceAtItsFirstPlace) {
  const auto& table = AppStyleRules::builtin();
  const auto listed = AppRulesSettingsView::listedRules();
  auto sameRow = [](const AppStyleRule& a, const AppStyleRule& b) {
    return a.appName == b.appName && a.hint == b.hint && a.skipLLM == b.skipLLM && a.enabled == b.enabled;
  };
  // Every rule of the table reads as exactly one listed row...
  for (const AppStyleRule& rule : table) {
    SCOPED_TRACE(rule.bundleID);
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [&](const AppStyleRule& r) { return sameRow(r, rule); }), 1);
  }
  // ...which is the table's first rule of that look, in table order.
  std::size_t from = 0;
  for (const AppStyleRule& row : listed) {
    const auto first = std::find_if(table.begin(), table.end(), [&](const AppStyleRule& r) { return sameRow(r, row); });
    EXPECT_EQ(first->bundleID, row.bundleID);
    const auto at = std::size_t(first - table.begin());
    EXPECT_GE(at, from);
    from = at;
  }
  // The original table's own rows all stay, in order.
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(listed[i], table[i]) << i;
}

TEST(AppRulesSettingsViewTest, ALongHintIsCutToTheRowAndKeptWhole) {
  AppRulesSettingsView screen;
  screen.resize(420, 600);
  screen.show();
  int cut = 0;
  for (int i = 0; i < screen.section()->rowCount(); ++i) {
    auto* caption = child<ElidedLabel>(screen.section()->row(i), "rowCaption");
    if (!caption->isElided()) continue;
    ++cut;
    EXPECT_TRUE(caption->text().endsWith(QStringLiteral("…")));
    EXPECT_EQ(caption->toolTip(), caption->fullText());
  }
  EXPECT_GT(cut, 0);
}

}  // namespace
}  // namespace tovrin::windows
