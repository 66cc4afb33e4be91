#pragma once
// The settings window: a row of five tab buttons above the screen of the chosen tab.
// One window for the life of the process, made on the first show; closing only hides
// it, so it comes back on the tab it was left on. The hot-word and snippet screens are
// made once and kept while another tab shows, so a half-typed entry or an open edit
// waits there; choosing any other tab builds its screen afresh.
//
// The hot-word and snippet tabs are windows::DictionaryScreen and
// windows::SnippetsScreen, built as (app::AppState&, QWidget* parent).
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>

class QAbstractButton;
class QButtonGroup;
class QVBoxLayout;

namespace tovrin::app {
class AppState;
}

namespace tovrin::windows {

enum class SettingsTab { providers, dictionary, snippets, appRules, general };

namespace SettingsTabs {
inline constexpr std::array<SettingsTab, 5> allCases = {SettingsTab::providers, SettingsTab::dictionary,
                                                        SettingsTab::snippets, SettingsTab::appRules,
                                                        SettingsTab::general};
QString title(SettingsTab tab);   // "模型", "热词", "映射", "场景", "通用"
QString symbol(SettingsTab tab);  // "cpu", "character.book.closed", ...
QString objectName(SettingsTab tab);  // "providersTab", ...
}  // namespace SettingsTabs

class SettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsView(app::AppState& state, SettingsTab tab = SettingsTab::providers, QWidget* parent = nullptr);

  SettingsTab tab() const { return tab_; }
  // Shows `tab`: its kept screen, or a fresh one; nothing changes when it is shown already.
  void setTab(SettingsTab tab);
  QWidget* screen() const { return screen_; }
  QAbstractButton* tabButton(SettingsTab tab) const;

 private:
  QWidget* makeScreen(SettingsTab tab);
  static bool keeps(SettingsTab tab);

  app::AppState& state_;
  SettingsTab tab_;
  QButtonGroup* buttons_;
  QVBoxLayout* column_;
  QWidget* screen_ = nullptr;
  std::array<QPointer<QWidget>, SettingsTabs::allCases.size()> kept_;
};

class SettingsWindowController : public QObject {
  Q_OBJECT
 public:
  static SettingsWindowController& shared();

  // Makes the window on the first call; then (and every later time) brings it to the front.
  void show(app::AppState& state);
  // The window, null until first shown.
  QWidget* window() const { return window_; }
  SettingsView* view() const;

  // Closes and deletes the window (at quit; tests).
  void reset();

 private:
  SettingsWindowController() = default;
  QPointer<QWidget> window_;
};

}  // namespace tovrin::windows
