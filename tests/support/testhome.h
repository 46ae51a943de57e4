// The private home every test program runs in. CTest (tests/CMakeLists.txt's nubo_add_test) and
// scripts/run-test.sh set HOME, the XDG folders and NUBO_TEST_HOME to a folder of the test's
// own; testguard.cpp stops the program before main() when they are missing or point elsewhere.
// Rule: nothing here may ever fall back to the real $HOME: the tests delete settings, history
// and the documents folder of the home they run in.
#pragma once

#include <QString>

namespace testsupport {

// The marker file that says a folder is a test home (and so may be wiped).
inline constexpr const char* kTestHomeMarker = ".nubo-test-home";

// Why the environment is not a safe test home; empty when it is. Creates the home, its marker
// and the runtime directory when the check passes.
QString testHomeProblem();

// The test's private HOME; creates it, and the runtime directory, when missing. Stops the
// program (qFatal) when the environment is not a test home.
QString home();

// Removes everything under the test's HOME: settings, data directory, autostart entries.
void wipeHome();

// The path of a program built in this tree (for tests that start the real executable).
QString builtProgram(const QString& name);

} // namespace testsupport
