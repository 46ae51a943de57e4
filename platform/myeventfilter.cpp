#include "platform/myeventfilter.h"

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
    case platform::PowerSuspend: qDebug("PBT_APMSUSPEND  received\n"); break;
    case platform::PowerResumeSuspend: qDebug("PBT_APMRESUMESUSPEND  received\n"); break;
    case platform::PowerStatusChange: qDebug("PBT_APMPOWERSTATUSCHANGE  received\n"); break;
    case platform::PowerResumeAutomatic: qDebug("PBT_APMRESUMEAUTOMATIC  received\n"); break;
    default: break;
    }
    return false;
}
