// One main for every Qt test binary: a QApplication (offscreen for pure tests,
// the headless X session for session tests) around the GoogleTest runner.
#include <QApplication>
#include <QLoggingCategory>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "support/ChildRole.h"
#include "support/ProcessReaper.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  const char* role = tovrin::test::detail::requestedChildRole();
  if (role) tovrin::test::detail::prepareChildRole();
  if (!listing) tovrin::test::runUnderReaper();
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();  // discovery needs no display
#ifdef TOVRIN_SESSION_TEST
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "session tests need the headless session (scripts/headless-session)\n");
    return 1;
  }
#else
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  if (role) return tovrin::test::detail::runChildRole(role);
  return RUN_ALL_TESTS();
}
