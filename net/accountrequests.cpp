/*
 * Builds the account service's requests on top of CBaseRequest: each class sets its endpoint and
 * method, fills its query or body in buildUrl/buildBody and turns the reply into a value with
 * parseObject. The init/ and public_key/ replies store the service key under "server_public_key",
 * and sealedPasswordProof reads it back. A sign-in body therefore carries a proof only after one
 * of them has stored a 32-byte key. Sign-in and registration replies both go through storeSignIn,
 * which writes the token, user id, e-mail and broker password into the settings.
 */
#include "net/accountrequests.h"

#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "net/endpoints.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kServerPublicKey = QStringLiteral("server_public_key");

// The service key as stored: 32 raw bytes, or empty for anything else.
QByteArray decodePublicKey(const QVariant& value)
{
    // A missing or non-string value decodes to an empty array, returned as is without a warning; a
    // padded 44-character Base64 text decodes to the 32 bytes kept.
    const QByteArray key = QByteArray::fromBase64(value.toString().toLatin1());
    if (!key.isEmpty() && key.size() != 32) {
        qWarning("the service public key is %lld bytes, not 32: not stored", static_cast<long long>(key.size()));
        return {};
    }
    return key;
}

// The sign-in and registration reply: code 0 with a token signs the user in.
void storeSignIn(const QVariantMap& reply, const QString& username)
{
    // A non-zero code or a reply without "token" stores nothing, and the caller still gets the
    // parsed map.
    if (reply.value(QStringLiteral("code")).toInt() != 0 || !reply.contains(QStringLiteral("token")))
        return;
    const QString token = reply.value(QStringLiteral("token")).toString();
    bool idOk = false;
    const qlonglong id = reply.value(QStringLiteral("user_id")).toLongLong(&idOk);
    // The id must convert to a positive integer: "abc", 0 or -1 store nothing, and neither does an
    // empty token.
    if (token.isEmpty() || !idOk || id <= 0) {
        qWarning("sign-in reply without a usable token or user id: nothing stored");
        return;
    }
    // The token signs requests in the user's name: the file that keeps it is owner-only first.
    crypto::restrictSettingsFile();
    clipUtils::setValue(QStringLiteral("user_token"), token);
    clipUtils::setValue(QStringLiteral("user_id"), QString::number(id));
    clipUtils::setValue(QStringLiteral("user_email"), username);
    // A service that issues per-device broker credentials: the channel logs in with them.
    clipUtils::setMqttDevicePassword(reply.value(QStringLiteral("mqtt_password")).toString());
}

} // namespace

