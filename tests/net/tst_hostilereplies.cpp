// Odd and hostile service replies from a small HTTPS server of the test's own: each is a clear
// failure (a null value, the network-failure text), stores nothing and does not crash. A valid
// reply from the same server is the control that proves the server works.
#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "net/accountclient.h"
#include "net/accountrequests.h"
#include "net/tls.h"
#include "tests/net/netsupport.h"
#include "tests/support/testhome.h"
#include "tests/support/waits.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>

namespace {

// Answers every request with one canned response.
class FakeService : public QObject {
public:
    // The raw bytes written back unchanged for each complete request. A test sets this before it
    // starts a request, so each data row gets its own reply.
    QByteArray response;
    // Counts requests that were read in full, meaning the headers plus a body of Content-Length
    // bytes. A connection that never gets past the TLS handshake never raises it, and
    // untrustedCertificate relies on that.
    int requests = 0;

    // Loads server.crt and the EC key server.key, both PEM, from tlsDir and listens on a free
    // localhost port. It returns false if either file cannot be opened or listening fails, and
    // port() is meaningful only after it succeeds.
    bool listen(const QString& tlsDir)
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        QFile certFile(tlsDir + QStringLiteral("/server.crt"));
        QFile keyFile(tlsDir + QStringLiteral("/server.key"));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            return false;
        config.setLocalCertificate(QSslCertificate(&certFile, QSsl::Pem));
        config.setPrivateKey(QSslKey(&keyFile, QSsl::Ec, QSsl::Pem));
        config.setPeerVerifyMode(QSslSocket::VerifyNone); // the server asks no client certificate
        m_server.setSslConfiguration(config);
        // Takes every pending connection in a loop, because one signal can stand for more than one
        // queued connection.
        connect(&m_server, &QSslServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                serve(socket);
        });
        return m_server.listen(QHostAddress::LocalHost);
    }
    int port() const { return m_server.serverPort(); }

private:
    // Each connection gets its own heap buffer, which the readyRead and disconnected lambdas
    // share. Bytes build up across readyRead calls until one whole request is present, and only
    // then is the canned response sent.
    void serve(QTcpSocket* socket)
    {
        auto* buffer = new QByteArray;
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // The headers end at the first blank line. Until it arrives there is nothing to parse,
            // so the slot waits for more data.
            const int end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // The head is lowercased so the Content-Length header name matches in any letter case.
            const QByteArray head = buffer->left(end).toLower();
            const int cl = head.indexOf("content-length:");
            // For "content-length: 12", cl points at the name and +15 skips "content-length:", so
            // " 12" trims to 12. If it is the last header, indexOf returns -1, the length goes
            // negative, and mid takes the rest of the head. Without the header the length is 0.
            const int length = cl < 0 ? 0 : head.mid(cl + 15, head.indexOf("\r\n", cl) - cl - 15).trimmed().toInt();
            // The reply waits until the body is complete. With the blank line found at 100 and a
            // length of 12, it needs 116 bytes.
            if (buffer->size() < end + 4 + length)
                return;
            ++requests;
            buffer->clear();
            socket->write(response);
            // Closing after the single reply matches the Connection: close header from
            // httpResponse. For the truncated and garbage rows, this EOF is what ends the reply on
            // the client side.
            socket->disconnectFromHost();
        });
        // The buffer is freed only when the socket disconnects. The socket itself is deleted later
        // rather than at once, because this code runs inside its own signal.
        connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
            delete buffer;
            socket->deleteLater();
        });
    }
    QSslServer m_server;
};

// Builds a reply whose Content-Length is the exact body size, with a placeholder reason phrase.
// Each line in extraHeaders must end in \r\n, since it sits just before the blank line.
QByteArray httpResponse(int status, const QByteArray& body, const QByteArray& extraHeaders = {})
{
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

// A well-formed base64 value of 32 bytes, so the public_key field is never the reason a reply
// fails.
QByteArray validKey() { return QByteArray(32, '\x5a').toBase64(); }

// codeField is pasted raw as the JSON value of "code", so rows can give it as a number, a quoted
// string or a fraction. An empty codeField leaves the key out entirely.
QByteArray signInBody(const QByteArray& codeField)
{
    QByteArray body = "{";
    if (!codeField.isEmpty())
        body += "\"code\":" + codeField + ",";
    body += "\"token\":\"hostile-token\",\"user_id\":5,\"public_key\":\"" + validKey()
        + "\",\"e2ee\":\"https://evil.example/\"}";
    return body;
}

// Runs scripts/server.sh with "certs" to write a CA and a server certificate into dir. It needs
// NUBO_SOURCE_DIR to be set and returns false on a timeout of 60 s or a non-zero exit.
bool makeCerts(const QString& dir)
{
    QProcess p;
    p.start(QStringLiteral("bash"),
        {qEnvironmentVariable("NUBO_SOURCE_DIR") + QStringLiteral("/scripts/server.sh"), QStringLiteral("certs"), dir});
    return p.waitForFinished(60000) && p.exitCode() == 0;
}

} // namespace

