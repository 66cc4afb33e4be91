// The X tool helpers and foreign clients of the platform session tests, shared with these
// (Xlib's macros last: they clash with Qt's headers).
#include "platform/ToolRunnerFixture.cpp"
#include "platform/ForeignClientFixture.cpp"
