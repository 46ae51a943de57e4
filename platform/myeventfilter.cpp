/*
 * Logs each power broadcast it sees and lets every native message go on: the constructor starts
 * the platform's power-event source, and nativeEventFilter checks the event type, a non-null
 * message and the broadcast identifier before naming the event code.
 */
#include "platform/myeventfilter.h"

#include "app/logcategories.h"
#include "platform/nativeplatform.h"
#include "platform/powerevents.h"

#include <QDebug>

MyEventFilter::MyEventFilter() { platform::nativePlatform().startPowerEvents(); }

MyEventFilter::~MyEventFilter() = default;

bool MyEventFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result)
{
    Q_UNUSED(result)
    if (eventType != platform::kPowerBroadcastEventType || !message)
        return false;
    const auto* broadcast = static_cast<const platform::PowerBroadcast*>(message);
    if (broadcast->message != platform::kPowerBroadcastMessage)
        return false;
    switch (broadcast->event) {
    case platform::PowerSuspend: qCDebug(lcPlatform, "PBT_APMSUSPEND  received\n"); break;
    case platform::PowerResumeSuspend: qCDebug(lcPlatform, "PBT_APMRESUMESUSPEND  received\n"); break;
    case platform::PowerStatusChange: qCDebug(lcPlatform, "PBT_APMPOWERSTATUSCHANGE  received\n"); break;
    case platform::PowerResumeAutomatic: qCDebug(lcPlatform, "PBT_APMRESUMEAUTOMATIC  received\n"); break;
    default: break;
    }
    // Returning false even for a recognised broadcast leaves the message to any other installed
    // filters.
    return false;
}
