// Administration subcommands of nubo-server: `user add|list|remove|reset-password` and `check`.
// Rule: passwords are read from standard input (without echo on a terminal), never from the
// command line, and never printed.
#pragma once

#include <QStringList>

namespace server {

struct ServerConfig;

// Runs the subcommand in `args` (after the global options); returns the process exit code.
int runAdmin(const ServerConfig& config, const QStringList& args);

} // namespace server
