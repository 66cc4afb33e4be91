// Tovrin: push-to-talk dictation from the system tray.
#include "shell/Shell.h"

int main(int argc, char** argv) { return tovrin::shell::run(argc, argv); }
