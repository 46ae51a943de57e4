// The client side of ServerFixture: HTTPS requests shaped like nubo-desk's, and the key records
// and sealed proofs of the client's cryptography.
#include "tests/support/serverfixture.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <sodium.h>

namespace servertest {

namespace {

QString hex(const unsigned char* p, size_t n)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(p), int(n)).toHex());
}

QByteArray le64(qint64 v)
{
    QByteArray b(8, '\0');
    for (int i = 0; i < 8; ++i)
        b[i] = char((quint64(v) >> (8 * i)) & 0xff);
    return b;
}

QString keyedHash(const QByteArray& data, const QByteArray& key)
{
    unsigned char out[32];
    crypto_generichash(out, 32, reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()),
        reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()));
    return hex(out, 32);
}

QJsonObject dictOf(const KeyMaterial& k, const QByteArray& cipher, qint64 cipherTs)
{
    return QJsonObject{
        {QStringLiteral("key_timestamp"), k.keyTimestamp},
        {QStringLiteral("key_hash"), keyedHash(k.key + le64(k.keyTimestamp), k.key)},
        {QStringLiteral("cipher"), QString::fromLatin1(cipher.toBase64())},
        {QStringLiteral("cipher_timestamp"), cipherTs},
        {QStringLiteral("cipher_hash"), keyedHash(cipher + le64(cipherTs), k.key)},
        {QStringLiteral("version"), QStringLiteral("1.0")},
        {QStringLiteral("platform"), QStringLiteral("windows_10.0")},
    };
}

QByteArray pinDigest(const QString& pin)
{
    const QByteArray p = pin.toUtf8();
    QByteArray d(32, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(d.data()), 32,
        reinterpret_cast<const unsigned char*>(p.constData()), size_t(p.size()), nullptr, 0);
    return d;
}

QByteArray secretbox(const QByteArray& key, const QByteArray& digest)
{
    QByteArray c(48, '\0');
    const auto* d = reinterpret_cast<const unsigned char*>(digest.constData());
    crypto_secretbox_easy(
        reinterpret_cast<unsigned char*>(c.data()), reinterpret_cast<const unsigned char*>(key.constData()), 32, d, d);
    return c;
}

} // namespace

Reply ServerFixture::raw(const QString& method, const QString& url, const QByteArray& body,
    const QList<QPair<QByteArray, QByteArray>>& headers)
{
    QNetworkRequest req(QUrl(url, QUrl::TolerantMode));
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(ssl.caCertificates() + QSslCertificate::fromPath(dataDir() + QStringLiteral("/tls/ca.crt")));
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    req.setSslConfiguration(ssl);
    req.setRawHeader("User-Agent", "Windows Nubo-desk 1.0");
    for (const auto& h : headers)
        req.setRawHeader(h.first, h.second);
    // A network manager belongs to one thread: requests from worker threads bring their own.
    std::unique_ptr<QNetworkAccessManager> own;
    QNetworkAccessManager* nam = nam_.get();
    if (QThread::currentThread() != nam->thread()) {
        own = std::make_unique<QNetworkAccessManager>();
        nam = own.get();
    }
    QNetworkReply* r = nullptr;
    if (method == QLatin1String("GET"))
        r = nam->get(req);
    else if (method == QLatin1String("DELETE"))
        r = nam->deleteResource(req);
    else if (method == QLatin1String("PUT"))
        r = nam->put(req, body);
    else
        r = nam->post(req, body);
    QEventLoop loop;
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    if (!r->isFinished())
        loop.exec();
    Reply out;
    out.status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = r->readAll();
    const QJsonDocument doc = QJsonDocument::fromJson(out.body);
    if (doc.isObject())
        out.json = doc.object();
    if (own)
        delete r;
    else
        r->deleteLater();
    return out;
}

Reply ServerFixture::call(const QString& method, const QString& path, const Device& d, const QString& extra,
    const QByteArray& body, bool withUserToken)
{
    return callAt(baseUrl(), method, path, d, extra, body, withUserToken);
}

Reply ServerFixture::callAt(const QString& base, const QString& method, const QString& path, const Device& d,
    const QString& extra, const QByteArray& body, bool withUserToken)
{
    // Exactly the client's URL: unencoded common query, key hashes while a key is held.
    QString url = base + path + QStringLiteral("?version=2.2.1&device_token=") + d.deviceToken
        + QStringLiteral("&device_type=windows_10.0.19045&encrypt=1");
    if (!d.keyHash.isEmpty())
        url += QStringLiteral("&key_hash=") + d.keyHash + QStringLiteral("&cipher_hash=") + d.cipherHash;
    if (withUserToken)
        url += QStringLiteral("&user_token=") + d.userToken;
    url += extra;
    QList<QPair<QByteArray, QByteArray>> headers;
    if (method == QLatin1String("POST"))
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    return raw(method, url, body, headers);
}

