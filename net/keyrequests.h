// The key-exchange requests: fetch the account's stored cipher (GET key/), store a first key
// (PUT key/), replace the cipher after a PIN change (POST key/) and destroy the encrypted
// archive with a new key (POST revert_key/). The service's public key is CRequestSyncPublicKey
// (net/accountrequests.h).
//
// Rules: these need a signed-in user but no active key (they are how a key comes to exist);
// the bodies carry the key dictionary, the PIN digest of a PIN change ("last_pwd_hash") and the
// sealed account password proof of a reset: never log a body. A reply is a map only when it is
// a JSON object with an integer "code".
#pragma once

#include "net/baserequest.h"

#include <QVariantMap>

// Shared by the four: signed in is enough; the user token in the URL; the reply as a map.
class CKeyRequest : public CBaseRequest {
    Q_OBJECT
public:
    using CBaseRequest::CBaseRequest;

protected:
    bool canSend() override;
    QVariant parseReply(const QByteArray& body) override;
};

// GET key/: "code" 0 with the "cipher" object, or 404 when the account has no key.
class CRequestZeroGet : public CKeyRequest {
    Q_OBJECT
public:
    explicit CRequestZeroGet(QObject* parent = nullptr);
};

// PUT key/ {"key_dict"}: the first key of the account.
class CRequestZeroPush : public CKeyRequest {
    Q_OBJECT
public:
    explicit CRequestZeroPush(QObject* parent = nullptr);
    void setKeyDict(const QVariantMap& dict) { m_keyDict = dict; }

protected:
    void buildBody() override;

private:
    QVariantMap m_keyDict;
};

// POST key/ {"key_dict", "last_pwd_hash"}: the same key under a new PIN; 401 = wrong PIN.
class CRequestZeroModify : public CKeyRequest {
    Q_OBJECT
public:
    explicit CRequestZeroModify(QObject* parent = nullptr);
    void setKeyDict(const QVariantMap& dict) { m_keyDict = dict; }
    void setLastPinHash(const QString& pinHash) { m_lastPinHash = pinHash; }

protected:
    void buildBody() override;

private:
    QVariantMap m_keyDict;
    QString m_lastPinHash;
};

// POST revert_key/ {"key_dict", "pwd_hash_cipher"}: a new key, the archive destroyed; -5 =
// wrong account password. The proof is sealed to the stored service key; without one the body
// holds "key_dict" alone.
class CRequestZeroRevert : public CKeyRequest {
    Q_OBJECT
public:
    explicit CRequestZeroRevert(QObject* parent = nullptr);
    void setKeyDict(const QVariantMap& dict) { m_keyDict = dict; }
    void setAccountPassword(const QString& password) { m_password = password; }

protected:
    void buildBody() override;

private:
    QVariantMap m_keyDict;
    QString m_password;
};
