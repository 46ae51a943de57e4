/*
 * Drives the push queue. pushNext takes the next changed item and sends it as a PUT when it has a
 * service id, or as a POST otherwise. The matching finish slot runs settle, which clears busy,
 * frees the request and sorts failures into sign-out, timed retry or giving up on the item.
 * Accepted pushes go through pushed, which clears the change mark and continues the queue on code
 * 0. When no item is left, the file service is started and pushIdle is emitted.
 */
#include "net/historyservice.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "config/cliputils.h"
#include "net/fileservice.h"
#include "net/pushrequests.h"
#include "store/syncqueries.h"

namespace {
constexpr int kFirstRetryMs = 1000;
constexpr int kMaxRetryMs = 60000;
} // namespace

HistoryService::HistoryService()
{
    m_retry.setSingleShot(true);
    // The timer re-enters pushNext, so a retry picks whatever item is next at that moment.
    connect(&m_retry, &QTimer::timeout, this, &HistoryService::pushNext);
}

int HistoryService::pendingPush() { return syncstore::pendingPushCount(); }

void HistoryService::pushNext()
{
    if (!clipUtils::isLogin()) {
        busy = false;
        return;
    }
    if (busy)
        return;
    const std::shared_ptr<History> item = History::getUnProcessHistory();
    if (!item) {
        busy = false;
        Singleton<FileService>::shared()->processNext();
        emit pushIdle();
        return;
    }
    busy = true;
    CRequestPush* request = nullptr;
    if (item->history_id != 0) {
        request = new CRequestPushPut(this);
        connect(request, &CBaseRequest::responseData, this, &HistoryService::requestPutFinish);
    } else {
        request = new CRequestPushPost(this);
        connect(request, &CBaseRequest::responseData, this, &HistoryService::requestPostFinish);
    }
    request->setHistory(*item);
    request->start();
}

void HistoryService::retryLater()
{
    // Pauses grow 1, 2, 4, 8, 16, 32, 60, 60 s; an accepted or a refused item sets m_retryMs back
    // to 0.
    m_retryMs = m_retryMs == 0 ? kFirstRetryMs : qMin(m_retryMs * 2, kMaxRetryMs);
    qInfo("push: the service could not be reached; trying again in %d s", m_retryMs / 1000);
    m_retry.start(m_retryMs);
}

bool HistoryService::settle(CBaseRequest* request, const QVariant& data)
{
    busy = false;
    request->deleteLater();
    if (!request->reply())
        return false; // not sent: signed out or no key; the next trigger tries again
    const int status = request->httpStatus();
    if (status == 401) {
        qInfo("push: the service no longer accepts the sign-in; signing out");
        clipUtils::logout();
        emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
        return false;
    }
    if (data.isNull() || request->hasNetworkError()) {
        // No answer at all, or the server failing: the mark stays and the push comes back.
        if (status == 0 || status >= 500 || status == 408 || status == 429) {
            retryLater();
        } else if (status != 200) {
            // The service will not take this item as it is: it loses its mark (a later change
            // marks it again) so that it does not block the items behind it.
            History item = static_cast<CRequestPush*>(request)->history();
            qWarning("push: the service refused item %s (HTTP %d); not sent again until it changes",
                qPrintable(item.file_hash), status);
            item.return_to_zero_change_count();
            m_retryMs = 0;
            // The next push is queued on the event loop instead of being called directly, so it
            // starts only after this finish slot has returned.
            QTimer::singleShot(0, this, &HistoryService::pushNext);
        }
        return false;
    }
    m_retryMs = 0;
    return true;
}

void HistoryService::pushed(History item, int code)
{
    item.return_to_zero_change_count();
    emit pendingChanged();
    // Any non-zero code stops the queue after the mark is cleared, and only the next trigger
    // restarts it.
    if (code == 0)
        pushNext();
    else
        qWarning("push: the service answered code %d for item %s", code, qPrintable(item.file_hash));
}

void HistoryService::requestPostFinish(CBaseRequest* request, QVariant data)
{
    auto* push = static_cast<CRequestPush*>(request);
    if (!settle(request, data))
        return;
    // A reply map without "code" counts as 0.
    const int code = data.toMap().value(QStringLiteral("code"), 0).toInt();
    pushed(push->history(), code);
}

void HistoryService::requestPutFinish(CBaseRequest* request, QVariant data)
{
    auto* push = static_cast<CRequestPush*>(request);
    if (!settle(request, data))
        return;
    const int code = data.toMap().value(QStringLiteral("code"), 0).toInt();
    // For -10 the mark is not cleared, so pushNext finds the same item again.
    if (code == -10) {
        pushNext(); // the item, now without its service id, is posted next
        return;
    }
    pushed(push->history(), code);
}
