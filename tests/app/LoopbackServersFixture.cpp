// The loopback HTTP and realtime services of the clients' tests, built into the
// coordinator's tests too.
#include "clients/LoopbackHttpServerFixture.cpp"
#include "clients/LoopbackRealtimeServerFixture.cpp"
