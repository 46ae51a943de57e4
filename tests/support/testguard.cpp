// Linked into every test program (nubo_add_test): before main() and before any test code runs,
// the program stops unless it runs in a private test home. The tests wipe settings, history and
// the documents folder of the home they run in; started by hand without one they would delete a
// developer's real data.
#include "tests/support/testhome.h"

#include <QFileInfo>
#include <cstdio>
#include <cstdlib>

namespace {

[[gnu::constructor]] void refuseOutsideATestHome()
{
    const QString problem = testsupport::testHomeProblem();
    if (problem.isEmpty())
        return;
    QString program = QStringLiteral("this test");
    if (QFile self(QStringLiteral("/proc/self/exe")); self.exists())
        program = QFileInfo(self.symLinkTarget()).fileName();
    std::fprintf(stderr,
        "%s: refusing to run outside a test home: %s.\n"
        "The tests delete settings and history in the home they run in. Start it with\n"
        "    scripts/run-test.sh %s [test functions and options]\n"
        "(a fresh temporary home each time) or through CTest (ctest -R %s).\n",
        qPrintable(program), qPrintable(problem), qPrintable(program), qPrintable(program));
    std::_Exit(2);
}

} // namespace
