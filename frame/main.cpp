// Entry: nubo-desk's own arguments first (a command goes to the running client and ends here),
// then one instance per user session, then the GUI on queue "qt".
//
// Qt requires the GUI on the process main thread on Linux, so queue "qt" is served by the main
// thread itself, while the process main queue (timers of the notification channel) has a
// thread of its own. The order of the steps is the same as everywhere else.
#include "app/dispatch.h"
#include "cli/commandclient.h"
#include "cli/commandline.h"
#include "cli/protocol.h"
#include "config/cliputils.h"
#include "frame/application.h"
#include "platform/filemodes.h"
#include "platform/singleinstance.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const cli::Invocation call = cli::parseArguments(arguments);
    switch (call.kind) {
    case cli::Invocation::Kind::Help: std::fputs(qPrintable(call.message), stdout); return cli::kExitDone;
    case cli::Invocation::Kind::Version:
        std::printf("nubo-desk %s\n", qPrintable(clipUtils::appVersion()));
        return cli::kExitDone;
    case cli::Invocation::Kind::UsageError:
        std::fprintf(stderr, "nubo-desk: %s\nTry 'nubo-desk --help'.\n", qPrintable(call.message));
        return cli::kExitUsage;
    case cli::Invocation::Kind::Command: {
        QCoreApplication application(argc, argv);
        return cli::runCommand(call);
    }
    case cli::Invocation::Kind::Start: break;
    }

    platform::restrictNewFileModes(); // before any file or thread exists
    QString problem;
    const QString runtimeDir = platform::runtimeDir(&problem);
    if (runtimeDir.isEmpty()) {
        std::fprintf(stderr, "nubo-desk: %s\n", qPrintable(problem));
        return 1;
    }
    if (!platform::acquireSingleInstance(runtimeDir, QString::fromLatin1(app::kInstanceLockName))) {
        QCoreApplication application(argc, argv);
        return cli::announceSecondStart();
    }

    const dispatch::queue qt = dispatch::queue::external("qt");
    dispatch::queue::main().async([&] { qt.async([&] { app::runApplication(argc, argv, runtimeDir); }); });
    qt.serveOnCurrentThread();
}
