// The account and service requests: start-up data (init/), sign-in (login_v2/), registration
// (register/), password reset mail (forget_pwd/), clearing the account's history at the
// service (clear_history/), the update check (check_version/) and the service's public key
// (public_key/). Each differs from CBaseRequest only in path, parameters, body and what its
// reply changes in the settings.
//
// Rules: a reply changes settings only when it is a JSON object with an integer "code" (see
// CBaseRequest::parseObject); a sign-in or registration stores "user_token", "user_id" and
// "user_email" only for "code" 0 with a "token". The account password never leaves the
// machine: sign-in sends its MD5 sealed to the service key, registration its MD5 (over TLS).
#pragma once

#include "net/baserequest.h"

// GET init/: the service's public key, help page and start-up data; reports an expired token.
class CInitRequest : public CBaseRequest {
    Q_OBJECT
public:
    explicit CInitRequest(QObject* parent = nullptr);
    QString deviceName() const { return m_deviceName; }

protected:
    void buildUrl() override;
    bool canSend() override { return true; }
    QVariant parseReply(const QByteArray& body) override;

private:
    QString m_deviceName;
};

// POST login_v2/ with {"username", "pwd_hash": Base64(sealed MD5 hex of the password)}.
class CLoginRequest : public CBaseRequest {
    Q_OBJECT
public:
    explicit CLoginRequest(QObject* parent = nullptr);
    void setUsername(const QString& username) { m_username = username; }
    QString username() const { return m_username; }
    void setPassword(const QString& password) { m_password = password; }
    void setDeviceName(const QString& name) { m_deviceName = name; }

protected:
    void buildUrl() override;
    void buildBody() override;
    bool canSend() override { return true; }
    QVariant parseReply(const QByteArray& body) override;

private:
    QString m_username;
    QString m_password;
    QString m_deviceName;
};

// GET register/ with the e-mail, the MD5 hex of the password (computed by the caller) and the
// device name.
class CRegisterrequest : public CBaseRequest {
    Q_OBJECT
public:
    explicit CRegisterrequest(QObject* parent = nullptr);
    void setUsername(const QString& username) { m_username = username; }
    QString username() const { return m_username; }
    void setPasswordHash(const QString& md5hex) { m_passwordHash = md5hex; }
    void setDeviceName(const QString& name) { m_deviceName = name; }

protected:
    void buildUrl() override;
    bool canSend() override { return true; }
    QVariant parseReply(const QByteArray& body) override;

private:
    QString m_username;
    QString m_passwordHash;
    QString m_deviceName;
};

// GET forget_pwd/: the service mails a reset link.
class CRequestFindPwd : public CBaseRequest {
    Q_OBJECT
public:
    explicit CRequestFindPwd(QObject* parent = nullptr);
    void setEmail(const QString& email) { m_email = email; }

protected:
    void buildUrl() override;
    bool canSend() override { return true; }
    QVariant parseReply(const QByteArray& body) override;

private:
    QString m_email;
};

// GET clear_history/: signed in with an active key (the base rule); the map only for "code" 0.
class CClearHistoryRequest : public CBaseRequest {
    Q_OBJECT
public:
    explicit CClearHistoryRequest(QObject* parent = nullptr);

protected:
    QVariant parseReply(const QByteArray& body) override;
};

// GET check_version/: the newest published client.
class CRequestCheckUpdate : public CBaseRequest {
    Q_OBJECT
public:
    explicit CRequestCheckUpdate(QObject* parent = nullptr);

protected:
    void buildUrl() override;
    bool canSend() override { return true; }
    QVariant parseReply(const QByteArray& body) override;
};

// GET public_key/: stores the service's 32-byte public key as "server_public_key".
class CRequestSyncPublicKey : public CBaseRequest {
    Q_OBJECT
public:
    explicit CRequestSyncPublicKey(QObject* parent = nullptr);

protected:
    void buildUrl() override;
    bool canSend() override { return true; }
    QVariant parseReply(const QByteArray& body) override;
};

namespace net {
// Lower-case hex MD5 of the UTF-8 bytes: the account password proof before sealing.
QString passwordMd5(const QString& password);
// Base64 of the MD5 hex sealed to the stored "server_public_key"; empty when no usable key is
// stored.
QString sealedPasswordProof(const QString& password);
} // namespace net