Reply ServerFixture::upload(const QJsonObject& token, const QByteArray& file)
{
    // The client's form: its boundary, its part order, its (misspelt) content type.
    const QByteArray boundary
        = QCryptographicHash::hash(QUuid::createUuid().toString().toUtf8(), QCryptographicHash::Md5).toHex();
    QByteArray body;
    auto part = [&](const QByteArray& disposition, const QByteArray& value, const QByteArray& type = {}) {
        body += "----" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n";
        if (!type.isEmpty())
            body += "Content-Type: " + type + "\r\n";
        body += "\r\n" + value + "\r\n";
    };
    auto field = [&](const char* name) { return token.value(QLatin1String(name)).toString().toUtf8(); };
    part("form-data; name=\"key\"", field("key"));
    part("form-data; name=\"policy\"", field("policy"));
    part("form-data; name=\"callback\"", field("callback"));
    part("form-data; name=\"OSSAccessKeyId\"", field("accessid"));
    part("form-data; name=\"Signature\"", field("signature"));
    part("form-data; name=\"success_action_status\"", "200");
    part("form-data; name=\"file\"; filename=\"" + field("file_name") + "\"", file, "application/octst-stream");
    body += "----" + boundary + "--\r\n";
    return raw(QStringLiteral("POST"), token.value(QStringLiteral("host")).toString(), body,
        {{"Accept", "*/*"}, {"Content-Type", "multipart/form-data; boundary=--" + boundary}});
}
QString ServerFixture::newDeviceToken() { return QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128)); }

QString ServerFixture::md5hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QByteArray ServerFixture::serverPublicKey()
{
    if (serverKey_.isEmpty()) {
        Device anon;
        anon.deviceToken = newDeviceToken();
        const Reply r = call(QStringLiteral("GET"), QStringLiteral("public_key/"), anon, {}, {}, false);
        serverKey_ = QByteArray::fromBase64(r.json.value(QStringLiteral("public_key")).toString().toLatin1());
    }
    return serverKey_;
}

QString ServerFixture::seal(const QByteArray& plain)
{
    const QByteArray pk = serverPublicKey();
    QByteArray out(plain.size() + int(crypto_box_SEALBYTES), '\0');
    if (pk.size() != 32)
        return {};
    crypto_box_seal(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(plain.constData()), size_t(plain.size()),
        reinterpret_cast<const unsigned char*>(pk.constData()));
    return QString::fromLatin1(out.toBase64());
}

bool ServerFixture::registerDevice(Device* d, const QString& email, const QString& password)
{
    if (d->deviceToken.isEmpty())
        d->deviceToken = newDeviceToken();
    const Reply r = call(QStringLiteral("GET"), QStringLiteral("register/"), *d,
        QStringLiteral("&username=%1&pwd_hash=%2&device_name=host-%3")
            .arg(email, md5hex(password), d->deviceToken.left(6)),
        {}, false);
    if (r.status != 200 || r.code() != 0)
        return false;
    d->userToken = r.json.value(QStringLiteral("token")).toString();
    d->userId = r.json.value(QStringLiteral("user_id")).toInteger();
    return true;
}

bool ServerFixture::login(Device* d, const QString& email, const QString& password)
{
    if (d->deviceToken.isEmpty())
        d->deviceToken = newDeviceToken();
    const QJsonObject body{
        {QStringLiteral("username"), email}, {QStringLiteral("pwd_hash"), seal(md5hex(password).toUtf8())}};
    const Reply r = call(QStringLiteral("POST"), QStringLiteral("login_v2/"), *d,
        QStringLiteral("&device_name=host-") + d->deviceToken.left(6),
        QJsonDocument(body).toJson(QJsonDocument::Indented), false);
    if (r.status != 200 || r.code() != 0)
        return false;
    d->userToken = r.json.value(QStringLiteral("token")).toString();
    d->userId = r.json.value(QStringLiteral("user_id")).toInteger();
    return true;
}

KeyMaterial ServerFixture::newKey(const QString& pin)
{
    KeyMaterial k;
    k.key = QByteArray(32, '\0');
    crypto_secretstream_xchacha20poly1305_keygen(reinterpret_cast<unsigned char*>(k.key.data()));
    k.keyTimestamp = QDateTime::currentSecsSinceEpoch();
    k.pinDigest = pinDigest(pin);
    k.dict = dictOf(k, secretbox(k.key, k.pinDigest), k.keyTimestamp);
    return k;
}

KeyMaterial ServerFixture::changePin(const KeyMaterial& old, const QString& newPin)
{
    KeyMaterial k = old;
    k.pinDigest = pinDigest(newPin);
    k.dict = dictOf(k, secretbox(k.key, k.pinDigest), QDateTime::currentSecsSinceEpoch() + 1);
    return k;
}

QString ServerFixture::pinHash(const QString& pin) { return QString::fromLatin1(pinDigest(pin).toBase64()); }

QString ServerFixture::encryptedPreview(const QString& text)
{
    const QByteArray plain = text.toUtf8();
    QByteArray out(24 + plain.size() + 17, '\0');
    randombytes_buf(out.data(), size_t(out.size()));
    return QString::fromLatin1(out.toBase64());
}

} // namespace servertest
