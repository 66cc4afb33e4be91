#pragma once
// Another X client of the test display, for what only a second client can do: hold
// the keyboard grab, or own PRIMARY from a client other than the test's windows.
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

}  // namespace tovrin::test
