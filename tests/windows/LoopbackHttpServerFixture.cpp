// The clients' scripted HTTP server, built into this folder's tests too (the sheet's
// model list and connection test run against it).
#include "clients/LoopbackHttpServerFixture.cpp"
