#pragma once
// The "通用" tab: the push-to-talk key in words, the general switches, the history's
// retention, launch at login and the usage totals. Every change the user makes is
// written through at once (copy the settings, change one field, assign, save); filling
// the controls from the settings runs no handler.
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

#include "core/TranscriptRecord.h"
#include "windows/Autostart.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace tovrin {
struct SettingsSnapshot;
}
namespace tovrin::app {
class AppState;
}

namespace tovrin::windows {

class GeneralSettingsView : public QWidget {
  Q_OBJECT
 public:
  // `autostart` decides where the login entry goes (tests point it at a temporary folder).
  explicit GeneralSettingsView(app::AppState& state, Autostart autostart = Autostart(), QWidget* parent = nullptr);

  // Refills every control from the stored settings (and the login switch from the
  // autostart entry). Writes nothing.
  void load();

  // The label of the row without a time limit, which names the count the history keeps.
  static QString foreverLabel();
  // "12 次 · 3600 秒 · 约 ¥1.54"
  static QString usageLine(const UsageTally& usage);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  template <typename Setter>
  void writeThrough(Setter&& set);
  void setLaunchAtLogin(bool on);
  void setRetention(int index);
  // How many records of the history a retention of `days` would delete that the one in
  // force keeps.
  std::int64_t recordsLostTo(std::optional<std::int64_t> days) const;
  QCoro::Task<bool> confirmShorterRetention(QString row, std::int64_t lost);
  void refreshKeyTexts();
  void refreshUsage();

  app::AppState& state_;
  Autostart autostart_;
  QLabel* dictationKey_ = nullptr;
  QCheckBox* commandMode_ = nullptr;
  QLabel* commandCaption_ = nullptr;
  QCheckBox* cleanup_ = nullptr;
  QCheckBox* sound_ = nullptr;
  QCheckBox* itn_ = nullptr;
  QCheckBox* streaming_ = nullptr;
  QCheckBox* history_ = nullptr;
  QComboBox* retention_ = nullptr;
  QCheckBox* launchAtLogin_ = nullptr;
  QLabel* usage_ = nullptr;
};

}  // namespace tovrin::windows
