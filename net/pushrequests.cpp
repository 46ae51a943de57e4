/*
 * Requests for single history items. Every one reads its reply as an object and passes any cipher
 * in it to the key check. POST and PUT build their body from the held item through itemBody, which
 * drops secret or unencrypted items and seals content with the active key. They then write the
 * service's answer back into the local store.
 */
#include "net/pushrequests.h"

#include "app/singleton.h"
#include "crypto/zeromanager.h"
#include "net/endpoints.h"
#include "net/outgoingitem.h"
#include "net/syncapply.h"

CRequestPush::CRequestPush(const char* method, QObject* parent) : CBaseRequest(net::endpoint::kPush, method, parent) { }

QVariant CRequestPush::parseReply(const QByteArray& body)
{
    const QVariant parsed = parseObject(body);
    // A body that is not an object is returned as null, with no cipher check.
    if (!parsed.isNull())
        syncapply::checkCipher(parsed.toMap());
    return parsed;
}

QByteArray CRequestPush::itemBody(bool withContent) const
{
    // An empty item gives an empty body, just as a kept-local one does.
    if (m_history.isEmpty())
        return {};
    if (const char* why = net::whyKeptLocal(m_history)) {
        qWarning("push: item %s %s and stays on this machine", qPrintable(m_history.file_hash), why);
        return {};
    }
    // PUT sends the map with no "content" key at all.
    if (!withContent)
        return net::historyBody(m_history, std::nullopt);
    const QString sealed = Singleton<ZeroManager>::shared()->encryptText(m_history.content);
    // Content that does not seal under the active key gives an empty body, never the plain text.
    if (sealed.isEmpty())
        return {};
    return net::historyBody(m_history, sealed);
}

// ---- POST ----

CRequestPushPost::CRequestPushPost(QObject* parent) : CRequestPush("POST", parent) { }

void CRequestPushPost::buildBody() { setBody(itemBody(true)); }

QVariant CRequestPushPost::parseReply(const QByteArray& body)
{
    const QVariant parsed = CRequestPush::parseReply(body);
    const QVariantMap reply = parsed.toMap();
    // A null value, a non-zero code or a reply without "history" is handed back unchanged, and
    // nothing is stored.
    if (parsed.isNull() || codeOf(reply, 0) != 0 || !reply.contains(QStringLiteral("history")))
        return parsed;
    const History remote(reply.value(QStringLiteral("history")).toMap());
    // A history_id of 0 or less, or a negative file_id, is not written to the row.
    if (remote.history_id <= 0 || remote.file_id < 0) {
        qWarning("push: the service answered item %s without a valid id", qPrintable(m_history.file_hash));
        return parsed;
    }
    History local = m_history;
    if (!local.exist())
        return parsed; // deleted meanwhile
    // The row is reloaded so that local fields are kept; only the service's ids, file state, key
    // hash and type replace them.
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

CRequestPushPut::CRequestPushPut(QObject* parent) : CRequestPush("PUT", parent) { }

void CRequestPushPut::buildBody() { setBody(itemBody(false)); }

QVariant CRequestPushPut::parseReply(const QByteArray& body)
{
    const QVariant parsed = CRequestPush::parseReply(body);
    // Only code -10 changes anything here; every other reply is returned as it came.
    if (parsed.isNull() || codeOf(parsed.toMap(), 0) != -10)
        return parsed;
    // With no item held, there is nothing to mark, and the reply becomes a null value.
    if (m_history.isEmpty())
        return {};
    History::setLocalHistoryOnly(m_history.file_hash);
    return parsed;
}

// ---- DELETE and GET ----

CRequestPushDel::CRequestPushDel(QObject* parent) : CRequestPush("DELETE", parent) { }

void CRequestPushDel::buildUrl()
{
    CRequestPush::buildUrl();
    // DELETE names the item by its service id alone; GET below adds the file hash.
    addQuery(QStringLiteral("history_id"), QString::number(m_history.history_id));
}

CRequestPushGet::CRequestPushGet(QObject* parent) : CRequestPush("GET", parent) { }

void CRequestPushGet::buildUrl()
{
    CRequestPush::buildUrl();
    addQuery(QStringLiteral("history_id"), QString::number(m_history.history_id));
    addQuery(QStringLiteral("file_hash"), m_history.file_hash);
}
