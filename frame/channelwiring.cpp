#include "frame/channelwiring.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "crypto/zeromanager.h"
#include "frame/syncentries.h"
#include "net/fileservice.h"
#include "net/historyservice.h"
#include "net/pushrequests.h"
#include "notify/channelmessagehandler.h"
#include "notify/channelrecovery.h"
#include "notify/channelservices.h"
#include "notify/mqtt.h"
#include "notify/syncstatus.h"
#include "store/history.h"
#include "ui/mainwindow.h"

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
        History item; // history id 0: the service finds the item by its hash
        item.file_hash = fileHash;
        auto* request = new CRequestPushGet;
        request->setHistory(item);
        QObject::connect(request, &CBaseRequest::responseData, request, [done](CBaseRequest* r, QVariant data) {
            const bool ok = r->reply() && !r->hasNetworkError() && data.typeId() == QMetaType::QVariantMap;
            done(ok ? data.toMap() : QVariantMap());
            r->deleteLater();
        });
        request->start();
    }
    void pushNext() override { Singleton<HistoryService>::shared()->pushNext(); }
    // What the channel may have missed while it was down: the history and the favourites (a
    // favourite's notice lost in a broker restart would otherwise leave it unknown here until
    // the next favourite change).
    void pull(std::function<void(bool)> done) override
    {
        syncentries::pullHistory([done = std::move(done)](bool ok) {
            syncentries::fetchFavourites([](bool) {});
            done(ok);
        });
    }
    // Another device changed a favourite: the favourites, and the history too, since an
    // un-favourite can bring back an item that a clear here removed while it was a favourite.
    void syncFavourites() override
    {
        pull([](bool ok) {
            if (!ok)
                qInfo("mqtt: the pull after a favourite change failed; it runs again with the next sync");
        });
    }
    int waitingCount() override { return HistoryService::pendingPush() + FileService::pendingFiles(); }
};

} // namespace

SyncStatus* syncStatus() { return g_status; }

ChannelServices* channelServices()
{
    static ServiceBridge bridge;
    return &bridge;
}

void wireNotificationChannel()
{
    ChannelServices::install(channelServices());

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
    HistoryService* push = Singleton<HistoryService>::shared();
    QObject::connect(push, &HistoryService::pendingChanged, g_status, &SyncStatus::refresh);
    QObject::connect(Singleton<FileService>::shared(), &FileService::pendingChanged, g_status, &SyncStatus::refresh);
    // A pull that brought items makes sure the channel runs (it does nothing while it runs).
    QObject::connect(push, &HistoryService::pullApplied, channel, &clip::mqtt::connect);
    QObject::connect(Singleton<ZeroManager>::shared(), &ZeroManager::keyStateChanged, g_status, &SyncStatus::refresh);

    channel->connect();
    g_status->refresh();
}

} // namespace app
