/*
 * Runs one HTTPS call for the account service and reports it once. The constructor copies the base
 * URL, device token, version, platform name and user token from the settings and takes the calling
 * thread's shared connection manager. start() calls buildUrl, buildBody and canSend in that order,
 * refuses anything but an https URL, and sends with the method. The reply's finished signal
 * reaches requestFinish, which checks the transport error and HTTP 200 before handing the body to
 * parseReply; finishWith emits responseData, guarded by m_reported so each start() reports at most
 * once.
 */
#include "net/baserequest.h"

#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "net/tls.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSslError>
#include <QThread>
#include <QUrl>

namespace {

// A stuck connection must not leave a window disabled for good.
constexpr int kTransferTimeoutMs = 30000;

// Error texts of the network layer quote the URL; its query carries the user token and digests.
QString scrubbed(QString text)
{
    // Replaces everything from a "?" up to the next blank: "host/init/?version=1&user_token=abc
    // timed out" becomes "host/init/?... timed out".
    static const QRegularExpression query(QStringLiteral("\\?\\S*"));
    return text.replace(query, QStringLiteral("?..."));
}

QString pathOf(const QString& url)
{
    const QUrl u(url);
    // Host and path only, never the scheme or query, so a logged URL carries no token or digest.
    return u.isValid() ? u.host() + u.path() : QStringLiteral("(invalid url)");
}

} // namespace

// Delegates to the main constructor first, so the settings copies and the manager are in place
// before path and method are set.
CBaseRequest::CBaseRequest(const char* path, const char* method, QObject* parent) : CBaseRequest(parent)
{
    m_path = QString::fromLatin1(path);
    m_method = QString::fromLatin1(method);
}

namespace {

// One connection manager per thread, shared by the requests made on it: its TCP and TLS
// connections stay open and are reused. A manager of each request's own opened a fresh
// connection per call, about 50 ms each on loopback, and a copy reaches another device through
// four calls in a row. It lives as long as its thread (on the GUI thread: the application).
QNetworkAccessManager* threadManager()
{
    // A null QPointer, before the first call or after the manager was deleted, makes a new manager
    // for this thread.
    thread_local QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager;
        manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        QCoreApplication* app = QCoreApplication::instance();
        // On the application's thread the application owns the manager; on any other thread it is
        // deleted when that thread finishes.
        if (app && app->thread() == QThread::currentThread())
            manager->setParent(app);
        else
            QObject::connect(QThread::currentThread(), &QThread::finished, manager, &QObject::deleteLater);
    }
    return manager;
}

} // namespace

CBaseRequest::CBaseRequest(QObject* parent)
    : QObject(parent),
      m_baseUrl(clipUtils::serviceBaseUrl()),
      m_deviceToken(clipUtils::deviceToken()),
      m_version(clipUtils::appVersion()),
      m_deviceType(clipUtils::platformName()),
      m_userToken(clipUtils::userToken()),
      m_manager(threadManager())
{
}

CBaseRequest::~CBaseRequest()
{
    // A reply still on its way is aborted when it is deleted; the shared manager stays.
    if (m_reply)
        m_reply->deleteLater();
}

void CBaseRequest::track(QNetworkReply* reply)
{
    // The lambda carries the reply, so requestFinish knows which reply finished; with this as
    // context the connection ends when the request is destroyed.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { requestFinish(reply); });
    // The errors are only logged: ignoreSslErrors is never called, so the reply finishes with an
    // error and requestFinish reports null.
    connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) {
        QStringList texts;
        for (const QSslError& e : errors)
            texts << e.errorString();
        qWarning().noquote() << "TLS verification failed for" << pathOf(m_url) << ":"
                             << texts.join(QStringLiteral("; "));
    });
}

