// The server fixture lives in tests/support (target nubo_testservices); this header keeps the
// older include path working until every user includes "tests/support/serverfixture.h".
#pragma once

#include "tests/support/serverfixture.h"
