// MyEventFilter: reports the system's power events (suspend, resume, power-status change) as
// debug messages. It changes no state and never consumes an event.
//
// Rules: `nativeEventFilter` always returns false and never writes `result`, so every native
// message still reaches Qt. Constructing the filter starts the platform's power-event source
// (once per process); the settings window creates one and installs it on the GUI thread's event
// dispatcher, and it is never removed.
#pragma once

#include <QAbstractNativeEventFilter>

class MyEventFilter : public QAbstractNativeEventFilter {
public:
    MyEventFilter();
    ~MyEventFilter() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
};
