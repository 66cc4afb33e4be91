// The app rules screen lists the built-in table as it is.
#include <gtest/gtest.h>

#include <QLabel>

#include "core/AppStyleRules.h"
#include "windows/AppRulesSettingsView.h"
#include "windows/SharedViews.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using test::child;

TEST(AppRulesSettingsViewTest, OneRowPerBuiltInRuleWithTheSkipTagExactlyOnTerminals) {
  AppRulesSettingsView screen;
  const auto& rules = AppStyleRules::builtin();
  ASSERT_EQ(screen.section()->rowCount(), int(rules.size()));
  ASSERT_GE(rules.size(), 24u);
  int skipped = 0;
  for (int i = 0; i < int(rules.size()); ++i) {
    const AppStyleRule& rule = rules[std::size_t(i)];
    QWidget* row = screen.section()->row(i);
    SCOPED_TRACE(rule.bundleID);
    EXPECT_EQ(child<QLabel>(row, "rowTitle")->text().toStdString(), rule.appName);
    EXPECT_EQ(child<ElidedLabel>(row, "rowCaption")->fullText().toStdString(), rule.hint);
    const bool tagged = row->findChild<TagLabel*>(QStringLiteral("skipTag")) != nullptr;
    EXPECT_EQ(tagged, rule.skipLLM);
    skipped += tagged;
    // A reverse-DNS identifier is not shown (a Linux class is often a word of the name).
    if (rule.bundleID.find('.') != std::string::npos)
      for (QLabel* l : row->findChildren<QLabel*>())
      EXPECT_FALSE(l->text().contains(QString::fromStdString(rule.bundleID))) << l->text().toStdString();
  }
  EXPECT_GT(skipped, 0);
  // Rows 13 to 22 of the original table are its terminals.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(rules[std::size_t(i)].skipLLM, i >= 12 && i <= 21) << i;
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