namespace net {

QString passwordMd5(const QString& password)
{
    // toHex gives lower-case digits, so the proof is always 32 characters from 0-9a-f.
    return QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString sealedPasswordProof(const QString& password)
{
    // Empty until an init/ or public_key/ reply has stored a key, and again after an init/ reply
    // without a usable one.
    const QByteArray publicKey = clipUtils::value(kServerPublicKey).toByteArray();
    if (publicKey.isEmpty())
        return {};
    const QByteArray sealed = Singleton<ZeroManager>::shared()->seal(passwordMd5(password).toUtf8(), publicKey);
    // An empty seal result yields an empty proof, the same as a missing key.
    return sealed.isEmpty() ? QString() : QString::fromLatin1(sealed.toBase64());
}

} // namespace net

// ---- init/ ----------------------------------------------------------------------------------

CInitRequest::CInitRequest(QObject* parent)
    : CBaseRequest(net::endpoint::kInit, "GET", parent), m_deviceName(clipUtils::localDeviceName())
{
}

void CInitRequest::buildUrl()
{
    setUrl(baseQueryUrl());
    addQuery(QStringLiteral("device_name"), m_deviceName);
    // The token is added only while signed in; the device name is always sent.
    if (clipUtils::isLogin())
        addQuery(QStringLiteral("user_token"), clipUtils::userToken());
}

QVariant CInitRequest::parseReply(const QByteArray& body)
{
    const QVariant parsed = parseObject(body);
    if (parsed.isNull())
        return parsed;
    const QVariantMap reply = parsed.toMap();
    // Stored whatever the reply's code: a missing or wrong-sized key replaces the stored one with
    // an empty value, and sealedPasswordProof then returns empty until a key is stored again.
    clipUtils::setValue(kServerPublicKey, decodePublicKey(reply.value(QStringLiteral("public_key"))));
    clipUtils::setValue(QStringLiteral("e2eePage"), reply.value(QStringLiteral("e2ee")).toString());
    return reply;
}

// ---- login_v2/ ------------------------------------------------------------------------------

CLoginRequest::CLoginRequest(QObject* parent)
    : CBaseRequest(net::endpoint::kLogin, "POST", parent), m_deviceName(clipUtils::localDeviceName())
{
}

void CLoginRequest::buildUrl()
{
    setUrl(baseQueryUrl());
    addQuery(QStringLiteral("device_name"), m_deviceName);
}

void CLoginRequest::buildBody()
{
    QJsonObject object{{QStringLiteral("username"), m_username}};
    const QString proof = net::sealedPasswordProof(m_password);
    // Without a proof the body holds only "username", so the service receives no password digest
    // at all.
    if (!proof.isEmpty())
        object.insert(QStringLiteral("pwd_hash"), proof);
    setBody(QJsonDocument(object).toJson(QJsonDocument::Indented));
    // The cleartext is overwritten and dropped right after the body is built, so it is held only
    // between setPassword and the first start().
    m_password.fill(QLatin1Char('\0'));
    m_password.clear();
}

QVariant CLoginRequest::parseReply(const QByteArray& body)
{
    const QVariant parsed = parseObject(body);
    // The map is returned whatever its code, so the caller can show the service's message;
    // storeSignIn alone decides whether anything is stored.
    if (!parsed.isNull())
        storeSignIn(parsed.toMap(), m_username);
    return parsed;
}

// ---- register/ ------------------------------------------------------------------------------

CRegisterrequest::CRegisterrequest(QObject* parent)
    : CBaseRequest(net::endpoint::kRegister, "GET", parent), m_deviceName(clipUtils::localDeviceName())
{
}

void CRegisterrequest::buildUrl()
{
    setUrl(baseQueryUrl());
    addQuery(QStringLiteral("username"), m_username);
    addQuery(QStringLiteral("pwd_hash"), m_passwordHash);
    addQuery(QStringLiteral("device_name"), m_deviceName);
}

QVariant CRegisterrequest::parseReply(const QByteArray& body)
{
    const QVariant parsed = parseObject(body);
    if (!parsed.isNull())
        storeSignIn(parsed.toMap(), m_username);
    return parsed;
}

// ---- forget_pwd/ ----------------------------------------------------------------------------

CRequestFindPwd::CRequestFindPwd(QObject* parent) : CBaseRequest(net::endpoint::kForgetPassword, "GET", parent) { }

void CRequestFindPwd::buildUrl()
{
    setUrl(baseQueryUrl());
    addQuery(QStringLiteral("user_email"), m_email);
}

QVariant CRequestFindPwd::parseReply(const QByteArray& body) { return parseObject(body); }

// ---- clear_history/ -------------------------------------------------------------------------

CClearHistoryRequest::CClearHistoryRequest(QObject* parent) : CBaseRequest(net::endpoint::kClearHistory, "GET", parent)
{
}

// No buildUrl or canSend override here: the base adds the user token to the query and sends only
// while signed in with an active key.
QVariant CClearHistoryRequest::parseReply(const QByteArray& body)
{
    const QVariant parsed = parseObject(body);
    // A non-zero code is reported as null, the same value a transport failure gives.
    if (parsed.isNull() || codeOf(parsed.toMap()) != 0)
        return {};
    return parsed;
}

// ---- check_version/ -------------------------------------------------------------------------

CRequestCheckUpdate::CRequestCheckUpdate(QObject* parent)
    : CBaseRequest(net::endpoint::kCheckVersion, "GET", parent) { }

// Only the common query: no user token is sent.
void CRequestCheckUpdate::buildUrl() { setUrl(baseQueryUrl()); }

QVariant CRequestCheckUpdate::parseReply(const QByteArray& body) { return parseObject(body); }

// ---- public_key/ ----------------------------------------------------------------------------

CRequestSyncPublicKey::CRequestSyncPublicKey(QObject* parent) : CBaseRequest(net::endpoint::kPublicKey, "GET", parent)
{
}

void CRequestSyncPublicKey::buildUrl() { setUrl(baseQueryUrl()); }

QVariant CRequestSyncPublicKey::parseReply(const QByteArray& body)
{
    const QVariant parsed = parseObject(body);
    if (parsed.isNull())
        return parsed;
    const QVariantMap reply = parsed.toMap();
    // Unlike init/, a non-zero code or an unusable key leaves the stored key untouched, so this
    // reply never clears it.
    if (codeOf(reply) == 0) {
        const QByteArray key = decodePublicKey(reply.value(QStringLiteral("public_key")));
        if (!key.isEmpty())
            clipUtils::setValue(kServerPublicKey, key);
    }
    return reply;
}
