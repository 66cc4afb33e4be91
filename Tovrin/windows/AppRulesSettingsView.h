#pragma once
// The "场景" tab: the built-in per-app style rules, read-only, one row per app with
// its style hint and whether cleanup is skipped.
#include <QWidget>

namespace tovrin::windows {

class FormSection;

class AppRulesSettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit AppRulesSettingsView(QWidget* parent = nullptr);
  FormSection* section() const { return section_; }

 private:
  FormSection* section_;
};

}  // namespace tovrin::windows
