// ChannelRecovery: brings sync back without the user after whatever silently breaks it — a
// resume from suspend (power events of platform/), a network that comes back (Qt's network
// information, when the system offers it), a broker connection that dropped and came back. The
// channel reconnects at once and a pull fetches what was missed meanwhile (the broker keeps no
// messages for a device that was away).
//
// Rules: GUI thread only; one pull at a time; nothing happens while signed out. The native event
// filter never consumes an event.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QObject>

namespace clip {
class mqtt;
}

class ChannelRecovery : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit ChannelRecovery(clip::mqtt* channel, QObject* parent = nullptr);
    ~ChannelRecovery() override;

    // Installs the power-event filter on the GUI thread's event dispatcher and follows the
    // system's network reachability where a backend exists.
    void start();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    bool pullInFlight() const { return m_pulling; }

public slots:
    // Back from sleep, or the network is back: reconnect now and pull.
    void recover(const QString& why);
    // The channel subscribed again after a loss: pull what was missed.
    void pull();

signals:
    // A recovery pull finished; `ok` = the reply arrived.
    void pulled(bool ok);

private:
    clip::mqtt* m_channel;
    bool m_pulling = false;
    bool m_pullAgain = false;
    bool m_filterInstalled = false;
    QElapsedTimer m_lastResume;
};
