/*
 * Implements the file transfer requests. An upload runs in two steps: beginUpload checks the item
 * and asks for an upload token, then requestUploadTokenFinish turns the token into a multipart
 * form posted to the host the token names, and parseReply reads that host's answer. Every refusal
 * along the way is reported as a null result through responseData, so the caller's finish slot
 * runs for refusals as well as for answers. The download request builds its query on the base
 * query URL and hands the body to syncapply::restoreDownload.
 */
#include "net/filerequests.h"

#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "net/endpoints.h"
#include "net/syncapply.h"
#include "net/tls.h"
#include "store/syncqueries.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUuid>

// ---- token ----

CGetUploadTokenRequest::CGetUploadTokenRequest(
    const History& item, const QString& fileHash, const QString& fileId, QObject* parent)
    : CBaseRequest(net::endpoint::kUploadToken, "GET", parent), m_history(item), m_fileHash(fileHash), m_fileId(fileId)
{
}

// The base URL is built first, and then file_id and file_hash are appended as query items.
void CGetUploadTokenRequest::buildUrl()
{
    CBaseRequest::buildUrl();
    addQuery(QStringLiteral("file_id"), m_fileId);
    addQuery(QStringLiteral("file_hash"), m_fileHash);
}

QVariant CGetUploadTokenRequest::parseReply(const QByteArray& body)
{
    const QVariant parsed = parseObject(body);
    // A body that is not an object, or is an empty object, gives null, and the upload treats that
    // as having no token.
    if (parsed.toMap().isEmpty())
        return {};
    return parsed;
}

// ---- upload ----

CRequestUploadFile::CRequestUploadFile(
    const History& item, const QString& fileHash, const QString& fileId, QObject* parent)
    : CBaseRequest(parent), m_history(item), m_fileHash(fileHash), m_fileId(fileId)
{
    // This request has no endpoint path: its URL is the host named by the token, which
    // requestUploadTokenFinish sets.
    setMethod(QStringLiteral("POST"));
}

// Every early exit below ends here, so the caller's finish slot runs with a null result. A null
// why logs nothing.
void CRequestUploadFile::refuse(const char* why)
{
    if (why)
        qInfo("%s", why);
    emit responseData(this, QVariant());
}

void CRequestUploadFile::beginUpload()
{
    if (!canSend())
        return refuse("upload token stop by can't continue request");
    // An oversized file is refused without a log line.
    if (m_history.file_size > syncstore::kMaxSyncSize)
        return refuse(nullptr);
    // Secrecy is checked twice: on the row itself and in the store by hash.
    if (m_history.secert || syncstore::isSecret(m_fileHash))
        return refuse("upload stop: the item is secret");
    if (!syncapply::isFileHash(m_fileHash))
        return refuse("upload stop: not a file hash");
    // Only items tagged "enc" go further, and their key hash must be non-empty and equal to the
    // active key's hash.
    if (syncapply::typeTags(m_history.type).contains(QLatin1String("enc"))) {
        if (m_history.key_hash.isEmpty())
            return refuse("upload token stop by key hash empty");
        if (m_history.key_hash != Singleton<ZeroManager>::shared()->keyHash()) {
            // Pushed under an earlier key: posted again under the current one.
            syncstore::makeLocalOnly(m_fileHash, true);
            return refuse("upload token stop by keys not equal");
        }
    } else {
        return refuse("upload stop: the item is not an encrypted type");
    }
    // The token request is a child of this request, so it cannot outlive the upload.
    auto* token = new CGetUploadTokenRequest(m_history, m_fileHash, m_fileId, this);
    connect(token, &CBaseRequest::responseData, this, &CRequestUploadFile::requestUploadTokenFinish);
    token->start();
}

