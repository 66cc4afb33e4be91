#pragma once
// Fakes and a manual clock wired together for the injector and selection reader tests.
#include <QCoreApplication>

#include <deque>
#include <memory>

#include "async/Async.h"
#include "desktop/SelectionReader.h"
#include "desktop/TextInjector.h"
#include "platform/FakeClipboard.h"
#include "platform/FakeKeySynthesizer.h"
#include "platform/FakePrimarySelection.h"
#include "platform/FakeSecureInputProbe.h"
#include "platform/FakeWindowSystem.h"

namespace tovrin::test {

class FakeTerminalAlert final : public desktop::TerminalPasteAlert {
 public:
  std::deque<desktop::TerminalPasteChoice> answers;  // Cancel when empty
  QStringList previews;
  QStringList* journal = nullptr;
  QCoro::Task<desktop::TerminalPasteChoice> ask(QString preview) override {
    previews.append(preview);
    if (journal) journal->append(QStringLiteral("alert"));
    if (answers.empty()) co_return desktop::TerminalPasteChoice::Cancel;
    auto a = answers.front();
    answers.pop_front();
    co_return a;
  }
};

// A window of a test app: client base 0x0100000 * n.
inline platform::WindowInfo windowOf(const QString& appID, std::uint64_t n) {
  return platform::WindowInfo{n * 0x200000 + 0x1a, n * 0x200000, appID, appID};
}

struct InjectionRig {
  async::ManualClock clock;
  QStringList journal;
  platform::FakeClipboard clipboard;
  platform::FakePrimarySelection primary;
  platform::FakeWindowSystem windows;
  platform::FakeKeySynthesizer keys;
  platform::FakeSecureInputProbe secure;
  FakeTerminalAlert alert;
  std::unique_ptr<desktop::TextInjector> injector;
  std::unique_ptr<desktop::SelectionReader> reader;

  InjectionRig() {
    clipboard.journal = &journal;
    primary.fake().journal = &journal;
    windows.journal = &journal;
    keys.journal = &journal;
    keys.clock = &clock;
    alert.journal = &journal;
    desktop::TextInjectorServices s;
    s.clipboard = &clipboard;
    s.primary = &primary;
    s.windows = &windows;
    s.keys = &keys;
    s.secureInput = &secure;
    s.alert = &alert;
    s.clock = &clock;
    injector = std::make_unique<desktop::TextInjector>(s);
    desktop::SelectionReaderServices r;
    r.clipboard = &clipboard;
    r.primary = &primary;
    r.windows = &windows;
    r.keys = &keys;
    r.secureInput = &secure;
    r.clock = &clock;
    r.clipboardLock = injector->sharedClipboardLock();
    reader = std::make_unique<desktop::SelectionReader>(r);
  }

  // Starts a task now; its result lands in the returned slot when it ends.
  template <typename T>
  std::shared_ptr<std::optional<T>> start(QCoro::Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o) -> QCoro::Task<void> {
      o->emplace(co_await t);
    }(std::move(task), out);
    return out;
  }

  // Lets queued work run and moves the clock on in small steps until `done` or `limit`.
  template <typename Done>
  bool driveUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    for (auto spent = std::chrono::milliseconds(0); spent <= limit; spent += std::chrono::milliseconds(1)) {
      QCoreApplication::processEvents();
      if (done()) return true;
      clock.advance(std::chrono::milliseconds(1));
    }
    return done();
  }

  template <typename T>
  T finish(QCoro::Task<T> task) {
    auto out = start(std::move(task));
    if (!driveUntil([&] { return out->has_value(); })) throw std::runtime_error("task never finished");
    return **out;
  }
};

}  // namespace tovrin::test
