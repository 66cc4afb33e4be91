#pragma once
// The program: one process per user, in the system tray.
namespace tovrin::shell {

// Runs Tovrin and returns the process's exit code. A launch while another Tovrin runs
// asks that one to show itself and returns 0.
int run(int argc, char** argv);

}  // namespace tovrin::shell
