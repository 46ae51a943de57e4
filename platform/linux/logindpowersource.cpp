#include "platform/linux/logindpowersource.h"

#include "app/logcategories.h"
#include "platform/powerevents.h"

#include <QDBusError>
#include <QDebug>

namespace platform::linuxpower {

LogindPowerSource::LogindPowerSource(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus)
{
    if (!m_bus.isConnected()) {
        qCDebug(lcPlatform) << "no D-Bus connection" << m_bus.name() << ": power events are not reported";
        return;
    }
    // WORKAROUND: QDBusConnection::connect takes the receiving slot only as a signature string.
    const bool sleep = m_bus.connect(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
    const bool power = m_bus.connect(QStringLiteral("org.freedesktop.UPower"),
        QStringLiteral("/org/freedesktop/UPower"), QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("PropertiesChanged"), this, SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    m_watching = sleep || power;
    if (!m_watching)
        qCDebug(lcPlatform) << "power events: D-Bus subscription refused:" << m_bus.lastError().message();
}

// logind says only "sleeping" and "awake again"; an awakening is reported the way the power
// broadcast always reported it: the automatic resume first, then the resume from suspend.
void LogindPowerSource::onPrepareForSleep(bool start)
{
    if (start) {
        deliverPowerEvent(PowerSuspend);
        return;
    }
    deliverPowerEvent(PowerResumeAutomatic);
    deliverPowerEvent(PowerResumeSuspend);
}

void LogindPowerSource::onPropertiesChanged(
    const QString& interfaceName, const QVariantMap& changed, const QStringList& invalidated)
{
    if (interfaceName != QLatin1String("org.freedesktop.UPower"))
        return;
    const QString onBattery = QStringLiteral("OnBattery");
    if (changed.contains(onBattery) || invalidated.contains(onBattery))
        deliverPowerEvent(PowerStatusChange);
}

} // namespace platform::linuxpower
