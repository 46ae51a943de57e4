// The request framework without a network: the common query and its percent-encoding, the
// key hashes that follow the key state, the precondition that stops a request before any
// traffic, refused URLs and methods, and the endpoint table.
#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "net/accountrequests.h"
#include "net/baserequest.h"
#include "net/endpoints.h"
#include "tests/support/testhome.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

namespace {

// A request whose URL and precondition the test chooses.
class ProbeRequest : public CBaseRequest {
public:
    // The value canSend returns when useBase is false.
    bool allow = true;
    // When true, URL building and the precondition are CBaseRequest's own, so the real checks can
    // be tested.
    bool useBase = false;
    QString extraName;
    QString extraValue;

protected:
    // Builds the common query and adds at most one extra parameter through addQuery, which the
    // percent-encoding test relies on.
    void buildUrl() override
    {
        if (useBase) {
            CBaseRequest::buildUrl();
            return;
        }
        setUrl(baseQueryUrl());
        if (!extraName.isEmpty())
            addQuery(extraName, extraValue);
    }
    bool canSend() override { return useBase ? CBaseRequest::canSend() : allow; }
};

// Splits the query on "&" and "=", then percent-decodes both sides. Example: "a=b%2B" gives key
// "a" and value "b+". Without "?", indexOf returns -1 and the whole string is parsed. A part
// without "=" gets itself as both key and value, because left(-1) returns the whole string.
QMap<QString, QString> queryOf(const QString& url)
{
    // The way a server decodes it: split on "&" and "=", then percent-decode (a "+" stays "+").
    QMap<QString, QString> out;
    const QString query = url.mid(url.indexOf(QLatin1Char('?')) + 1);
    for (const QString& part : query.split(QLatin1Char('&'))) {
        const int eq = part.indexOf(QLatin1Char('='));
        out.insert(
            QUrl::fromPercentEncoding(part.left(eq).toUtf8()), QUrl::fromPercentEncoding(part.mid(eq + 1).toUtf8()));
    }
    return out;
}

void signIn()
{
    // The token holds "+", "/" and "=" so that encoding mistakes and token leaks in the log would
    // show. Only the token and id are set: signed in with no key.
    clipUtils::setValue(QStringLiteral("user_token"), QStringLiteral("tok+/="));
    clipUtils::setValue(QStringLiteral("user_id"), QStringLiteral("7"));
}

} // namespace

class TestBaseRequest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void commonQueryWithoutKey();
    void commonQueryWithKey();
    void valuesArePercentEncoded_data();
    void valuesArePercentEncoded();
    void refusedBeforeSending_data();
    void refusedBeforeSending();
    void keyEmptyWarning();
    void loginBodyNeverCarriesThePassword();
    void registerCarriesPlainMd5();
    void endpointTable();
};

void TestBaseRequest::initTestCase()
{
    testsupport::wipeHome();
    // Port 1 over HTTPS. The tests here only build or refuse requests, and nothing is expected to
    // reach a server.
    clipUtils::setValue(QStringLiteral("service_url"), QStringLiteral("https://127.0.0.1:1/base"));
}

void TestBaseRequest::init()
{
    // Each test starts with no key and no stored sign-in or service key.
    Singleton<ZeroManager>::shared()->resetAll();
    for (const char* key : {"user_token", "user_id", "server_public_key"})
        clipUtils::remove(QLatin1String(key));
}

void TestBaseRequest::commonQueryWithoutKey()
{
    ProbeRequest r;
    r.setPath(QStringLiteral("init/"));
    const QString url = r.baseQueryUrl();
    // The version string and encrypt=1 are expected even with no key, while both hash parameters
    // are left out.
    QVERIFY(url.startsWith(QStringLiteral("https://127.0.0.1:1/base/init/?version=2.2.1&device_token=")));
    QVERIFY(url.contains(QStringLiteral("&encrypt=1")));
    QVERIFY(!url.contains(QStringLiteral("key_hash")));
    QVERIFY(!url.contains(QStringLiteral("cipher_hash")));
    const auto q = queryOf(url);
    QCOMPARE(q.value(QStringLiteral("device_token")), clipUtils::deviceToken());
    QCOMPARE(q.value(QStringLiteral("device_type")), clipUtils::platformName());
}

