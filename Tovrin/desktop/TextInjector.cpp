#include "desktop/TextInjector.h"

#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include "core/TerminalApps.h"
#include "core/Uuid.h"

namespace tovrin::desktop {

namespace {
Q_LOGGING_CATEGORY(lcInject, "com.tovrin.app.inject")

using platform::KeyChord;
using platform::PasteboardSnapshot;
namespace Types = platform::PasteboardTypes;

const QRegularExpression& lineBreak() {
  static const QRegularExpression re(QStringLiteral("\r\n|\r|\n"));
  return re;
}
}  // namespace

const char* injectionOutcomeName(InjectionOutcome outcome) {
  switch (outcome) {
    case InjectionOutcome::pasted: return "pasted";
    case InjectionOutcome::leftOnClipboard: return "leftOnClipboard";
    case InjectionOutcome::blockedSecureInput: return "blockedSecureInput";
    case InjectionOutcome::cancelledByUser: return "cancelledByUser";
    case InjectionOutcome::clipboardUnavailable: return "clipboardUnavailable";
  }
  return "?";
}

// ---- the alert on screen

QCoro::Task<TerminalPasteChoice> MessageBoxTerminalPasteAlert::ask(QString preview) {
  return ask(std::move(preview), async::CancellationToken());
}

QCoro::Task<TerminalPasteChoice> MessageBoxTerminalPasteAlert::ask(QString preview, async::CancellationToken withdraw) {
  if (withdraw.isCancelled()) co_return TerminalPasteChoice::Cancel;
  QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tovrin"),
                                              QStringLiteral("要把多行文本粘贴到终端吗？"));
  box->setTextFormat(Qt::PlainText);  // the asterisks are shown as they stand
  box->setInformativeText(
      QStringLiteral("这段文字含有换行符。粘贴到终端后，每个换行都会**立即执行**成一条命令。") +
      QStringLiteral("\n\n") + preview);
  QPushButton* fold = box->addButton(QStringLiteral("折叠为单行"), QMessageBox::AcceptRole);
  QPushButton* keep = box->addButton(QStringLiteral("仍然粘贴"), QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  box->setDefaultButton(fold);
  box->setEscapeButton(cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);

  auto choice = std::make_shared<TerminalPasteChoice>(TerminalPasteChoice::Cancel);
  async::Trigger answered;
  QObject::connect(box, &QMessageBox::buttonClicked, box, [choice, fold, keep](QAbstractButton* b) {
    if (b == fold) *choice = TerminalPasteChoice::Fold;
    else if (b == keep) *choice = TerminalPasteChoice::PasteAnyway;
    else *choice = TerminalPasteChoice::Cancel;
  });
  QObject::connect(box, &QMessageBox::finished, box, [answered] { answered.fire(); });
  QObject::connect(box, &QObject::destroyed, [answered] { answered.fire(); });
  // Withdrawn (an Escape that the key listener kept from the box): the box closes as "取消".
  const int registration = withdraw.onCancel([box, choice] {
    *choice = TerminalPasteChoice::Cancel;
    if (box) box->reject();
  });
  box->open();
  box->raise();
  box->activateWindow();
  co_await answered;
  withdraw.unregister(registration);
  if (withdraw.isCancelled()) co_return TerminalPasteChoice::Cancel;
  co_return *choice;
}

// ---- tables

// The one terminal test of the program, so the paste chord, the style rule (no cleanup)
// and the single-line output guard never disagree about an app.
bool TextInjector::isTerminal(const QString& appID) { return TerminalApps::isTerminal(appID.toStdString()); }

bool TextInjector::isXTerm(const QString& appID) {
  return appID.compare(QLatin1String("XTerm"), Qt::CaseInsensitive) == 0 ||
         appID.compare(QLatin1String("UXTerm"), Qt::CaseInsensitive) == 0;
}

bool TextInjector::isSlowRestore(const QString& appID) {
  return slowRestoreAppIDs().contains(appID, Qt::CaseInsensitive);
}

const QStringList& TextInjector::slowRestoreAppIDs() {
  // Electron apps read the clipboard late. macOS identifiers kept for carried-over
  // settings; the rest are the apps' WM_CLASS classes on Linux.
  static const QStringList kIDs = {
      QStringLiteral("com.microsoft.VSCode"), QStringLiteral("com.microsoft.VSCodeInsiders"),
      QStringLiteral("com.todesktop.230313mzl4w4u92"), QStringLiteral("com.tinyspeck.slackmacgap"),
      QStringLiteral("com.hnc.Discord"), QStringLiteral("notion.id"), QStringLiteral("md.obsidian"),
      QStringLiteral("com.figma.Desktop"), QStringLiteral("com.spotify.client"),
      QStringLiteral("Code"), QStringLiteral("Code - Insiders"), QStringLiteral("Cursor"),
      QStringLiteral("Slack"), QStringLiteral("discord"), QStringLiteral("Notion"),
      QStringLiteral("obsidian"), QStringLiteral("figma-linux"), QStringLiteral("Spotify")};
  return kIDs;
}

KeyChord TextInjector::pasteChordFor(const std::optional<QString>& appID) {
  if (appID && isXTerm(*appID)) return KeyChord::ShiftInsert;
  if (appID && isTerminal(*appID)) return KeyChord::CtrlShiftV;
  return KeyChord::CtrlV;
}

std::optional<KeyChord> TextInjector::copyChordFor(const std::optional<QString>& appID) {
  if (appID && isXTerm(*appID)) return std::nullopt;  // Ctrl+Shift+C reaches the shell as ^C
  if (appID && isTerminal(*appID)) return KeyChord::CtrlShiftC;
  return KeyChord::CtrlC;
}

std::map<QString, QByteArray> TextInjector::injectionItem(const QString& text, const QString& sessionID) {
  const QByteArray utf8 = text.toUtf8();
  return {
      {QStringLiteral("UTF8_STRING"), utf8},
      {QStringLiteral("text/plain;charset=utf-8"), utf8},
      {QStringLiteral("text/plain"), utf8},
      {QString::fromLatin1(Types::kTransientMarker), QByteArray("")},
      {QString::fromLatin1(Types::kAutoGeneratedMarker), QByteArray("")},
      {QString::fromLatin1(Types::kInjectionMarker), sessionID.toUtf8()},
      {QString::fromLatin1(Types::kPasswordManagerHint), QByteArray(Types::kPasswordManagerSecret)},
  };
}

// ---- text helpers

QString TextInjector::trimTrailingLineBreaks(const QString& text) {
  qsizetype end = text.size();
  while (end > 0 && (text[end - 1] == QLatin1Char('\n') || text[end - 1] == QLatin1Char('\r'))) --end;
  return text.left(end);
}

bool TextInjector::containsLineBreak(const QString& text) {
  return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

QString TextInjector::foldLines(const QString& text) {
  return text.split(lineBreak(), Qt::SkipEmptyParts).join(QLatin1Char(' '));
}

QString TextInjector::previewOf(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  qsizetype end = 0;
  while (count < kPreviewLength) {
    const qsizetype next = finder.toNextBoundary();
    if (next < 0) break;
    end = next;
    ++count;
  }
  return count < kPreviewLength ? text : text.left(end);
}

// ---- injection

TextInjector::TextInjector(TextInjectorServices services) : s_(services) {}

QCoro::Task<TextInjector::TerminalConfirmation> TextInjector::confirmTerminalPaste(QString text) {
  TerminalConfirmation out;
  const QString trimmed = trimTrailingLineBreaks(text);
  if (!containsLineBreak(trimmed)) {
    out.text = trimmed;
    co_return out;
  }
  out.alertShown = true;
  out.preview = previewOf(trimmed);
  const QString preview = out.preview;
  TerminalPasteChoice choice = TerminalPasteChoice::Cancel;
  if (s_.alert) choice = co_await s_.alert->ask(preview);
  switch (choice) {
    case TerminalPasteChoice::Fold:
      out.text = foldLines(trimmed);
      out.confirmedByAlert = true;
      break;
    case TerminalPasteChoice::PasteAnyway:
      out.text = trimmed;
      out.confirmedByAlert = true;
      break;
    case TerminalPasteChoice::Cancel:
      break;
  }
  co_return out;
}

QCoro::Task<InjectionOutcome> TextInjector::replaceSelection(QString text, std::optional<QString> selected,
                                                             std::optional<QString> targetAppID,
                                                             std::optional<std::uint64_t> targetWindow) {
  Q_UNUSED(selected);
  if (s_.secureInput->isSecureInputActive()) co_return InjectionOutcome::blockedSecureInput;
  co_return co_await inject(std::move(text), std::move(targetAppID), targetWindow);
}

QCoro::Task<InjectionOutcome> TextInjector::inject(QString text, std::optional<QString> targetAppID) {
  co_return co_await inject(std::move(text), std::move(targetAppID), std::nullopt);
}

QCoro::Task<InjectionOutcome> TextInjector::inject(QString text, std::optional<QString> targetAppID,
                                                   std::optional<std::uint64_t> targetWindow) {
  // Every wait below may end after the injector is gone: nothing of it (nor of the
  // services it was given) is touched then, and the injection ends there.
  const async::Lifetime::Watch alive = lifetime_.watch();
  const InjectionOutcome gone = InjectionOutcome::cancelledByUser;
  async::Clock& clock = *s_.clock;
  // Published when this injection ends, so a queued one never mixes its times in.
  Timings timings;
  timings.handedOver = clock.now();
  struct Publish {
    const async::Lifetime::Watch& alive;
    Timings& from;
    Timings& to;
    ~Publish() {
      if (alive) to = from;
    }
  } publish{alive, timings, timings_};

  if (s_.secureInput->isSecureInputActive()) {
    qCInfo(lcInject, "安全输入已启用，放弃注入");
    co_return InjectionOutcome::blockedSecureInput;
  }

  const bool terminal = targetAppID && isTerminal(*targetAppID);
  const bool xterm = targetAppID && isXTerm(*targetAppID);
  if (terminal) {
    // Remember the target's window now: the alert takes the focus away from it.
    std::optional<std::uint64_t> terminalWindow = targetWindow;
    if (!terminalWindow) {
      std::optional<platform::WindowInfo> found = s_.windows->frontmost();
      if (!found || found->appID != *targetAppID) found = s_.windows->findApp(*targetAppID);
      if (found) terminalWindow = found->window;
    }
    TerminalConfirmation confirmation = co_await confirmTerminalPaste(text);
    if (!alive) co_return gone;
    if (!confirmation.text) {
      // The alert took the focus: the terminal gets it back even when nothing is pasted.
      if (confirmation.alertShown && terminalWindow) s_.windows->activate(*terminalWindow);
      co_return InjectionOutcome::cancelledByUser;
    }
    text = *confirmation.text;
    if (confirmation.confirmedByAlert && terminalWindow) {
      s_.windows->activate(*terminalWindow);
      co_await async::sleepFor(kRefocusSettle, clock);
      if (!alive) co_return gone;
      co_await s_.windows->waitForFocus(*terminalWindow, kFocusWaitLimit);
      if (!alive) co_return gone;
    }
  }
  if (text.isEmpty()) co_return InjectionOutcome::cancelledByUser;

  // One injection at a time: a second one must never capture our item as "the user's clipboard".
  // Held by this frame, so that the lock is released into a mutex that still exists.
  const std::shared_ptr<async::AsyncMutex> mutex = lock_;
  const bool hadToWait = mutex->isLocked();
  async::AsyncMutex::Lock held = co_await mutex->lock();
  if (!alive) co_return gone;
  if (hadToWait && s_.secureInput->isSecureInputActive()) {
    qCInfo(lcInject, "安全输入已启用，放弃注入");
    co_return InjectionOutcome::blockedSecureInput;
  }

  platform::Clipboard& clipboard = *s_.clipboard;
  platform::Clipboard* primary = xterm && s_.primary ? &s_.primary->buffer() : nullptr;
  const QString sessionID = QString::fromStdString(Uuid::random().toString());
  const std::optional<std::uint64_t> pasteClient = pasteTargetClient(targetAppID);

  PasteboardSnapshot snapshot = co_await clipboard.capture();
  if (!alive) co_return gone;
  std::optional<PasteboardSnapshot> primarySnapshot;
  if (primary) primarySnapshot = co_await primary->capture();
  if (!alive) co_return gone;
  const std::uint64_t countBeforeWrite = clipboard.changeCount();

  const auto item = injectionItem(text, sessionID);
  bool written = clipboard.write(item);
  if (written && primary && !primary->write(item)) {
    written = false;
    clipboard.restore(snapshot);  // we own the clipboard: give it straight back
  }
  if (!written) {
    // Pasting now would paste whatever the clipboard holds, perhaps a password.
    qCWarning(lcInject, "写入剪贴板失败，未粘贴");
    if (!primary && clipboard.changeCount() != countBeforeWrite && !clipboard.ownsContents())
      keepAbandoned(std::move(snapshot));
    co_return InjectionOutcome::clipboardUnavailable;
  }

  platform::Clipboard& watched = primary ? *primary : clipboard;
  const std::uint64_t fetchesBefore = pasteClient ? watched.textFetchCountBy(*pasteClient) : 0;
  const KeyChord chord = pasteChordFor(targetAppID);
  if (targetWindow && !stillFocused(*targetWindow)) {
    // The window the chord was chosen for lost the focus (closed, or the user moved on):
    // the text waits on the clipboard rather than going to whatever is in front now.
    qCInfo(lcInject, "目标窗口已不在前台，未粘贴，文本留在剪贴板");
    keepAbandoned(std::move(snapshot));
    if (primary && primarySnapshot) {
      // Never inside a && chain: g++ 12 evaluates an awaited operand out of turn there.
      const bool primaryOurs = co_await stillHoldsOurText(*primary, text);
      if (primaryOurs && alive) primary->restore(*primarySnapshot);
    }
    co_return InjectionOutcome::leftOnClipboard;
  }
  timings.chordStarted = clock.now();
  // The target acts on the press; the release follows after a pause the synthesizer
  // spends in the event loop. The fetch is watched meanwhile, and the chord is awaited
  // (all of it up) before the clipboard goes back or the lock is let go.
  // Notes the moment the chord is all up, not the moment we look.
  auto chordUp = std::make_shared<std::optional<TimePoint>>();
  QCoro::Task<bool> posting = [](QCoro::Task<bool> post, async::Lifetime::Watch alive, async::Clock& clock,
                                 std::shared_ptr<std::optional<TimePoint>> up) -> QCoro::Task<bool> {
    const bool ok = co_await post;
    if (alive) *up = clock.now();
    co_return ok;
  }(s_.keys->post(chord), alive, clock, chordUp);
  // Ended at once: nothing could be posted, or the chord had no pause to spend.
  bool posted = true;
  if (posting.isReady()) posted = co_await posting;
  if (!alive) co_return gone;
  if (posted) {
    const bool slow = targetAppID && isSlowRestore(*targetAppID);
    const std::chrono::milliseconds limit = slow ? kSlowRestoreWait : kRestoreWait;
    bool fetched = co_await waitForTextFetch(watched, pasteClient, fetchesBefore, limit);
    if (!alive) co_return InjectionOutcome::pasted;
    if (fetched) timings.textFetched = clock.now();
    if (!posting.isReady()) posted = co_await posting;
    if (!alive) co_return InjectionOutcome::pasted;
    // A target that takes its time still gets the whole wait counted from the release.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        (*chordUp).value_or(clock.now()) + limit - clock.now());
    if (posted && !fetched && left.count() > 0) {
      fetched = co_await waitForTextFetch(watched, pasteClient, fetchesBefore, left);
      if (!alive) co_return InjectionOutcome::pasted;
      if (fetched) timings.textFetched = clock.now();
    }
  }
  if (!posted) {
    qCCritical(lcInject, "合成 Cmd+V 失败，文本留在剪贴板");
    // The user pastes by hand; their old clipboard stays available from the menu.
    keepAbandoned(std::move(snapshot));
    co_return InjectionOutcome::leftOnClipboard;
  }
  timings.chordPosted = *chordUp;

  const bool stillOurs = co_await stillHoldsOurText(clipboard, text);
  if (!alive) co_return InjectionOutcome::pasted;
  if (stillOurs) {
    clipboard.restore(snapshot);
    timings.restored = clock.now();
  } else {
    qCInfo(lcInject, "剪贴板已被他人接管，放弃恢复快照（保留 60s 供手动取回）");
    keepAbandoned(std::move(snapshot));
  }
  if (primary && primarySnapshot) {
    const bool primaryOurs = co_await stillHoldsOurText(*primary, text);
    if (primaryOurs && alive) primary->restore(*primarySnapshot);
  }
  co_return InjectionOutcome::pasted;
}

QCoro::Task<InjectionOutcome> TextInjector::leaveOnClipboard(QString text) {
  if (text.isEmpty()) co_return InjectionOutcome::cancelledByUser;
  const async::Lifetime::Watch alive = lifetime_.watch();
  const std::shared_ptr<async::AsyncMutex> mutex = lock_;
  async::AsyncMutex::Lock held = co_await mutex->lock();
  if (!alive) co_return InjectionOutcome::cancelledByUser;
  platform::Clipboard& clipboard = *s_.clipboard;
  PasteboardSnapshot snapshot = co_await clipboard.capture();
  if (!alive) co_return InjectionOutcome::cancelledByUser;
  // Still our earlier text: the user's clipboard is the one kept from before it.
  if (clipboard.ownsContents() && abandonedSnapshot_) snapshot = *abandonedSnapshot_;
  const std::uint64_t countBeforeWrite = clipboard.changeCount();
  if (!clipboard.write(injectionItem(text, QString::fromStdString(Uuid::random().toString())))) {
    qCWarning(lcInject, "写入剪贴板失败");
    if (clipboard.changeCount() != countBeforeWrite && !clipboard.ownsContents()) keepAbandoned(std::move(snapshot));
    co_return InjectionOutcome::clipboardUnavailable;
  }
  keepAbandoned(std::move(snapshot));
  co_return InjectionOutcome::leftOnClipboard;
}

bool TextInjector::stillFocused(std::uint64_t window) {
  if (!s_.windows) return true;
  const std::optional<platform::WindowInfo> front = s_.windows->frontmost();
  return front && front->window == window && s_.windows->isViewable(window);
}

std::optional<std::uint64_t> TextInjector::pasteTargetClient(const std::optional<QString>& targetAppID) {
  if (!s_.windows) return std::nullopt;
  // The chord goes to the window with the focus, so that is the client that will fetch.
  std::optional<platform::WindowInfo> window = s_.windows->frontmost();
  if (!window && targetAppID) window = s_.windows->findApp(*targetAppID);
  if (!window || window->client == 0) return std::nullopt;
  return window->client;
}

QCoro::Task<bool> TextInjector::waitForTextFetch(platform::Clipboard& watched, std::optional<std::uint64_t> client,
                                                 std::uint64_t before, std::chrono::milliseconds limit) {
  const async::Lifetime::Watch alive = lifetime_.watch();
  async::Clock& clock = *s_.clock;
  // Only the target's own fetch ends the wait early. A clipboard manager fetches every new
  // item within a millisecond, long before the target's request arrives: giving the user's
  // clipboard back then would paste that into the target instead of the dictation. With
  // no known target the whole wait runs.
  auto fetched = [&] { return client && watched.textFetchCountBy(*client) != before; };
  const auto started = clock.now();
  const auto deadline = started + limit;
  while (!fetched() && clock.now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    const auto poll = clock.now() - started < kFetchEarlySpan ? kFetchPollEarly : kFetchPoll;
    co_await async::sleepFor(std::min(poll, left), clock);
    if (!alive) co_return false;
  }
  co_return fetched();
}

QCoro::Task<bool> TextInjector::stillHoldsOurText(platform::Clipboard& clipboard, const QString& text) {
  if (clipboard.ownsContents()) co_return true;
  // A clipboard manager may have taken the item over and offer the same text again.
  const std::optional<QString> now = co_await clipboard.readText();
  co_return now && *now == text;
}

void TextInjector::keepAbandoned(PasteboardSnapshot snapshot) {
  abandonedSnapshot_ = std::move(snapshot);
  abandonedAt_ = s_.clock->now();
  for (const auto& watcher : abandonedWatchers_) watcher();
}

bool TextInjector::hasAbandonedSnapshot() const {
  return abandonedSnapshot_ && abandonedAt_ && s_.clock->now() - *abandonedAt_ < kAbandonedKeep;
}

bool TextInjector::restoreAbandonedSnapshot() {
  if (!hasAbandonedSnapshot()) {
    abandonedSnapshot_.reset();
    abandonedAt_.reset();
    return false;
  }
  if (!s_.clipboard->restore(*abandonedSnapshot_)) {
    // Forgetting it now would lose the user's clipboard for good: keep it for another try.
    qCWarning(lcInject, "恢复剪贴板失败，快照保留以便重试");
    return false;
  }
  abandonedSnapshot_.reset();
  abandonedAt_.reset();
  for (const auto& watcher : abandonedWatchers_) watcher();
  return true;
}

}  // namespace tovrin::desktop
