#pragma once
// The first-run guide: where the data goes, the API key, the microphone, the global key
// machinery and the recommended push-to-talk key, in five pages. Finishing stores the
// "tovrin.onboardingDone" flag in QSettings, closes the window and hands over to the
// caller (who starts the coordinator).
//
// On Linux there is nothing to grant: the microphone page checks that the sound server
// offers an input device, and the key page checks that the session is X11 with XTEST and
// XInput 2.1 (a Wayland session is told plainly that it is not supported yet).
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "async/Async.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace tovrin {
namespace app {
class AppState;
}
namespace platform {
class AudioInput;
class KeyboardLayout;
class Trust;
struct TrustProbe;
}  // namespace platform
}  // namespace tovrin

namespace tovrin::windows {

struct HotkeyRecommendation {
  struct Rec {
    QString name;
    QString reason;
    qint64 keyCode = 0;
    quint64 deviceMask = 0;
    bool operator==(const Rec&) const = default;
  };
  // Regions whose usual layouts leave right Alt free ("US", "CN", "JP", "KR", "TW", "HK", "CA").
  static const QStringList& optionRegions();
  // Right Alt for those regions (compared exactly, case-sensitively), else right Super;
  // an empty region counts as "US".
  static Rec recommendedFor(const QString& regionCode);
  // Right Super, and why, where the keymap makes right Alt its AltGr; else right Alt.
  static Rec forKeymap(bool rightAltIsAltGr);
  // What the active keymap says when `keyboard` can read it; else by `region` (empty:
  // the system locale's region).
  static Rec recommended(platform::KeyboardLayout* keyboard, const QString& region = {});
};

// What the onboarding needs of the desktop besides the coordinator.
struct OnboardingEnvironment {
  std::shared_ptr<platform::Trust> trust;
  // An input of its own (not the recorder's): it is only prepared, to see that the
  // sound server offers a device, and never started.
  std::shared_ptr<platform::AudioInput> microphone;
  std::function<void(const QUrl&)> openUrl;
  async::Clock* clock = &async::Clock::system();
  // The keymap the recommended key is chosen by; null (or unreadable): by region.
  std::shared_ptr<platform::KeyboardLayout> keyboard;
  // The region to recommend a key for; empty: the system locale's.
  QString region;

  // X11 trust and keymap, PulseAudio, the desktop's browser.
  static OnboardingEnvironment forDesktop();
};

class OnboardingView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kLastStep = 4;
  // The DashScope (Bailian) console, where keys are made.
  static const QUrl& consoleUrl();

  OnboardingView(app::AppState& state, OnboardingEnvironment env, std::function<void()> onFinish,
                 QWidget* parent = nullptr);
  ~OnboardingView() override;

  // The Keychain account of the default language model, else "dashscope".
  static QString keychainAccount(app::AppState& state);

  int step() const { return step_; }
  bool canAdvance() const;
  bool axGranted() const { return axGranted_; }
  bool micGranted() const { return micGranted_; }
  const HotkeyRecommendation::Rec& recommendedKey() const { return recommended_; }

  void advance();
  void goBack();
  void requestMicrophone();
  void openAccessibilitySettings();
  void resetAccessibilityRecord();
  void openConsole();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* makePage(int step);
  void setStep(int step);
  void refresh();
  void pollAccessibility();
  void takeProbe(const platform::TrustProbe& probe);
  void checkStoredKey();
  void saveKeyAndAdvance(const QString& key);
  void probeMicrophone();

  app::AppState& state_;
  OnboardingEnvironment env_;
  std::function<void()> onFinish_;
  HotkeyRecommendation::Rec recommended_;
  int step_ = 0;
  bool axGranted_ = false;
  QString axMissing_;  // what the last probe found missing
  bool micGranted_ = false;
  QString micProblem_;
  bool storedKeyLoads_ = false;
  bool saving_ = false;
  bool finished_ = false;
  bool waitPending_ = false;
  std::shared_ptr<int> storedKeyCheck_ = std::make_shared<int>(0);  // the latest check wins

  QProgressBar* progress_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* forward_ = nullptr;
  QLineEdit* keyField_ = nullptr;
  QLabel* keyError_ = nullptr;
  QLabel* storedKeyHint_ = nullptr;
  QPushButton* micButton_ = nullptr;
  QWidget* micReady_ = nullptr;
  QLabel* micProblemLabel_ = nullptr;
  QPushButton* axButton_ = nullptr;
  QWidget* axReady_ = nullptr;
  QLabel* axProblemLabel_ = nullptr;
  QWidget* staleBlock_ = nullptr;
  QTimer* poll_ = nullptr;
};

// The one onboarding window of the process: made on the first show, kept (hidden) when
// closed, dropped when finished.
class OnboardingWindowController : public QObject {
  Q_OBJECT
 public:
  static inline const QString kDoneKey = QStringLiteral("tovrin.onboardingDone");

  explicit OnboardingWindowController(OnboardingEnvironment env, QObject* parent = nullptr);
  ~OnboardingWindowController() override;

  // The process's controller over the real desktop; its window goes when the application quits.
  static OnboardingWindowController& shared();

  // False only when the flag is set, the desktop can watch keys and paste, and a key
  // loads for the default language model's account (tested in that order).
  QCoro::Task<bool> needsOnboarding(app::AppState& state);
  // The flag is set and the desktop can watch keys and paste: only the key's read can still
  // call for the guide. Never waits.
  bool doneBarTheKey() const;

  // Brings back the open window (the new `onFinish` is then not used), or makes one.
  void show(app::AppState& state, std::function<void()> onFinish);

  QWidget* window() const { return window_; }
  OnboardingView* view() const { return view_; }

 private:
  void finish(const std::function<void()>& onFinish);

  OnboardingEnvironment env_;
  QPointer<QWidget> window_;
  QPointer<OnboardingView> view_;
};

}  // namespace tovrin::windows
