// The loopback HTTP server of the clients' tests, built into the coordinator's tests too.
#include "clients/LoopbackHttpServerFixture.cpp"