// Only letters, digits and "-._~" pass unchanged: "a+b@c" becomes "a%2Bb%40c".
QString CBaseRequest::percent(const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

QString CBaseRequest::commonQuery() const
{
    QString q = QStringLiteral("?version=") + percent(m_version) + QStringLiteral("&device_token=")
        + percent(m_deviceToken) + QStringLiteral("&device_type=") + percent(m_deviceType)
        + QStringLiteral("&encrypt=1");
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    // The key digests join the query only while the key manager is active.
    if (keys->isActive())
        q += QStringLiteral("&key_hash=") + percent(keys->keyHash()) + QStringLiteral("&cipher_hash=")
            + percent(keys->cipherHash());
    return q;
}

QString CBaseRequest::baseQueryUrl() const { return m_baseUrl + m_path + commonQuery(); }

void CBaseRequest::addQuery(const QString& name, const QString& value)
{
    // Appends to whatever url holds, so buildUrl must reset it with setUrl or an assignment first,
    // or a second start() stacks the items twice.
    m_url += QLatin1Char('&') + name + QLatin1Char('=') + percent(value);
}

void CBaseRequest::buildUrl()
{
    // Uses the user token copied at construction, not the one current when start() runs.
    m_url = baseQueryUrl();
    addQuery(QStringLiteral("user_token"), m_userToken);
}

void CBaseRequest::buildBody() { }

bool CBaseRequest::canSend()
{
    // Checked after the URL and body are built; false makes start() emit null before it returns.
    if (!clipUtils::isLogin())
        return false;
    if (!Singleton<ZeroManager>::shared()->isActive()) {
        qWarning("requet stop by key empty");
        return false;
    }
    return true;
}

QVariant CBaseRequest::parseReply(const QByteArray&) { return {}; }

QVariant CBaseRequest::parseObject(const QByteArray& body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        qWarning("service reply is not a JSON object (%lld bytes)", static_cast<long long>(body.size()));
        return {};
    }
    const QJsonObject object = doc.object();
    const QJsonValue code = object.value(QStringLiteral("code"));
    // A "code" that is absent, a string or a fraction is not a reply of this service.
    if (!code.isDouble() || code.toDouble() != double(code.toInteger())) {
        qWarning("service reply has no integer \"code\"");
        return {};
    }
    return object.toVariantMap();
}

int CBaseRequest::codeOf(const QVariantMap& reply, int fallback)
{
    const auto it = reply.constFind(QStringLiteral("code"));
    if (it == reply.constEnd())
        return fallback;
    bool ok = false;
    const int code = it->toInt(&ok);
    return ok ? code : fallback;
}

void CBaseRequest::start()
{
    // Cleared so the same request can be started again and report again.
    m_reported = false;
    buildUrl();
    buildBody();
    if (!canSend()) {
        finishWith({});
        return;
    }

    // A URL that does not parse, or has any scheme but https, is never sent.
    const QUrl url = QUrl::fromEncoded(m_url.toUtf8(), QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https")) {
        qWarning().noquote() << "request refused: the service URL must be an https URL:" << pathOf(m_url);
        finishWith({});
        return;
    }
    qDebug().noquote() << "request url is:" << m_method << pathOf(m_url);

    QNetworkRequest request(url);
    request.setSslConfiguration(net::tlsConfiguration());
    request.setRawHeader("User-Agent", "Windows Nubo-desk 1.0");
    request.setTransferTimeout(kTransferTimeoutMs);

    QNetworkReply* reply = nullptr;
    // The method is compared case-sensitively: "get" is unknown and reports null.
    if (m_method == QLatin1String("GET")) {
        reply = m_manager->get(request);
    } else if (m_method == QLatin1String("PUT")) {
        reply = m_manager->put(request, m_body);
    } else if (m_method == QLatin1String("DELETE")) {
        reply = m_manager->deleteResource(request);
    } else if (m_method == QLatin1String("POST")) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        reply = m_manager->post(request, m_body);
    }
    if (!reply) {
        qWarning().noquote() << "request not sent: unknown method" << m_method;
        finishWith({});
        return;
    }
    m_reply = reply;
    track(reply);
}

void CBaseRequest::requestFinish(QNetworkReply* reply)
{
    // A reply other than the tracked one replaces it; the old one is deleted later, and httpStatus
    // then reads the new one.
    if (m_reply && m_reply != reply)
        m_reply->deleteLater();
    m_reply = reply;
    if (m_reported)
        return; // a late reply of a request that has already reported
    if (!reply) {
        finishWith({});
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qWarning().noquote() << "request failed:" << pathOf(m_url) << "HTTP" << httpStatus() << "-"
                             << scrubbed(reply->errorString());
        finishWith({});
        return;
    }
    // Any status but 200 fails, 204 included.
    if (httpStatus() != 200) {
        qWarning().noquote() << "request failed:" << pathOf(m_url) << "HTTP" << httpStatus();
        finishWith({});
        return;
    }
    finishWith(parseReply(reply->readAll()));
}

void CBaseRequest::finishWith(const QVariant& data)
{
    if (m_reported)
        return;
    m_reported = true;
    emit responseData(this, data);
}

int CBaseRequest::httpStatus() const
{
    if (!m_reply)
        return 0;
    return m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// True also when no reply exists, so a request that was never sent counts as a network error.
bool CBaseRequest::hasNetworkError() const { return !m_reply || m_reply->error() != QNetworkReply::NoError; }
