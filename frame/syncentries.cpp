/*
 * Issues the sync requests behind the tray menu's pull, favourite and remote-delete entries, and
 * connects the sync services to the update hub, the key state and the main window. Each request is
 * created on the heap and handed to send, which connects its responseData signal to a one-time
 * handler and schedules the request's deletion afterwards. wire brings the services into existence
 * through their singletons and must run before key changes or clipboard notices can be acted on.
 */
#include "frame/syncentries.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "capture/cliputils_capture.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "net/favouriterequests.h"
#include "net/favouriteservice.h"
#include "net/fileservice.h"
#include "net/historyservice.h"
#include "net/pullrequest.h"
#include "net/pushrequests.h"
#include "store/history.h"
#include "ui/mainwindow.h"

#include <QImage>

namespace syncentries {

namespace {

// Runs `finished` once with the request's outcome and disposes of the request.
template <typename Request, typename Fn> void send(Request* request, Fn onResult)
{
    // The request is the connection's context, so the handler goes with it; deleteLater lets the
    // emitting signal return before the object is destroyed.
    QObject::connect(request, &CBaseRequest::responseData, request, [onResult](CBaseRequest* r, QVariant data) {
        onResult(r, data);
        r->deleteLater();
    });
    request->start();
}

} // namespace

void wire()
{
    HistoryService* push = Singleton<HistoryService>::shared();
    FileService* files = Singleton<FileService>::shared();
    Singleton<FavouriteService>::shared();
    QObject::connect(Singleton<UpdateHub>::shared(), &UpdateHub::historyPushRequested, push, &HistoryService::pushNext);
    // Nothing is sent or fetched without a key: the moment one becomes active (activated here or
    // unlocked with the PIN), what waited goes out and the account's history and favourites come in.
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    // wasActive is captured by value and updated on every call, so only a change from inactive to
    // active, while signed in, pushes, pulls and fetches; other key-state changes are ignored.
    QObject::connect(keys, &ZeroManager::keyStateChanged, push, [keys, push, wasActive = keys->isActive()]() mutable {
        const bool active = keys->isActive();
        const bool became = active && !wasActive;
        wasActive = active;
        if (!became || !clipUtils::isLogin())
            return;
        push->pushNext();
        pullHistory([](bool ok) {
            if (!ok)
                qInfo("the pull after the key became active failed; it runs again with the next sync");
        });
        fetchFavourites([](bool) {});
    });
    QObject::connect(files, &FileService::clipboardItemPlaced, files, [](const History& item) {
        MainWindow* window = Singleton<MainWindow>::shared();
        // The item's type prefix picks the notice: text passes its content, image decodes the
        // base64 content into a picture, and anything else shows its file name.
        if (item.type.startsWith(QLatin1String("text"))) {
            window->notifyClipboardUpdated(item.content);
        } else if (item.type.startsWith(QLatin1String("image"))) {
            const QImage image = clipUtils::imageFromBase64(item.content);
            window->notifyClipboardUpdated(QString(), &image);
        } else {
            window->notifyClipboardUpdated(item.file_name);
        }
    });
}

void pullHistory(std::function<void(bool ok)> finished)
{
    send(new CPullRequest, [finished](CBaseRequest* r, const QVariant& data) {
        // Success needs a reply, no network error and non-null data.
        finished(r->reply() && !r->hasNetworkError() && !data.isNull());
    });
}

void fetchFavourites(std::function<void(bool ok)> finished)
{
    send(new CRequestGetFavourite, [finished](CBaseRequest* r, const QVariant& data) {
        finished(r->reply() && !r->hasNetworkError() && !data.isNull());
    });
}

void sendFavourite(const History& item, std::function<void()> finished)
{
    auto* request = new CRequestSetFavourite;
    request->setHistory(item);
    send(request, [finished](CBaseRequest*, const QVariant&) { finished(); });
}

void deleteRemote(const History& item, std::function<void(bool deleted, bool parsed)> finished)
{
    auto* request = new CRequestPushDel;
    request->setHistory(item);
    send(request, [finished](CBaseRequest* r, const QVariant& data) {
        // Example: a 404 with unparsed data gives deleted true and parsed false, while a map with
        // code 0 but a network error gives false unless the status is 404.
        const bool parsed = data.typeId() == QMetaType::QVariantMap;
        // 404: the service does not hold the item (any more); it goes locally as well.
        const bool deleted = (r->reply() && !r->hasNetworkError() && parsed
                                 && data.toMap().value(QStringLiteral("code"), 0).toInt() == 0)
            || r->httpStatus() == 404;
        finished(deleted, parsed);
    });
}

} // namespace syncentries
