// The self-pipe pattern: the signal handler only writes one byte to a socket pair; nothing else is
// safe inside a signal handler. A thread of its own reads it, so that a termination request works
// even while the GUI thread is busy: it asks the GUI thread to run the handler and, if the process
// has not ended within kQuitGraceMs (or a second signal comes), ends it itself. Committed history
// is safe either way (the database is WAL).
#include "platform/terminationsignals.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kQuitGraceMs = 3000;

int g_signalPipe[2] = {-1, -1};

std::function<void()>& handler()
{
    static std::function<void()> s_handler;
    return s_handler;
}

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

} // namespace

void onTerminationRequest(std::function<void()> callback)
{
    handler() = std::move(callback);
    if (g_signalPipe[0] >= 0 || !QCoreApplication::instance())
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    std::thread([] {
        char byte = 0;
        while (::read(g_signalPipe[0], &byte, 1) < 0 && errno == EINTR) { }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [] {
                if (handler())
                    handler()();
            },
            Qt::QueuedConnection);
        pollfd again{g_signalPipe[0], POLLIN, 0};
        ::poll(&again, 1, kQuitGraceMs);
        qWarning("the GUI thread did not answer the termination signal; ending now");
        std::_Exit(0);
    }).detach();
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace platform
