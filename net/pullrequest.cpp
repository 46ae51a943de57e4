/*
 * Asks for the changes since the stored cursor. The constructor reads the cursor, buildUrl sends
 * it as "last_request_timestamp", and parseReply applies the reply through syncapply, then tells
 * the menu and the history service what changed.
 */
#include "net/pullrequest.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "config/cliputils.h"
#include "net/endpoints.h"
#include "net/historyservice.h"
#include "net/syncapply.h"

#include <limits>

CPullRequest::CPullRequest(QObject* parent) : CBaseRequest(net::endpoint::kPull, "GET", parent)
{
    bool ok = false;
    const qint64 stored = clipUtils::text(QStringLiteral("request_timestamp")).toLongLong(&ok);
    // A stored cursor that is not a number or does not fit in 32 bits leaves it at 0; for example,
    // "5000000000" is above 2147483647.
    if (ok && stored >= std::numeric_limits<qint32>::min() && stored <= std::numeric_limits<qint32>::max())
        lastRequestTimestamp = qint32(stored);
}

void CPullRequest::buildUrl()
{
    CBaseRequest::buildUrl();
    addQuery(QStringLiteral("last_request_timestamp"), QString::number(lastRequestTimestamp));
}

QVariant CPullRequest::parseReply(const QByteArray& body)
{
    const QVariant parsed = parseObject(body);
    if (parsed.isNull())
        return {};
    const syncapply::PullResult result = syncapply::applyPull(parsed.toMap());
    if (result.code != 0)
        return result.code;
    // The menu is refreshed only when rows were stored or removed.
    if (result.stored || result.removed)
        emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
    // Only a reply that carried "histories" announces the applied pull and starts the next push,
    // even if it stored nothing.
    if (result.histories) {
        HistoryService* push = Singleton<HistoryService>::shared();
        emit push->pullApplied();
        push->pushNext();
    }
    return 0;
}
