// Power events as native messages: the system's suspend, resume and power-status notifications
// are handed to the GUI thread's native event filters as one `PowerBroadcast` message each, so a
// QAbstractNativeEventFilter sees them the way it sees any other native message.
//
// Rules: delivery happens on the GUI thread only; a filter must not keep the message pointer,
// which lives only for the call.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace platform {

// The event type under which power broadcasts reach QAbstractNativeEventFilter::nativeEventFilter.
inline const QByteArray kPowerBroadcastEventType = QByteArrayLiteral("nubo_power_broadcast");

// The message identifier of a power broadcast and its event codes (the values of the power
// management broadcast that this client has always used).
constexpr quint32 kPowerBroadcastMessage = 0x218;
enum PowerEventCode : quint32 {
    PowerSuspend = 4, // the system is about to sleep
    PowerResumeSuspend = 7, // back from sleep
    PowerStatusChange = 10, // mains / battery state changed
    PowerResumeAutomatic = 18 // back from sleep, delivered first on every resume
};

struct PowerBroadcast {
    quint32 message = kPowerBroadcastMessage;
    quint32 event = 0;
};

// Hands one power event to the native event filters of the application's event dispatcher.
// Must be called on the GUI thread; does nothing before the application object exists.
void deliverPowerEvent(quint32 eventCode);

} // namespace platform
