#pragma once
// Puts finished text into the app that has the keyboard focus: copy the clipboard
// away, write one marked item with the text, post the app's paste chord, and give the
// user's clipboard back once the app has fetched the text (its own X client's fetch,
// not a clipboard manager's), but only while the clipboard still holds our text.
// Injections run one at a time.
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "async/Async.h"
#include "platform/Clipboard.h"
#include "platform/KeySynthesizer.h"
#include "platform/PrimarySelection.h"
#include "platform/SecureInputProbe.h"
#include "platform/WindowSystem.h"

namespace tovrin::desktop {

enum class InjectionOutcome {
  pasted,               // the paste chord was posted
  leftOnClipboard,      // no chord could be posted: the text waits on the clipboard
  blockedSecureInput,   // another client holds the keyboard; nothing was touched
  cancelledByUser,      // the terminal confirmation was cancelled, or nothing to paste
  clipboardUnavailable, // the text could not be put on the clipboard; nothing was pasted
};

const char* injectionOutcomeName(InjectionOutcome outcome);

enum class TerminalPasteChoice { Fold, PasteAnyway, Cancel };

// Asks whether multi-line text may go to a terminal. Never modal: the answer is awaited.
class TerminalPasteAlert {
 public:
  virtual ~TerminalPasteAlert() = default;
  virtual QCoro::Task<TerminalPasteChoice> ask(QString preview) = 0;
  // The same question, withdrawn with the answer Cancel when `cancel` fires while it is
  // open. An alert that cannot be withdrawn just asks.
  virtual QCoro::Task<TerminalPasteChoice> ask(QString preview, async::CancellationToken cancel) {
    Q_UNUSED(cancel);
    return ask(std::move(preview));
  }
};

// The alert on screen: a warning QMessageBox shown with open() and awaited.
class MessageBoxTerminalPasteAlert final : public TerminalPasteAlert {
 public:
  QCoro::Task<TerminalPasteChoice> ask(QString preview) override;
  QCoro::Task<TerminalPasteChoice> ask(QString preview, async::CancellationToken cancel) override;
};

struct TextInjectorServices {
  platform::Clipboard* clipboard = nullptr;
  platform::PrimarySelection* primary = nullptr;
  platform::WindowSystem* windows = nullptr;
  platform::KeySynthesizer* keys = nullptr;
  platform::SecureInputProbe* secureInput = nullptr;
  TerminalPasteAlert* alert = nullptr;
  async::Clock* clock = &async::Clock::system();
};

class TextInjector {
 public:
  using TimePoint = async::Clock::TimePoint;

  static constexpr std::chrono::milliseconds kRefocusSettle{120};
  static constexpr std::chrono::milliseconds kFocusWaitLimit{300};
  static constexpr std::chrono::milliseconds kRestoreWait{300};
  static constexpr std::chrono::milliseconds kSlowRestoreWait{400};
  static constexpr std::chrono::milliseconds kFetchPoll{5};
  // Targets fetch within a few milliseconds of the press: watched closely that long, so
  // the fetch is seen (and the text counted as arrived) without a poll's delay.
  static constexpr std::chrono::milliseconds kFetchPollEarly{1};
  static constexpr std::chrono::milliseconds kFetchEarlySpan{40};
  static constexpr std::chrono::seconds kAbandonedKeep{60};
  static constexpr int kPreviewLength = 200;

  // When each step of the last injection happened (for the latency figures).
  struct Timings {
    TimePoint handedOver{};
    std::optional<TimePoint> chordStarted;  // the chord's first key goes out
    std::optional<TimePoint> chordPosted;   // … and its last key is up
    std::optional<TimePoint> textFetched;   // the target's own client fetched the text
    std::optional<TimePoint> restored;
  };

  struct TerminalConfirmation {
    std::optional<QString> text;   // none: do not paste
    bool confirmedByAlert = false; // the alert was shown and answered
    bool alertShown = false;
    QString preview;
  };

  explicit TextInjector(TextInjectorServices services);

