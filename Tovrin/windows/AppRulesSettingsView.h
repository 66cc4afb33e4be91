#pragma once
// The "场景" tab: the built-in per-app style rules, read-only, one row per app with
// its style hint and whether cleanup is skipped.
#include <QWidget>

#include <vector>

#include "core/AppStyleRules.h"

namespace tovrin::windows {

class FormSection;

class AppRulesSettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit AppRulesSettingsView(QWidget* parent = nullptr);
  FormSection* section() const { return section_; }

  // The rules the screen lists, in table order. An app known under several
  // identifiers (a Linux window class and its reverse-DNS id, say) has a rule for
  // each; as the identifier is not shown, those rows would read the same, so only the
  // first of them is listed.
  static std::vector<AppStyleRule> listedRules();

 private:
  FormSection* section_;
};

}  // namespace tovrin::windows
