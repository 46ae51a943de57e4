/*
 * Builds and reads the two favourites requests. The get request posts this device's synced
 * favourites as a JSON object. When the reply carries code 0, it merges that reply through
 * syncapply and asks FavouriteService for its next row, so each successful sync moves the
 * favourite queue on. The set request sends one encrypted favourite row, declines before sending
 * when the row is empty or kept local, and merges the item the service returns.
 */
#include "net/favouriterequests.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "crypto/zeromanager.h"
#include "net/endpoints.h"
#include "net/favouriteservice.h"
#include "net/outgoingitem.h"
#include "net/syncapply.h"

#include <QJsonDocument>
#include <QJsonObject>

CRequestGetFavourite::CRequestGetFavourite(QObject* parent) : CBaseRequest(net::endpoint::kGetFavourite, "POST", parent)
{
}

void CRequestGetFavourite::buildBody()
{
    const QJsonObject body{{QStringLiteral("favourites"), QJsonObject::fromVariantMap(History::getSyncFavourite())}};
    setBody(QJsonDocument(body).toJson(QJsonDocument::Indented));
}

QVariant CRequestGetFavourite::parseReply(const QByteArray& body)
{
    const QVariant parsed = parseObject(body);
    if (parsed.isNull())
        return {};
    const QVariantMap reply = parsed.toMap();
    // The cipher check runs on every object reply before the code is read, including replies that
    // carry an error code.
    syncapply::checkCipher(reply);
    // A reply without "code" counts as 0 here, so it is treated as success.
    const int code = codeOf(reply, 0);
    if (code != 0)
        return code;
    if (syncapply::applyFavourites(reply))
        emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
    // This is reached only on code 0, and the queue moves on after every merged reply, whether or
    // not the merge changed anything.
    Singleton<FavouriteService>::shared()->processNext();
    return reply;
}

CRequestSetFavourite::CRequestSetFavourite(QObject* parent) : CBaseRequest(net::endpoint::kSetFavourite, "POST", parent)
{
}

bool CRequestSetFavourite::canSend()
{
    if (!CBaseRequest::canSend())
        return false;
    // whyKeptLocal gives null when the item may be sent, otherwise a reason that is logged; an
    // empty item gets its own reason.
    const char* why = m_history.isEmpty() ? "is empty" : net::whyKeptLocal(m_history);
    if (why)
        qInfo("favourite: item %s %s and stays on this machine", qPrintable(m_history.file_hash), why);
    return why == nullptr;
}

void CRequestSetFavourite::buildBody()
{
    // Only items whose type contains "enc" get a body, and the content is encrypted with the
    // current key before it is sent.
    if (m_history.isEmpty() || !m_history.type.contains(QLatin1String("enc")))
        return;
    setBody(net::historyBody(m_history, Singleton<ZeroManager>::shared()->encryptText(m_history.content)));
}

QVariant CRequestSetFavourite::parseReply(const QByteArray& body)
{
    const QVariant parsed = parseObject(body);
    if (parsed.isNull())
        return {};
    if (syncapply::applySetFavourite(m_history, parsed.toMap()))
        emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
    return parsed;
}
