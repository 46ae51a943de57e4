/*
 * Builds a PowerBroadcast on the stack and passes its address to the GUI thread's dispatcher
 * filters; the pointer dies when the call returns, and the filters' result is discarded.
 */
#include "platform/powerevents.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

namespace platform {

void deliverPowerEvent(quint32 eventCode)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    Q_ASSERT(QThread::currentThread() == app->thread());
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(app->thread());
    if (!dispatcher)
        return;
    PowerBroadcast message;
    message.event = eventCode;
    qintptr result = 0;
    dispatcher->filterNativeEvent(kPowerBroadcastEventType, &message, &result);
}

} // namespace platform
