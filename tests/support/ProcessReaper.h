#pragma once
// Every process a test binary's tests start ends with the binary, however it ends: a
// failed assertion, a crash, a kill. The binary's first process stays behind as the
// reaper (PR_SET_CHILD_SUBREAPER) of a second one that runs the tests: whatever the
// tests started and left (a private D-Bus daemon and its keyring after a crash, a
// daemon that forked away) is handed to the reaper instead of init, and ended when the
// tests' process has ended. The reaper then exits as the tests' process did.
namespace tovrin::test {

// Returns in the process that runs the tests. Does nothing when TOVRIN_TEST_NO_REAPER is
// set (e.g. under a debugger that should not follow the fork).
void runUnderReaper();

}  // namespace tovrin::test