  QCoro::Task<InjectionOutcome> inject(QString text, std::optional<QString> targetAppID);
  // The same, for the window `targetWindow` of that app: the chord goes out only while
  // that window has the focus. When it has lost it by then, no key is posted and the
  // text waits on the clipboard (`leftOnClipboard`): a chord chosen for one app must
  // never reach another.
  QCoro::Task<InjectionOutcome> inject(QString text, std::optional<QString> targetAppID,
                                       std::optional<std::uint64_t> targetWindow);
  // Puts `text` on the clipboard for the user to paste by hand and posts no key: for a
  // text that has no app to go to. The clipboard it replaces is kept for the menu's
  // restore, as after a paste chord that could not be sent. `leftOnClipboard`, or
  // `clipboardUnavailable` (nothing changed), or `cancelledByUser` for an empty text.
  QCoro::Task<InjectionOutcome> leaveOnClipboard(QString text);
  // Command mode: replaces the selection in the target. On Linux there is no direct
  // replacement through accessibility, so this is a paste over the selection.
  QCoro::Task<InjectionOutcome> replaceSelection(QString text, std::optional<QString> selected,
                                                 std::optional<QString> targetAppID,
                                                 std::optional<std::uint64_t> targetWindow = std::nullopt);

  // Puts back the clipboard an unfinished restore kept, once, within 60 s. False when
  // none is kept, it is too old, or it could not be written (then it stays kept, for
  // another try within the same 60 s).
  bool restoreAbandonedSnapshot();
  bool hasAbandonedSnapshot() const;  // one is kept and younger than 60 s
  const std::optional<platform::PasteboardSnapshot>& abandonedSnapshot() const { return abandonedSnapshot_; }
  std::optional<TimePoint> abandonedAt() const { return abandonedAt_; }
  // Called whenever a kept clipboard comes or is given back (its 60 s running out is not
  // an event: watchers time that themselves from `abandonedAt`).
  void watchAbandoned(std::function<void()> watcher) { abandonedWatchers_.push_back(std::move(watcher)); }

  const Timings& lastTimings() const { return timings_; }

  // The lock every clipboard round trip (paste or copy) holds, so none sees another's item.
  async::AsyncMutex& clipboardLock() { return *lock_; }
  // The same lock, shared: a round trip that outlives the injector still finds it.
  std::shared_ptr<async::AsyncMutex> sharedClipboardLock() const { return lock_; }

  // Trims trailing line breaks and, for multi-line text, asks the user.
  QCoro::Task<TerminalConfirmation> confirmTerminalPaste(QString text);

  // Per-app tables (app identifiers: WM_CLASS classes, or macOS bundle identifiers).
  // Terminals (letter case ignored): the same answer as the style rules' terminal rows.
  static bool isTerminal(const QString& appID);
  static bool isXTerm(const QString& appID);  // pastes PRIMARY with Shift+Insert only
  static const QStringList& slowRestoreAppIDs();
  static bool isSlowRestore(const QString& appID);
  static platform::KeyChord pasteChordFor(const std::optional<QString>& appID);
  // None: no copy chord may be sent (xterm: read PRIMARY instead).
  static std::optional<platform::KeyChord> copyChordFor(const std::optional<QString>& appID);

  // The item we write: the text under every plain-text type, the markers, the session id.
  static std::map<QString, QByteArray> injectionItem(const QString& text, const QString& sessionID);

  // Text helpers (line breaks are LF, CR or CRLF).
  static QString trimTrailingLineBreaks(const QString& text);
  static bool containsLineBreak(const QString& text);
  static QString foldLines(const QString& text);
  static QString previewOf(const QString& text);  // the first 200 user-perceived characters

 private:
  QCoro::Task<bool> stillHoldsOurText(platform::Clipboard& clipboard, const QString& text);
  // True while `window` exists and has the focus.
  bool stillFocused(std::uint64_t window);
  // The X client the paste chord will reach (the focused window's), when known.
  std::optional<std::uint64_t> pasteTargetClient(const std::optional<QString>& targetAppID);
  // True when `client` fetched the text before `limit`; other clients' fetches do not count.
  QCoro::Task<bool> waitForTextFetch(platform::Clipboard& watched, std::optional<std::uint64_t> client,
                                     std::uint64_t before, std::chrono::milliseconds limit);
  void keepAbandoned(platform::PasteboardSnapshot snapshot);

  TextInjectorServices s_;
  // Shared with every round trip that holds it, so that one ending after the injector is
  // gone releases a lock that still exists.
  std::shared_ptr<async::AsyncMutex> lock_ = std::make_shared<async::AsyncMutex>();
  std::optional<platform::PasteboardSnapshot> abandonedSnapshot_;
  std::optional<TimePoint> abandonedAt_;
  std::vector<std::function<void()>> abandonedWatchers_;
  Timings timings_;
  // Checked after every wait of an injection: the injector (and the services it was given)
  // may be gone by then.
  async::Lifetime lifetime_;
};

}  // namespace tovrin::desktop
