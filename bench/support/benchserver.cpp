/*
 * Starts the fixture's server and returns true, or prints the fixture's reason on standard error,
 * prefixed with "server:", and returns false.
 */
#include "bench/support/benchserver.h"

#include <cstdio>

namespace benchsupport {

bool startServer(servertest::ServerFixture& fixture)
{
    QString error;
    if (fixture.start(&error))
        return true;
    std::fprintf(stderr, "server: %s\n", qPrintable(error));
    return false;
}

} // namespace benchsupport
