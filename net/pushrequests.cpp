#include "net/pushrequests.h"

#include "app/singleton.h"
#include "crypto/zeromanager.h"
#include "net/endpoints.h"
#include "net/syncapply.h"
#include "store/syncqueries.h"

#include <QJsonDocument>
#include <QJsonObject>

CRequestPush::CRequestPush(QObject* parent) : CBaseRequest(parent)
{
    setPath(QString::fromLatin1(net::endpoint::kPush));
}

QVariant CRequestPush::parseReply(const QByteArray& body)
{
    const QVariant parsed = parseObject(body);
    if (!parsed.isNull())
        syncapply::checkCipher(parsed.toMap());
    return parsed;
}

QByteArray CRequestPush::itemBody(bool withContent) const
{
    if (m_history.isEmpty())
        return {};
    if (m_history.secert || syncstore::isSecret(m_history.file_hash)) {
        qWarning("push: item %s is secret and stays on this machine", qPrintable(m_history.file_hash));
        return {};
    }
    // Every item this client makes is encrypted; anything else is not sent at all rather than
    // in the clear.
    if (!m_history.type.contains(QLatin1String("enc"))) {
        qWarning("push: item %s is not an encrypted type and stays on this machine", qPrintable(m_history.file_hash));
        return {};
    }
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    QVariantMap map = m_history.toServerMap();
    if (withContent) {
        const QString sealed = keys->encryptText(m_history.content);
        if (sealed.isEmpty())
            return {};
        map.insert(QStringLiteral("content"), sealed);
    } else {
        map.remove(QStringLiteral("content"));
    }
    map.insert(QStringLiteral("key_hash"), keys->keyHash());
    return QJsonDocument(QJsonObject{{QStringLiteral("history"), QJsonObject::fromVariantMap(map)}})
        .toJson(QJsonDocument::Indented);
}

// ---- POST ----

CRequestPushPost::CRequestPushPost(QObject* parent) : CRequestPush(parent) { setMethod(QStringLiteral("POST")); }

void CRequestPushPost::buildBody() { setBody(itemBody(true)); }

QVariant CRequestPushPost::parseReply(const QByteArray& body)
{
    const QVariant parsed = CRequestPush::parseReply(body);
    const QVariantMap reply = parsed.toMap();
    if (parsed.isNull() || codeOf(reply, 0) != 0 || !reply.contains(QStringLiteral("history")))
        return parsed;
    const History remote(reply.value(QStringLiteral("history")).toMap());
    if (remote.history_id <= 0 || remote.file_id < 0) {
        qWarning("push: the service answered item %s without a valid id", qPrintable(m_history.file_hash));
        return parsed;
    }
    History local = m_history;
    if (!local.exist())
        return parsed; // deleted meanwhile
    local.fetch();
    local.file_id = remote.file_id;
    local.file_ready = remote.file_ready;
    local.history_id = remote.history_id;
    local.key_hash = remote.key_hash;
    local.type = remote.type;
    local.save();
    History::setRemoteFileReady(remote.file_ready, local.file_hash, remote.key_hash);
    return parsed;
}

// ---- PUT ----

CRequestPushPut::CRequestPushPut(QObject* parent) : CRequestPush(parent) { setMethod(QStringLiteral("PUT")); }

void CRequestPushPut::buildBody() { setBody(itemBody(false)); }

QVariant CRequestPushPut::parseReply(const QByteArray& body)
{
    const QVariant parsed = CRequestPush::parseReply(body);
    if (parsed.isNull() || codeOf(parsed.toMap(), 0) != -10)
        return parsed;
    if (m_history.isEmpty())
        return {};
    History::setLocalHistoryOnly(m_history.file_hash);
    return parsed;
}

// ---- DELETE and GET ----

CRequestPushDel::CRequestPushDel(QObject* parent) : CRequestPush(parent) { setMethod(QStringLiteral("DELETE")); }

void CRequestPushDel::buildUrl()
{
    CRequestPush::buildUrl();
    addQuery(QStringLiteral("history_id"), QString::number(m_history.history_id));
}

CRequestPushGet::CRequestPushGet(QObject* parent) : CRequestPush(parent) { }

void CRequestPushGet::buildUrl()
{
    CRequestPush::buildUrl();
    addQuery(QStringLiteral("history_id"), QString::number(m_history.history_id));
    addQuery(QStringLiteral("file_hash"), m_history.file_hash);
}