class TestHostileReplies : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void controlReplySignsIn();
    void failsCleanly_data();
    void failsCleanly();
    void untrustedCertificate();

private:
    void expectNothingStored();
    // Its CA is installed as extra_ca_file, so the client verifies it. m_untrusted has its own CA,
    // which the client is never given.
    FakeService m_trusted;
    FakeService m_untrusted;
    QTcpServer m_plain; // the http:// target of a redirect: must never be reached
    int m_plainConnections = 0;
};

// Certificates must exist before listen() reads them. reloadTrust runs after extra_ca_file is set
// so the client picks up the trusted CA.
void TestHostileReplies::initTestCase()
{
    testsupport::wipeHome();
    nettest::keepLog();
    const QString home = testsupport::home();
    QVERIFY(makeCerts(home + QStringLiteral("/trusted")));
    QVERIFY(makeCerts(home + QStringLiteral("/untrusted")));
    QVERIFY(m_trusted.listen(home + QStringLiteral("/trusted")));
    QVERIFY(m_untrusted.listen(home + QStringLiteral("/untrusted")));
    QVERIFY(m_plain.listen(QHostAddress::LocalHost));
    connect(&m_plain, &QTcpServer::newConnection, this, [this] {
        ++m_plainConnections;
        // Accepts and drops the connection at once, because only the count matters.
        delete m_plain.nextPendingConnection();
    });
    clipUtils::setValue(QStringLiteral("extra_ca_file"), home + QStringLiteral("/trusted/ca.crt"));
    net::reloadTrust();
}

void TestHostileReplies::init()
{
    // Clears the key state in the shared ZeroManager and the stored login keys, so every test
    // function starts signed out. It then points the client back at the trusted server, because
    // untrustedCertificate moves it.
    Singleton<ZeroManager>::shared()->resetAll();
    for (const char* key : {"user_token", "user_id", "user_email", "server_public_key", "e2eePage"})
        clipUtils::remove(QLatin1String(key));
    clipUtils::setValue(QStringLiteral("service_url"), QStringLiteral("https://localhost:%1/").arg(m_trusted.port()));
}

// Checks the settings directly as well as isLogin, so a value written under any of these keys
// fails with that key's name.
void TestHostileReplies::expectNothingStored()
{
    QVERIFY(!clipUtils::isLogin());
    for (const char* key : {"user_token", "user_id", "user_email", "server_public_key", "e2eePage"})
        QVERIFY2(!clipUtils::settings()->contains(QLatin1String(key)), key);
}

// The control case. This valid reply signs in, which proves the server and the trust chain work,
// so a failure in failsCleanly comes from the reply content. The client is static so it still
// exists when the asynchronous reply arrives after the captureless lambda returns.
void TestHostileReplies::controlReplySignsIn()
{
    m_trusted.response = httpResponse(200, signInBody("0"));
    const net::Outcome out = nettest::run([](auto done) {
        static net::AccountClient client;
        client.signIn(QStringLiteral("a@example.com"), QStringLiteral("pw"), done);
    });
    QVERIFY2(out.ok(), qPrintable(out.message));
    QCOMPARE(clipUtils::userToken(), QStringLiteral("hostile-token"));
    QCOMPARE(clipUtils::userId(), QStringLiteral("5"));
}

