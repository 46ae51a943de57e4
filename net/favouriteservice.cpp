/*
 * Works through the favourite rows that still carry a change, one request at a time. A row with a
 * service id goes out as set_favourite and one without goes out as a push POST, and both replies
 * end in finish, which clears busy and moves on. When no row is left, control passes to the file
 * service. A 401 signs out; an unsent request, a network error or a null result stops the chain
 * until the next processNext call.
 */
#include "net/favouriteservice.h"

#include "app/singleton.h"
#include "config/cliputils.h"
#include "net/favouriterequests.h"
#include "net/fileservice.h"
#include "net/pushrequests.h"

void FavouriteService::processNext()
{
    // Signed out: busy is cleared so that a later sign-in can start the chain again.
    if (!clipUtils::isLogin()) {
        busy = 0;
        return;
    }
    if (busy)
        return;
    const std::shared_ptr<History> item = History::getUnProcessFavourite();
    if (!item) {
        Singleton<FileService>::shared()->processNext();
        busy = 0;
        return;
    }
    busy = 1;
    if (item->history_id != 0) {
        auto* request = new CRequestSetFavourite(this);
        request->setHistory(*item);
        connect(request, &CBaseRequest::responseData, this, &FavouriteService::requestSetFavouriteFinish);
        request->start();
    } else {
        auto* request = new CRequestPushPost(this);
        request->setHistory(*item);
        connect(request, &CBaseRequest::responseData, this, &FavouriteService::requestPostFinish);
        request->start();
    }
}

void FavouriteService::finish(CBaseRequest* request, const QVariant& data, History item)
{
    request->deleteLater();
    // busy is cleared before any check, so every return below leaves the service free for the next
    // trigger.
    busy = 0;
    if (request->httpStatus() == 401) {
        clipUtils::logout();
        return;
    }
    if (!request->reply() || request->hasNetworkError() || data.isNull())
        return;
    item.return_to_zero_change_count();
    processNext();
}

void FavouriteService::requestSetFavouriteFinish(CBaseRequest* request, QVariant data)
{
    finish(request, data, static_cast<CRequestSetFavourite*>(request)->history());
}

void FavouriteService::requestPostFinish(CBaseRequest* request, QVariant data)
{
    finish(request, data, static_cast<CRequestPush*>(request)->history());
}
