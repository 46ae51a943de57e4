// CBaseRequest: one HTTPS call to the account service. Owns its network access manager, composes
// the URL (base URL + path + the common query every call carries), sends it with the right
// method and headers over verified TLS, and reports the outcome once through responseData().
// A derived class supplies its path and method (constructor), its own query items or body
// (buildUrl/buildBody), its reply parsing (parseReply) and, where it differs, canSend().
//
// Rules a maintainer must not break:
//  - every query value goes through addQuery()/percent(): values carry "+", "/", "=", "&" and
//    "%" (Base64 digests, e-mail addresses) and must arrive at the service unchanged;
//  - nothing secret reaches the log: never the full URL (it carries the user token and password
//    digests), never a body. Log the path and the outcome only;
//  - responseData is emitted exactly once per start(); a null variant means failure of any kind
//    (precondition, transport, TLS, HTTP status, unparsable body). The receiving slot owns the
//    request and may delete it (deleteLater or delete) from within that slot.
// GUI thread (or any one thread with an event loop): a request is created, started and finished
// on the same thread.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class QNetworkAccessManager;
class QNetworkReply;

class CBaseRequest : public QObject {
    Q_OBJECT
public:
    explicit CBaseRequest(QObject* parent = nullptr);
    ~CBaseRequest() override;

    // Builds the URL and body, checks canSend() and sends. Emits responseData with a null
    // variant before returning when canSend() is false or the method is unknown.
    void start();

    // Base URL + path + commonQuery().
    QString baseQueryUrl() const;
    // "?version=..&device_token=..&device_type=..&encrypt=1" and, while the key manager holds a
    // key, "&key_hash=..&cipher_hash=..". Values percent-encoded.
    QString commonQuery() const;

    QString baseUrl() const { return m_baseUrl; }
    void setBaseUrl(const QString& url) { m_baseUrl = url; }
    QString path() const { return m_path; }
    void setPath(const QString& path) { m_path = path; }
    QString url() const { return m_url; }
    void setUrl(const QString& url) { m_url = url; }
    QString deviceToken() const { return m_deviceToken; }
    void setDeviceToken(const QString& token) { m_deviceToken = token; }
    QString version() const { return m_version; }
    void setVersion(const QString& version) { m_version = version; }
    QString deviceType() const { return m_deviceType; }
    void setDeviceType(const QString& type) { m_deviceType = type; }
    QString method() const { return m_method; }
    void setMethod(const QString& method) { m_method = method; }
    QString userToken() const { return m_userToken; }
    void setUserToken(const QString& token) { m_userToken = token; }
    QByteArray body() const { return m_body; }
    void setBody(const QByteArray& body) { m_body = body; }
    // The reply last delivered to requestFinish (owned by the request), or null.
    QNetworkReply* reply() const { return m_reply; }

    // The outcome as the callers evaluate it: the HTTP status (0 without a reply) and whether the
    // reply reported a transport, TLS or HTTP error.
    int httpStatus() const;
    bool hasNetworkError() const;

    // Percent-encodes a query value (everything but the unreserved characters).
    static QString percent(const QString& value);

signals:
    void responseData(CBaseRequest* request, QVariant data);

public slots:
    void requestFinish(QNetworkReply* reply);

protected:
    // For a derived request: its endpoint (net/endpoints.h) and HTTP method.
    CBaseRequest(const char* path, const char* method, QObject* parent);

    // The reply body turned into the value handed to responseData. Base: null.
    virtual QVariant parseReply(const QByteArray& body);
    // Fills url. Base: baseQueryUrl() + "&user_token=" + user token.
    virtual void buildUrl();
    // Fills body. Base: nothing.
    virtual void buildBody();
    // The precondition for sending. Base: signed in and the key manager holds a key.
    virtual bool canSend();

    // The connection manager of this thread, shared by every request made on it, and the hook
    // that delivers a reply sent through it to requestFinish (with TLS errors logged).
    QNetworkAccessManager* manager() const { return m_manager; }
    void track(QNetworkReply* reply);

    // Appends "&name=value" (value percent-encoded) to url.
    void addQuery(const QString& name, const QString& value);
    // The body as a JSON object in a variant map, or a null variant when it is not a JSON object
    // or its "code" is missing or not an integer (a reply the client cannot trust).
    static QVariant parseObject(const QByteArray& body);
    // The integer "code" of a parsed reply; `fallback` when absent.
    static int codeOf(const QVariantMap& reply, int fallback = -1);

private:
    void finishWith(const QVariant& data);

    QString m_baseUrl;
    QString m_path;
    QString m_url;
    QString m_deviceToken;
    QString m_version;
    QString m_deviceType;
    QString m_method = QStringLiteral("GET");
    QString m_userToken;
    QByteArray m_body;
    QNetworkReply* m_reply = nullptr;
    QNetworkAccessManager* m_manager = nullptr;
    bool m_reported = false;
};
