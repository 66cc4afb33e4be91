// The loopback realtime service, the XTest keyboard and the foreign windows of the
// clients' and desktop suites, built into this suite as well (one definition each).
#include "clients/LoopbackRealtimeServerFixture.cpp"
#include "desktop/ForeignWindowFixture.cpp"
#include "desktop/XTestKeysFixture.cpp"
