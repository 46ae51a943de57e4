// The start-up order of the client and its end.
//
// runApplication is the one block of queue "qt": it builds the application object, installs the
// log handler, creates the long-lived components in a fixed order (each the first call of its
// Singleton<T>::shared()) and runs the event loop. Nothing else is ever submitted to "qt".
#pragma once

#include <QString>

namespace app {

// The lock name of the single instance.
inline constexpr const char kInstanceLockName[] = "com.clipboard.ndesk";

// Step 1 of start-up: the temporary directory exists and holds no plain files.
void prepareTemporaryDirectory();

// `runtimeDir` is the checked per-user runtime directory (the command socket goes there).
int runApplication(int& argc, char** argv, const QString& runtimeDir);

// Ends the process: disconnects the notification channel, stops the capture thread, asks the
// application to quit and exits with code 0.
[[noreturn]] void quitApplication();

} // namespace app
