// The X tool helpers of the platform session tests, shared with these.
#include "platform/ToolRunnerFixture.cpp"
