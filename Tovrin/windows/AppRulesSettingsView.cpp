#include "windows/AppRulesSettingsView.h"

#include <QVBoxLayout>

#include <algorithm>

#include "desktop/BrandPalette.h"
#include "windows/SharedViews.h"

namespace tovrin::windows {

std::vector<AppStyleRule> AppRulesSettingsView::listedRules() {
  std::vector<AppStyleRule> listed;
  for (const AppStyleRule& rule : AppStyleRules::builtin()) {
    const bool shown = std::any_of(listed.begin(), listed.end(), [&](const AppStyleRule& r) {
      return r.appName == rule.appName && r.hint == rule.hint && r.skipLLM == rule.skipLLM && r.enabled == rule.enabled;
    });
    if (!shown) listed.push_back(rule);
  }
  return listed;
}

AppRulesSettingsView::AppRulesSettingsView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("appRulesScreen"));
  FormPage* page = FormPage::fill(this);
  section_ = new FormSection(
      QStringLiteral("按应用调整的场景"),
      QStringLiteral("Tovrin 按你正在使用的应用切换场景：不同应用用不同的润色风格。终端类场景默认跳过 AI "
                     "润色并强制单行（防止误执行命令）。内置场景表 v1 只读，自定义将在后续版本开放。"));
  section_->setObjectName(QStringLiteral("appRulesSection"));
  int i = 0;
  for (const AppStyleRule& rule : listedRules()) {
    TagLabel* tag = nullptr;
    if (rule.skipLLM) {
      tag = new TagLabel(QStringLiteral("跳过润色"), desktop::brand::coral());
      tag->setObjectName(QStringLiteral("skipTag"));
    }
    auto parts = makeListRow(new RowIcon(QStringLiteral("app.dashed"), desktop::brand::teal()),
                             QString::fromStdString(rule.appName), nullptr, QString::fromStdString(rule.hint),
                             tag ? QList<QWidget*>{tag} : QList<QWidget*>{});
    parts.row->setObjectName(QStringLiteral("ruleRow%1").arg(i++));
    section_->addRow(parts.row);
  }
  page->addSection(section_);
}

}  // namespace tovrin::windows
