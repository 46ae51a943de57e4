#include "frame/channelwiring.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "crypto/zeromanager.h"
#include "notify/channelmessagehandler.h"
#include "notify/channelrecovery.h"
#include "notify/channelservices.h"
#include "notify/mqtt.h"
#include "notify/syncstatus.h"
#include "store/history.h"
#include "ui/mainwindow.h"
#include "ui/syncentrypoints.h"

#include <QApplication>
#include <QImage>

namespace app {

namespace {

SyncStatus* g_status = nullptr;

// The channel's requests, made by the service client.
class ServiceBridge : public ChannelServices {
public:
    void fetchItem(const QString& fileHash, std::function<void(const QVariantMap&)> done) override
    {
        // The single-item fetch arrives with the service client's push requests; until then the
        // item comes with the next pull.
        qInfo("mqtt: no single-item fetch available for %s; it arrives with the next pull", qPrintable(fileHash));
        done({});
    }
    void pushNext() override { emit Singleton<UpdateHub>::shared()->historyPushRequested(); }
    void pull(std::function<void(bool)> done) override
    {
        if (SyncEntryPoints* entryPoints = SyncEntryPoints::current())
            entryPoints->pullHistory(std::move(done));
        else
            done(false);
    }
    int waitingCount() override { return History::countWaitingToSend(); }
};

} // namespace

SyncStatus* syncStatus() { return g_status; }

void wireNotificationChannel()
{
    static ServiceBridge bridge;
    ChannelServices::install(&bridge);

    clip::mqtt* channel = Singleton<clip::mqtt>::shared();
    MainWindow* window = Singleton<MainWindow>::shared();
    UpdateHub* hub = Singleton<UpdateHub>::shared();

    QObject::connect(channel->handler(), &ChannelMessageHandler::clipboardItemPlaced, window,
        [window](const QString& text, const QImage& image) {
            window->notifyClipboardUpdated(text, image.isNull() ? nullptr : &image);
        });

    auto* recovery = new ChannelRecovery(channel, qApp);
    recovery->start();

    g_status = new SyncStatus(
        channel, [] { return Singleton<ZeroManager>::shared()->isActive(); },
        [] { return ChannelServices::current() ? ChannelServices::current()->waitingCount() : 0; }, qApp);
    auto showState = [window](const QString& text) {
        if (window->trayIcon())
            window->trayIcon()->setToolTip(text);
    };
    QObject::connect(g_status, &SyncStatus::changed, window, showState);
    showState(g_status->text());

    // Sign-in and sign-out both end in a menu update: the channel follows the account.
    QObject::connect(hub, &UpdateHub::menuUpdateRequested, channel, &clip::mqtt::followAccount);
    QObject::connect(hub, &UpdateHub::menuUpdateRequested, g_status, &SyncStatus::refresh);
    QObject::connect(hub, &UpdateHub::historyPushRequested, g_status, &SyncStatus::refresh);
    QObject::connect(Singleton<ZeroManager>::shared(), &ZeroManager::keyStateChanged, g_status, &SyncStatus::refresh);

    channel->connect();
    g_status->refresh();
}

} // namespace app
