#include "net/outgoingitem.h"

#include "app/singleton.h"
#include "crypto/zeromanager.h"
#include "store/history.h"
#include "store/syncqueries.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace net {

const char* whyKeptLocal(const History& item)
{
    if (item.secert || syncstore::isSecret(item.file_hash))
        return "is secret";
    // Every item this client makes is encrypted; anything else is not sent at all rather than
    // in the clear.
    if (!item.type.contains(QLatin1String("enc")))
        return "is not an encrypted type";
    return nullptr;
}

QByteArray historyBody(const History& item, const std::optional<QString>& sealedContent)
{
    QVariantMap map = item.toServerMap();
    if (sealedContent)
        map.insert(QStringLiteral("content"), *sealedContent);
    else
        map.remove(QStringLiteral("content"));
    map.insert(QStringLiteral("key_hash"), Singleton<ZeroManager>::shared()->keyHash());
    return QJsonDocument(QJsonObject{{QStringLiteral("history"), QJsonObject::fromVariantMap(map)}})
        .toJson(QJsonDocument::Indented);
}

} // namespace net
