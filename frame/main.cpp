// Entry: one instance per user session, then the GUI on queue "qt".
//
// Qt requires the GUI on the process main thread on Linux, so queue "qt" is served by the main
// thread itself, while the process main queue (timers of the notification channel) has a
// thread of its own. The order of the steps is the same as everywhere else.
#include "app/dispatch.h"
#include "frame/application.h"
#include "platform/filemodes.h"
#include "platform/singleinstance.h"

#include <QString>

int main(int argc, char** argv)
{
    platform::restrictNewFileModes(); // before any file or thread exists
    if (!platform::acquireSingleInstance(QString::fromLatin1(app::kInstanceLockName)))
        return 1; // silently: no window, no message, no log line

    const dispatch::queue qt = dispatch::queue::external("qt");
    dispatch::queue::main().async([&] { qt.async([&] { app::runApplication(argc, argv); }); });
    qt.serveOnCurrentThread();
}