void TestBaseRequest::commonQueryWithKey()
{
    signIn();
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    QVERIFY(!keys->newKey(QStringLiteral("1234")).isEmpty());
    keys->commitPending();
    QVERIFY(keys->isActive());
    ProbeRequest r;
    r.setPath(QStringLiteral("pull/"));
    const auto q = queryOf(r.baseQueryUrl());
    QCOMPARE(q.value(QStringLiteral("key_hash")), keys->keyHash());
    QCOMPARE(q.value(QStringLiteral("cipher_hash")), keys->cipherHash());
    // With a committed key, both hashes come from the key manager and round-trip unchanged through
    // the query.
    QCOMPARE(q.value(QStringLiteral("encrypt")), QStringLiteral("1"));
}

void TestBaseRequest::valuesArePercentEncoded_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("plus e-mail") << QStringLiteral("a+b@example.com");
    QTest::newRow("base64") << QStringLiteral("q+/z9w==");
    QTest::newRow("separators") << QStringLiteral("a&b=c%d#e?f");
    QTest::newRow("blanks") << QStringLiteral(" lead and trail ");
    QTest::newRow("cjk") << QStringLiteral("密码 パス");
    QTest::newRow("percent-looking") << QStringLiteral("%41%2B");
}

void TestBaseRequest::valuesArePercentEncoded()
{
    QFETCH(QString, value);
    ProbeRequest r;
    r.setPath(QStringLiteral("register/"));
    r.extraName = QStringLiteral("username");
    r.extraValue = value;
    QSignalSpy spy(&r, &CBaseRequest::responseData);
    // With canSend false, start builds the URL and then refuses, so url() is readable without any
    // traffic.
    r.allow = false; // build only
    r.start();
    const QString url = r.url();
    for (const QChar c : {u'+', u'#', u' ', u'='})
        QVERIFY2(!url.section(QStringLiteral("username="), 1).contains(c), qPrintable(url));
    QCOMPARE(queryOf(url).value(QStringLiteral("username")), value);
    // Qt's own reading agrees.
    const QUrlQuery parsed(QUrl::fromEncoded(url.toUtf8()));
    QCOMPARE(parsed.queryItemValue(QStringLiteral("username"), QUrl::FullyDecoded), value);
}

void TestBaseRequest::refusedBeforeSending_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("allow");
    // Three ways a request is refused before sending: the precondition, a plain http base, and a
    // method not written in upper case.
    QTest::newRow("canSend false") << QStringLiteral("https://127.0.0.1:1/") << QStringLiteral("GET") << false;
    QTest::newRow("plain http") << QStringLiteral("http://127.0.0.1:1/") << QStringLiteral("GET") << true;
    QTest::newRow("unknown method") << QStringLiteral("https://127.0.0.1:1/") << QStringLiteral("get") << true;
}

void TestBaseRequest::refusedBeforeSending()
{
    QFETCH(QString, base);
    QFETCH(QString, method);
    QFETCH(bool, allow);
    // The request is made on the heap because the refusal is delivered during start(), and a
    // receiver may delete it there.
    auto* r = new ProbeRequest;
    r->setBaseUrl(base);
    r->setPath(QStringLiteral("x/"));
    r->setMethod(method);
    r->allow = allow;
    QSignalSpy spy(r, &CBaseRequest::responseData);
    r->start();
    QCOMPARE(spy.count(), 1); // before start() returned
    // The refusal carries null data and the request itself, reports a network error and has HTTP
    // status 0.
    QVERIFY(spy.at(0).at(1).value<QVariant>().isNull());
    QCOMPARE(spy.at(0).at(0).value<CBaseRequest*>(), r);
    QVERIFY(r->hasNetworkError());
    QCOMPARE(r->httpStatus(), 0);
    delete r; // the receiver may delete it at once
}

