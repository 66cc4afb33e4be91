// The loopback realtime service and the XTest keyboard of the clients' and desktop
// suites, built into this suite as well (one definition each).
#include "clients/LoopbackRealtimeServerFixture.cpp"
#include "desktop/XTestKeysFixture.cpp"
