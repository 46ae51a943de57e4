/*
 * Builds the four key requests: each sends only while a user is signed in and reads its reply
 * through parseObject. The PUT, POST and revert bodies wrap the key dictionary under "key_dict".
 * The POST body also carries the PIN digest, and the revert body the sealed password proof; each
 * blanks its secret member once the body is built.
 */
#include "net/keyrequests.h"

#include "config/cliputils.h"
#include "net/accountrequests.h"
#include "net/endpoints.h"

#include <QJsonDocument>
#include <QJsonObject>

bool CKeyRequest::canSend() { return clipUtils::isLogin(); }

QVariant CKeyRequest::parseReply(const QByteArray& body) { return parseObject(body); }

CRequestZeroGet::CRequestZeroGet(QObject* parent) : CKeyRequest(net::endpoint::kKey, "GET", parent) { }

CRequestZeroPush::CRequestZeroPush(QObject* parent) : CKeyRequest(net::endpoint::kKey, "PUT", parent) { }

void CRequestZeroPush::buildBody()
{
    setBody(QJsonDocument(QJsonObject{{QStringLiteral("key_dict"), QJsonObject::fromVariantMap(m_keyDict)}}).toJson());
}

CRequestZeroModify::CRequestZeroModify(QObject* parent) : CKeyRequest(net::endpoint::kKey, "POST", parent) { }

void CRequestZeroModify::buildBody()
{
    setBody(QJsonDocument(QJsonObject{{QStringLiteral("key_dict"), QJsonObject::fromVariantMap(m_keyDict)},
                              {QStringLiteral("last_pwd_hash"), m_lastPinHash}})
                .toJson());
    // The digest is overwritten with NULs and then emptied right after serialising, so the member
    // no longer holds it once the body exists.
    m_lastPinHash.fill(QLatin1Char('\0'));
    m_lastPinHash.clear();
}

CRequestZeroRevert::CRequestZeroRevert(QObject* parent) : CKeyRequest(net::endpoint::kRevertKey, "POST", parent) { }

void CRequestZeroRevert::buildBody()
{
    QJsonObject object{{QStringLiteral("key_dict"), QJsonObject::fromVariantMap(m_keyDict)}};
    // An empty proof leaves "pwd_hash_cipher" out, so the body holds "key_dict" alone; the
    // password member is blanked either way, before the body is set.
    const QString proof = net::sealedPasswordProof(m_password);
    if (!proof.isEmpty())
        object.insert(QStringLiteral("pwd_hash_cipher"), proof);
    m_password.fill(QLatin1Char('\0'));
    m_password.clear();
    setBody(QJsonDocument(object).toJson());
}
