// The X command-line tools of the platform tests, built into the coordinator's tests too.
#include "platform/ToolRunnerFixture.cpp"
