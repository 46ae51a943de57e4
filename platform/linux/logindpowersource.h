// The power-event source on Linux: logind's PrepareForSleep signal (suspend and resume) and
// UPower's OnBattery property (power-status change), read from D-Bus and handed to the GUI
// thread's native event filters as power broadcasts.
//
// Rules: a bus that is missing or refuses the subscription is not an error — the source then
// stays silent and logs one debug line. Every event is delivered on the thread that owns the
// source, which must be the GUI thread.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

namespace platform::linuxpower {

class LogindPowerSource : public QObject {
    Q_OBJECT
public:
    // Watches `bus` (the system bus in the client; tests pass a private bus).
    explicit LogindPowerSource(const QDBusConnection& bus, QObject* parent = nullptr);

    bool isWatching() const { return m_watching; }

private slots:
    void onPrepareForSleep(bool start);
    void onPropertiesChanged(const QString& interfaceName, const QVariantMap& changed, const QStringList& invalidated);

private:
    QDBusConnection m_bus;
    bool m_watching = false;
};

} // namespace platform::linuxpower
