// The loopback HTTP service of the clients' tests, built into the coordinator's tests too.
#include "clients/LoopbackHttpServerFixture.cpp"
