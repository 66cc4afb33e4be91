// XTest key presses of the desktop tests, built into the coordinator's tests too (a file
// of its own: the X11 headers' macros must meet no Qt header after them).
#include "desktop/XTestKeysFixture.cpp"
