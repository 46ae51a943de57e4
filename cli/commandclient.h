// The command-line side of the local command socket: sends one request to the running client of
// this user and turns its answer into standard output and an exit code.
//
// Rules: secrets come from standard input only and go nowhere but into the request; nothing here
// opens the client's database, settings or data folder (the command works as any user, without a
// display).
#pragma once

#include "cli/commandline.h"

namespace cli {

// Runs the command; the process's exit code. Needs a QCoreApplication.
int runCommand(const Invocation& call);

// A second start while the client runs: says so on standard error and asks the running client to
// show its settings window. The exit code of the second start (1).
int announceSecondStart();

} // namespace cli
