/*
 * Brings the broker channel and the local history back after a gap: a resubscription of the
 * channel, the network becoming reachable, or a resume from suspend. Network and resume events go
 * through recover, which reconnects the channel and then pulls; a resubscription only pulls. pull
 * keeps at most one pull running and folds requests made meanwhile into one further pull. start
 * must be called to install the native event filter and the reachability hook.
 */
#include "notify/channelrecovery.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "config/cliputils.h"
#include "notify/channelservices.h"
#include "notify/mqtt.h"
#include "platform/powerevents.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QNetworkInformation>
#include <QPointer>

ChannelRecovery::ChannelRecovery(clip::mqtt* channel, QObject* parent) : QObject(parent), m_channel(channel)
{
    // Connected in the constructor, so a resubscription triggers a pull even before start runs.
    connect(m_channel, &clip::mqtt::resubscribed, this, &ChannelRecovery::pull);
}

ChannelRecovery::~ChannelRecovery()
{
    // The filter is removed only when start installed it, on the dispatcher of this object's
    // thread.
    if (m_filterInstalled)
        if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread()))
            dispatcher->removeNativeEventFilter(this);
}

void ChannelRecovery::start()
{
    if (!m_filterInstalled) {
        if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread())) {
            dispatcher->installNativeEventFilter(this);
            m_filterInstalled = true;
        }
    }
    // Reachability is used only when a backend loads and supports it; otherwise no network hook
    // exists.
    if (QNetworkInformation::loadDefaultBackend()
        && QNetworkInformation::instance()->supports(QNetworkInformation::Feature::Reachability)) {
        connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability reachability) {
                if (reachability == QNetworkInformation::Reachability::Online)
                    recover(QStringLiteral("the network is back"));
            });
    } else {
        qInfo("mqtt: no network information on this system; a dropped broker connection is noticed by the "
              "channel itself");
    }
}

bool ChannelRecovery::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    // Never consumes an event: every path returns false, so other filters and Qt still see it.
    if (eventType != platform::kPowerBroadcastEventType || !message)
        return false;
    const auto* broadcast = static_cast<const platform::PowerBroadcast*>(message);
    if (broadcast->message != platform::kPowerBroadcastMessage)
        return false;
    if (broadcast->event == platform::PowerResumeAutomatic || broadcast->event == platform::PowerResumeSuspend) {
        // Two resume events arrive for one wake-up: the first one acts.
        if (m_lastResume.isValid() && m_lastResume.elapsed() < 3000)
            return false;
        m_lastResume.start();
        QPointer<ChannelRecovery> self(this);
        // Queued, so recover runs from the event loop instead of inside native event dispatch; the
        // QPointer skips it if the object is gone.
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self)
                    self->recover(QStringLiteral("resumed from suspend"));
            },
            Qt::QueuedConnection);
    }
    return false;
}

void ChannelRecovery::recover(const QString& why)
{
    // When logged out, nothing happens: no reconnect and no pull.
    if (!clipUtils::isLogin())
        return;
    qInfo("mqtt: %s: reconnecting and pulling", qPrintable(why));
    m_channel->reconnect();
    pull();
}

void ChannelRecovery::pull()
{
    if (!clipUtils::isLogin())
        return;
    ChannelServices* services = ChannelServices::current();
    if (!services)
        return;
    // While a pull runs, further requests only set one flag, so three requests during a pull still
    // give just one more pull.
    if (m_pulling) {
        m_pullAgain = true;
        return;
    }
    m_pulling = true;
    QPointer<ChannelRecovery> self(this);
    services->pull([self](bool ok) {
        if (!self)
            return;
        // The running flag is cleared before the signals, so a pull requested afterwards can
        // start.
        self->m_pulling = false;
        emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
        emit self->pulled(ok);
        if (self->m_pullAgain) {
            self->m_pullAgain = false;
            self->pull();
        }
    });
}
