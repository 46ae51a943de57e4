#include "net/favouriterequests.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "crypto/zeromanager.h"
#include "net/endpoints.h"
#include "net/favouriteservice.h"
#include "net/syncapply.h"
#include "store/syncqueries.h"

#include <QJsonDocument>
#include <QJsonObject>

CRequestGetFavourite::CRequestGetFavourite(QObject* parent) : CBaseRequest(parent)
{
    setPath(QString::fromLatin1(net::endpoint::kGetFavourite));
    setMethod(QStringLiteral("POST"));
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
    syncapply::checkCipher(reply);
    const int code = codeOf(reply, 0);
    if (code != 0)
        return code;
    if (syncapply::applyFavourites(reply))
        emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
    Singleton<FavouriteService>::shared()->processNext();
    return reply;
}

CRequestSetFavourite::CRequestSetFavourite(QObject* parent) : CBaseRequest(parent)
{
    setPath(QString::fromLatin1(net::endpoint::kSetFavourite));
    setMethod(QStringLiteral("POST"));
}

bool CRequestSetFavourite::canSend()
{
    if (!CBaseRequest::canSend())
        return false;
    if (m_history.isEmpty() || m_history.secert || syncstore::isSecret(m_history.file_hash)) {
        qInfo("favourite: item %s is secret or empty and stays on this machine", qPrintable(m_history.file_hash));
        return false;
    }
    if (!m_history.type.contains(QLatin1String("enc"))) {
        qInfo("favourite: item %s is not an encrypted type and stays on this machine", qPrintable(m_history.file_hash));
        return false;
    }
    return true;
}

void CRequestSetFavourite::buildBody()
{
    if (m_history.isEmpty() || !m_history.type.contains(QLatin1String("enc")))
        return;
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    QVariantMap map = m_history.toServerMap();
    map.insert(QStringLiteral("content"), keys->encryptText(m_history.content));
    map.insert(QStringLiteral("key_hash"), keys->keyHash());
    setBody(QJsonDocument(QJsonObject{{QStringLiteral("history"), QJsonObject::fromVariantMap(map)}})
                .toJson(QJsonDocument::Indented));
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
