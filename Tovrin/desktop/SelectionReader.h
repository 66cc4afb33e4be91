#pragma once
// The text selected in the frontmost app, for command mode. First from the primary
// selection (instant, leaves no trace), accepted only when it belongs to the window the
// user is in; otherwise by a synthetic copy chord whose result is read from the
// clipboard, after which the user's clipboard is put back.
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "async/Async.h"
#include "platform/Clipboard.h"
#include "platform/KeySynthesizer.h"
#include "platform/PrimarySelection.h"
#include "platform/SecureInputProbe.h"
#include "platform/WindowSystem.h"

namespace tovrin::desktop {

struct SelectionReaderServices {
  platform::Clipboard* clipboard = nullptr;
  platform::PrimarySelection* primary = nullptr;
  platform::WindowSystem* windows = nullptr;
  platform::KeySynthesizer* keys = nullptr;
  platform::SecureInputProbe* secureInput = nullptr;
  async::Clock* clock = &async::Clock::system();
  // Shared with the text injector, so a copy never runs inside a paste's restore wait.
  std::shared_ptr<async::AsyncMutex> clipboardLock;
};

class SelectionReader {
 public:
  struct AccessibilitySelection {
    enum class Kind { text, empty, unavailable };
    Kind kind = Kind::unavailable;
    QString text;  // for `text`: the selection, not trimmed
    bool operator==(const AccessibilitySelection&) const = default;
  };

  static constexpr std::chrono::milliseconds kPrimaryReadLimit{150};
  static constexpr std::chrono::milliseconds kCopyDeadline{300};
  static constexpr std::chrono::milliseconds kCopyPoll{15};
  static constexpr std::chrono::milliseconds kCopySettle{30};

  explicit SelectionReader(SelectionReaderServices services);

  // The frontmost window's selection from PRIMARY: `text` or `empty` when the window's
  // own client owns PRIMARY; `unavailable` when nobody, another client, or a silent owner does.
  QCoro::Task<AccessibilitySelection> selectedTextViaAccessibility();

  // Posts the app's copy chord and reads what it put on the clipboard. None when nothing
  // non-empty was copied. The clipboard is put back when the copy changed it.
  QCoro::Task<std::optional<QString>> selectedTextByCopying();

 private:
  QCoro::Task<AccessibilitySelection> readOwnedPrimary(const std::optional<platform::WindowInfo>& front);
  SelectionReaderServices s_;
  std::shared_ptr<async::AsyncMutex> ownLock_ = std::make_shared<async::AsyncMutex>();
  // Checked after every wait: the reader (and its services) may be gone by then.
  async::Lifetime lifetime_;
};

}  // namespace tovrin::desktop
