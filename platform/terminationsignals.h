// Requests to end the process from outside — on Linux the SIGTERM of a session log-out or `kill`
// and the SIGINT of Ctrl+C in a terminal — delivered to the GUI thread as an ordinary call.
//
// Rule: the handler runs on the GUI thread from the event loop, never inside the signal handler,
// so it may do anything the quit action does.
#pragma once

#include <functional>

namespace platform {

// Installs the routing once (later calls replace the handler). Needs the application object.
void onTerminationRequest(std::function<void()> handler);

} // namespace platform
