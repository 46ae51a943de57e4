// A private nubo-server for the benchmarks of the service client: the test fixture's server
// (SQLite, loopback, free ports), started or the reason printed.
#pragma once

#include "tests/support/serverfixture.h"

namespace benchsupport {

// Starts `fixture`; false (the reason on standard error) when it did not start.
bool startServer(servertest::ServerFixture& fixture);

} // namespace benchsupport
