// Test fixtures shared by the test programs: a clean private home for each test run.
#pragma once

#include <QString>

namespace testsupport {

// The test's private HOME (set by CTest); creates it, and the runtime directory, when missing.
QString home();

// Removes everything under the test's HOME: settings, data directory, autostart entries.
void wipeHome();

// The path of a program built in this tree (for tests that start the real executable).
QString builtProgram(const QString& name);

} // namespace testsupport
