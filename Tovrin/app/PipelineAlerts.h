#pragma once
// The two questions a dictation may ask the user before its text goes out: whether a
// snippet that asks first may be inserted, and (through the injector) whether multi-line
// text may go to a terminal. Neither is modal: each is opened and awaited, so the hotkeys
// and timers keep running and an Escape meanwhile is seen. Whoever awaits an answer
// checks afterwards that the dictation it belongs to is still the current one.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/AppServices.h"
#include "async/Async.h"
#include "core/DictionaryRecords.h"
#include "desktop/TextInjector.h"

namespace tovrin::app {

// A snippet question that can be withdrawn: cancelling `cancel` closes it and answers
// false (the dictation it belonged to was given up meanwhile).
class CancellableSnippetConfirmation : public SnippetConfirmation {
 public:
  static constexpr int kPreviewLength = 200;

  virtual QCoro::Task<bool> confirm(Snippet snippet, async::CancellationToken cancel) = 0;
  QCoro::Task<bool> confirm(Snippet snippet) override { return confirm(std::move(snippet), {}); }

  // "插入映射「trigger」？"
  static QString message(const Snippet& snippet);
  // "将插入：" + line feed + the body's first 200 user-perceived characters.
  static QString informativeText(const Snippet& snippet);
};

// The question on screen: a parentless message box that stays on top, opened and awaited.
class MessageBoxSnippetConfirmation final : public CancellableSnippetConfirmation {
 public:
  using CancellableSnippetConfirmation::confirm;
  QCoro::Task<bool> confirm(Snippet snippet, async::CancellationToken cancel) override;
};

// The terminal question the injector asks, bound to the dictation that asked for the
// paste: when that dictation has been given up (its generation moved on) before or while
// the question is open, the answer is Cancel whatever the user chose.
//
// The injector asks from inside `inject` before its first suspension, so the caller arms
// the alert for exactly the call it is about to make:
//     auto task = alert.armed(stillWanted, [&] { return injector.inject(text, target); });
class DictationTerminalPasteAlert final : public desktop::TerminalPasteAlert {
 public:
  explicit DictationTerminalPasteAlert(desktop::TerminalPasteAlert& inner) : inner_(inner) {}

  QCoro::Task<desktop::TerminalPasteChoice> ask(QString preview) override;
  using desktop::TerminalPasteAlert::ask;

  // True while the question is on screen.
  bool isAsking() const { return open_.has_value(); }
  // Answers the open question "取消" (an Escape while it is open). False when none is open.
  bool cancelQuestion();

  // Calls `start` (which starts the injector call) with this alert bound to `stillWanted`.
  template <typename Start>
  auto armed(std::function<bool()> stillWanted, Start&& start) {
    armed_ = std::move(stillWanted);
    struct Disarm {
      std::function<bool()>& slot;
      ~Disarm() { slot = nullptr; }
    } disarm{armed_};
    return start();
  }

 private:
  desktop::TerminalPasteAlert& inner_;
  std::function<bool()> armed_;
  std::optional<async::CancellationSource> open_;
  async::Lifetime lifetime_;  // the question may be answered after the alert is gone
};

}  // namespace tovrin::app