void CRequestUploadFile::requestUploadTokenFinish(CBaseRequest* callrequest, QVariant data)
{
    callrequest->deleteLater();
    // With no reply, the token request was never sent, so there is no status to inspect.
    if (!callrequest->reply())
        return refuse(nullptr);
    const int status = callrequest->httpStatus();
    // A 404 means the service does not know the item, so its hash is marked local-only with false
    // and the upload stops.
    if (status == 404) {
        if (!m_history.isEmpty())
            syncstore::makeLocalOnly(m_fileHash, false);
        return refuse("upload stop by 404");
    }
    if (status == 401) {
        clipUtils::logout();
        return refuse("upload stop by 401");
    }
    if (callrequest->hasNetworkError())
        return refuse("upload stop by network error");
    const QVariantMap token = data.toMap();
    if (token.isEmpty())
        return refuse(nullptr);

    const QUrl host(token.value(QStringLiteral("host")).toString());
    if (!host.isValid() || host.scheme() != QLatin1String("https")) {
        // The form carries a signed policy: it goes over verified TLS or not at all.
        return refuse("upload stop: the upload host is not an HTTPS address");
    }
    const QString source = syncapply::uploadSource(m_history);
    if (source.isEmpty())
        return refuse(nullptr);
    auto* file = new QFile(source);
    if (!file->open(QIODevice::ReadOnly)) {
        delete file;
        return refuse("upload stop: the file cannot be read");
    }

    // The boundary is the hex MD5 of a fresh UUID, which is 32 hex characters. The Content-Type
    // header below must repeat the same "--"-prefixed value that setBoundary receives.
    const QByteArray boundary
        = QCryptographicHash::hash(QUuid::createUuid().toString().toUtf8(), QCryptographicHash::Md5).toHex();
    auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    form->setBoundary("--" + boundary);
    // Each field is a plain form-data part whose body is the token value in UTF-8; a key missing
    // from the token gives an empty field.
    const auto addField = [form](const char* name, const QString& value) {
        QHttpPart part;
        part.setRawHeader("Content-Disposition", QByteArray("form-data; name=\"") + name + '"');
        part.setBody(value.toUtf8());
        form->append(part);
    };
    addField("key", token.value(QStringLiteral("key")).toString());
    addField("policy", token.value(QStringLiteral("policy")).toString());
    addField("callback", token.value(QStringLiteral("callback")).toString());
    addField("OSSAccessKeyId", token.value(QStringLiteral("accessid")).toString());
    addField("Signature", token.value(QStringLiteral("signature")).toString());
    addField("success_action_status", QStringLiteral("200"));
    QHttpPart filePart;
    filePart.setRawHeader("Content-Disposition",
        "form-data; name=\"file\"; filename=\"" + token.value(QStringLiteral("file_name")).toString().toUtf8() + '"');
    filePart.setRawHeader("Content-Type", "application/octst-stream");
    // The file is streamed from disk instead of being read into memory, and parenting it to the
    // form frees it together with the form.
    filePart.setBodyDevice(file);
    file->setParent(form);
    form->append(filePart);

    QNetworkRequest request(host);
    request.setSslConfiguration(net::tlsConfiguration());
    request.setRawHeader("Accept", "*/*");
    request.setHeader(QNetworkRequest::ContentTypeHeader, "multipart/form-data; boundary=--" + boundary);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    qDebug("request url is : %s", qPrintable(host.toString(QUrl::RemoveQuery)));
    QNetworkReply* reply = manager()->post(request, form);
    // The form must live until the post ends, so it is parented to the reply and freed with it.
    form->setParent(reply);
    track(reply);
}

QVariant CRequestUploadFile::parseReply(const QByteArray& body)
{
    const QVariant parsed = parseObject(body);
    if (parsed.isNull())
        return {};
    // Here a missing code counts as -1, so only an explicit {"code": 0} is success, unlike the
    // favourites reply.
    const int code = codeOf(parsed.toMap(), -1);
    if (code != 0)
        return code;
    // An empty item skips the store update but still returns 0.
    if (!m_history.isEmpty())
        History::setRemoteFileReady(true, m_fileHash, m_history.key_hash);
    return 0;
}

// ---- download ----

CRequestDownloadFile::CRequestDownloadFile(const History& item, const QString& fileHash, int fileId, QObject* parent)
    : CBaseRequest(net::endpoint::kDownloadFile, "GET", parent), m_history(item), m_fileHash(fileHash), m_fileId(fileId)
{
}

void CRequestDownloadFile::buildUrl()
{
    // Unlike the token request, this one does not call the base buildUrl, so user_token is added
    // here by hand.
    setUrl(baseQueryUrl());
    addQuery(QStringLiteral("file_id"), QString::number(m_fileId));
    addQuery(QStringLiteral("file_hash"), m_fileHash);
    addQuery(QStringLiteral("user_token"), userToken());
}

QVariant CRequestDownloadFile::parseReply(const QByteArray& body)
{
    // An empty body is not passed on, so nothing is written to disk for it.
    if (!body.isEmpty())
        syncapply::restoreDownload(body, m_history);
    return {};
}