void TestBaseRequest::keyEmptyWarning()
{
    // The log is static because qInstallMessageHandler takes a plain function pointer, which only
    // a capture-less lambda converts to.
    static QStringList log;
    log.clear();
    auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { log << m; });
    ProbeRequest r;
    r.useBase = true;
    r.setPath(QStringLiteral("pull/"));
    QSignalSpy spy(&r, &CBaseRequest::responseData);
    // Signed out, the refusal is silent: no warning is logged.
    r.start(); // signed out: refused silently
    QVERIFY(!log.contains(QStringLiteral("requet stop by key empty")));
    signIn();
    r.start(); // signed in, no key
    // The old handler is restored before the checks so QTest's own output is printed normally.
    qInstallMessageHandler(previous);
    QCOMPARE(spy.count(), 2);
    QVERIFY(log.contains(QStringLiteral("requet stop by key empty")));
    for (const QString& line : log)
        QVERIFY2(!line.contains(QStringLiteral("tok")), qPrintable(line));
}

void TestBaseRequest::loginBodyNeverCarriesThePassword()
{
    const QString password = QStringLiteral("s3cret&=");
    const QString md5 = net::passwordMd5(password);
    CLoginRequest withoutKey;
    withoutKey.setUsername(QStringLiteral("a+b@example.com"));
    withoutKey.setPassword(password);
    QSignalSpy spy(&withoutKey, &CBaseRequest::responseData);
    // The plain http base refuses after the body is built, so the body can be read without
    // traffic.
    withoutKey.setBaseUrl(QStringLiteral("http://127.0.0.1:1/")); // refused after building
    withoutKey.start();
    QJsonObject body = QJsonDocument::fromJson(withoutKey.body()).object();
    // With no stored service key, the body holds only the username.
    QCOMPARE(body.keys(), QStringList{QStringLiteral("username")});
    QCOMPARE(withoutKey.method(), QStringLiteral("POST"));

    // With a stored service key: a sealed proof, neither the password nor its MD5 in the clear.
    QByteArray publicKey(32, '\0');
    for (int i = 0; i < 32; ++i)
        publicKey[i] = char(i * 7 + 1);
    clipUtils::setValue(QStringLiteral("server_public_key"), publicKey);
    CLoginRequest withKey;
    withKey.setUsername(QStringLiteral("a+b@example.com"));
    withKey.setPassword(password);
    withKey.setBaseUrl(QStringLiteral("http://127.0.0.1:1/"));
    withKey.start();
    body = QJsonDocument::fromJson(withKey.body()).object();
    const QByteArray sealed = QByteArray::fromBase64(body.value(QStringLiteral("pwd_hash")).toString().toLatin1());
    // The sealed proof decodes to 32 + 48 bytes, and neither the password nor its MD5 appears in
    // the body or the URL.
    QCOMPARE(sealed.size(), 32 + 48);
    QVERIFY(!withKey.body().contains(password.toUtf8()));
    QVERIFY(!withKey.body().contains(md5.toUtf8()));
    QVERIFY(!withKey.url().contains(md5));
}

void TestBaseRequest::registerCarriesPlainMd5()
{
    CRegisterrequest r;
    r.setUsername(QStringLiteral("x+y@example.com"));
    r.setPasswordHash(net::passwordMd5(QStringLiteral("pw")));
    r.setBaseUrl(QStringLiteral("http://127.0.0.1:1/"));
    r.start();
    const auto q = queryOf(r.url());
    // Registration sends the MD5 as a query value, and the "+" in the username survives decoding.
    QCOMPARE(q.value(QStringLiteral("pwd_hash")), net::passwordMd5(QStringLiteral("pw")));
    QCOMPARE(q.value(QStringLiteral("username")), QStringLiteral("x+y@example.com"));
    QCOMPARE(q.value(QStringLiteral("device_name")), clipUtils::localDeviceName());
}

void TestBaseRequest::endpointTable()
{
    QSet<QString> paths;
    // Each path must be relative, end in "/" and appear once; the table is expected to hold 15 of
    // them.
    for (const auto& e : net::endpoint::kAll) {
        const QString path = QString::fromLatin1(e.path.data(), qsizetype(e.path.size()));
        QVERIFY(path.endsWith(QLatin1Char('/')));
        QVERIFY(!path.startsWith(QLatin1Char('/')));
        QVERIFY(!paths.contains(path));
        paths.insert(path);
    }
    QCOMPARE(paths.size(), 15);
}

QTEST_GUILESS_MAIN(TestBaseRequest)
#include "tst_baserequest.moc"
