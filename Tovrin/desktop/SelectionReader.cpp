#include "desktop/SelectionReader.h"

#include "desktop/TextInjector.h"

namespace tovrin::desktop {

using Kind = SelectionReader::AccessibilitySelection::Kind;

SelectionReader::SelectionReader(SelectionReaderServices services) : s_(services) {}

QCoro::Task<SelectionReader::AccessibilitySelection> SelectionReader::readOwnedPrimary(
    const std::optional<platform::WindowInfo>& front) {
  AccessibilitySelection out;
  if (!front || !s_.primary) co_return out;
  const platform::PrimaryContents contents = co_await s_.primary->read(kPrimaryReadLimit);
  // PRIMARY is the latest selection of any client: text another window selected long
  // ago must never be rewritten into this one.
  if (contents.state != platform::PrimaryContents::State::Text || contents.ownerClient != front->client)
    co_return out;
  out.kind = contents.text.isEmpty() ? Kind::empty : Kind::text;
  out.text = contents.text;
  co_return out;
}

QCoro::Task<SelectionReader::AccessibilitySelection> SelectionReader::selectedTextViaAccessibility() {
  const std::optional<platform::WindowInfo> front = s_.windows->frontmost();
  co_return co_await readOwnedPrimary(front);
}

QCoro::Task<std::optional<QString>> SelectionReader::selectedTextByCopying() {
  const async::Lifetime::Watch alive = lifetime_.watch();
  // Held by this frame, so the lock outlives the reader should the reader go first.
  const std::shared_ptr<async::AsyncMutex> mutex = s_.clipboardLock ? s_.clipboardLock : ownLock_;
  async::AsyncMutex::Lock held = co_await mutex->lock();
  if (!alive || s_.secureInput->isSecureInputActive()) co_return std::nullopt;

  const std::optional<platform::WindowInfo> front = s_.windows->frontmost();
  const std::optional<QString> appID = front ? std::optional<QString>(front->appID) : std::nullopt;
  const std::optional<platform::KeyChord> chord = TextInjector::copyChordFor(appID);
  if (!chord) {
    // xterm copies nothing to the clipboard: its selection lives in PRIMARY.
    const AccessibilitySelection primary = co_await readOwnedPrimary(front);
    if (alive && primary.kind == Kind::text) co_return primary.text;
    co_return std::nullopt;
  }

  async::Clock& clock = *s_.clock;
  platform::Clipboard& clipboard = *s_.clipboard;
  const std::uint64_t before = clipboard.changeCount();
  platform::PasteboardSnapshot snapshot = co_await clipboard.capture();
  if (!alive) co_return std::nullopt;
  // The copy is watched while the chord is down; a failed chord simply copies nothing.
  QCoro::Task<bool> posting = s_.keys->post(*chord);

  const auto deadline = clock.now() + kCopyDeadline;
  while (clock.now() < deadline && clipboard.changeCount() == before) {
    co_await async::sleepFor(kCopyPoll, clock);
    if (!alive) co_return std::nullopt;
  }

  // All of the chord up before the lock goes to the next round trip.
  co_await posting;
  if (!alive) co_return std::nullopt;
  const bool changed = clipboard.changeCount() != before;
  std::optional<QString> text;
  if (changed) text = co_await clipboard.readText();
  if (!alive) co_return std::nullopt;
  co_await async::sleepFor(kCopySettle, clock);
  if (!alive) co_return std::nullopt;
  // An untouched clipboard stays as it is: restoring it would drop a concealed password
  // and take the selection away from its owner for nothing.
  if (changed) clipboard.restore(snapshot);
  if (text && !text->isEmpty()) co_return text;
  co_return std::nullopt;
}

}  // namespace tovrin::desktop