// Each row is a complete raw reply. PLAIN is replaced at run time with the port of the plain
// server, which the 302 row redirects to over http.
void TestHostileReplies::failsCleanly_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::newRow("not JSON") << httpResponse(200, "<html>maintenance</html>");
    QTest::newRow("truncated JSON") << httpResponse(200, signInBody("0").left(20));
    QTest::newRow("JSON array") << httpResponse(200, "[" + signInBody("0") + "]");
    QTest::newRow("missing code") << httpResponse(200, signInBody({}));
    QTest::newRow("code as string") << httpResponse(200, signInBody("\"0\""));
    QTest::newRow("code as fraction") << httpResponse(200, signInBody("0.5"));
    QTest::newRow("HTTP 500") << httpResponse(500, signInBody("0"));
    QTest::newRow("HTTP 401") << httpResponse(401, signInBody("0"));
    QTest::newRow("empty body") << httpResponse(200, {});
    QTest::newRow("garbage status line") << QByteArray("NOT HTTP AT ALL\r\n\r\n");
    QTest::newRow("302 to http") << QByteArray("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:PLAIN/login_v2/\r\n"
                                               "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

void TestHostileReplies::failsCleanly()
{
    QFETCH(QByteArray, response);
    response.replace("PLAIN", QByteArray::number(m_plain.serverPort()));
    m_trusted.response = response;
    // requests keeps counting across rows, so each row compares against its own starting value.
    const int before = m_trusted.requests;

    // Each request class that stores something from its reply.
    const QList<std::function<CBaseRequest*()>> makers = {
        [] { return new CInitRequest; },
        [] { return new CRequestSyncPublicKey; },
        [] {
            auto* r = new CLoginRequest;
            r->setUsername(QStringLiteral("a@example.com"));
            r->setPassword(QStringLiteral("pw"));
            return r;
        },
        [] {
            auto* r = new CRegisterrequest;
            r->setUsername(QStringLiteral("a@example.com"));
            r->setPasswordHash(net::passwordMd5(QStringLiteral("pw")));
            return r;
        },
    };
    for (const auto& make : makers) {
        CBaseRequest* request = make();
        QSignalSpy spy(request, &CBaseRequest::responseData);
        request->start();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 20000);
        // A null second argument means the request produced no data from the reply. evaluate must
        // then classify it as NetworkError rather than as a refusal.
        QVERIFY(spy.at(0).at(1).value<QVariant>().isNull());
        const net::Outcome out = net::evaluate(request, spy.at(0).at(1).value<QVariant>());
        QCOMPARE(out.kind, net::Outcome::Kind::NetworkError);
        delete request;
        expectNothingStored();
    }
    // Every one reached the fake service (Qt's HTTP layer itself may resend once on a reply it
    // cannot read at all).
    QVERIFY(m_trusted.requests >= before + makers.size());

    // Through the sign-in flow: the first step's network failure text, still nothing stored.
    net::AccountClient client;
    // The same canned reply goes through the whole AccountClient sign-in, which has to surface the
    // exact network-failure text.
    const net::Outcome out
        = nettest::run([&](auto done) { client.signIn(QStringLiteral("a@example.com"), QStringLiteral("pw"), done); });
    QCOMPARE(out.kind, net::Outcome::Kind::NetworkError);
    QCOMPARE(out.message, QStringLiteral("网络错误, 请稍候重试"));
    expectNothingStored();
    // Checked after every request of the row. A non-zero count would mean the redirect to http was
    // followed.
    QCOMPARE(m_plainConnections, 0);
}

void TestHostileReplies::untrustedCertificate()
{
    m_untrusted.response = httpResponse(200, signInBody("0"));
    // Moves the client to the server with the unknown CA and clears the log, so only this test's
    // lines are searched.
    clipUtils::setValue(QStringLiteral("service_url"), QStringLiteral("https://localhost:%1/").arg(m_untrusted.port()));
    nettest::logLines().clear();
    auto* request = new CLoginRequest;
    request->setUsername(QStringLiteral("a@example.com"));
    request->setPassword(QStringLiteral("pw"));
    QSignalSpy spy(request, &CBaseRequest::responseData);
    request->start();
    QVERIFY(spy.wait(20000));
    QVERIFY(spy.at(0).at(1).value<QVariant>().isNull());
    QVERIFY(request->hasNetworkError());
    delete request;
    expectNothingStored();
    QCOMPARE(m_untrusted.requests, 0); // no request went out over the unverified connection
    bool logged = false;
    // Passes if any line starts with the verification-failure prefix. On failure, the whole log is
    // printed.
    for (const QString& line : std::as_const(nettest::logLines()))
        logged = logged || line.startsWith(QStringLiteral("TLS verification failed"));
    QVERIFY2(logged, qPrintable(nettest::logLines().join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestHostileReplies)
#include "tst_hostilereplies.moc"
