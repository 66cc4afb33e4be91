#pragma once
// Other X clients of the test display, for what only a second client can do: hold the
// keyboard grab, own PRIMARY from a client other than the test's windows, or watch the
// clipboard the way a clipboard manager does.
#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <memory>

namespace tovrin::test {

class ForeignClient {
 public:
  ForeignClient();
  ~ForeignClient();
  bool ok() const;
  bool grabKeyboard();  // true when the grab is active
  void ungrabKeyboard();

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

// The quickest possible clipboard manager: a client on a thread of its own that fetches
// the clipboard's text the moment XFixes reports a new owner, before any app could ask.
// With `keepFetchingFor`, it fetches again every millisecond for that long after each
// owner change, as managers that read one format after another do: then one of its
// fetches always lands between a paste chord and the target's own request.
class EagerClipboardFetcher {
 public:
  explicit EagerClipboardFetcher(std::chrono::milliseconds keepFetchingFor = std::chrono::milliseconds(0));
  ~EagerClipboardFetcher();  // stops the thread and closes the connection
  bool ok() const;
  // A window of this client (its requests come from it), to tell its client apart.
  std::uint64_t window() const;
  int fetches() const;      // completed text fetches so far
  QByteArray lastText() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace tovrin::test
