// nubo-server under hostile network traffic: request shapes that try to make it buffer without
// bound (chunked, unannounced, compressed bodies, endless header blocks, both ports), smuggling
// shapes (two body lengths), and slow or idle connections that try to starve everyone else.
// Each case runs with bounded counts and times against a real server process whose memory is
// read from /proc; the figures are printed for the record.
#include "tests/server/contractbase.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace servertest;

namespace {

using Clock = std::chrono::steady_clock;

qint64 msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A plain TCP client socket from a chosen loopback source address.
class RawConnection {
public:
    RawConnection(int port, const char* from = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, from, &src.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(quint16(port));
        inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    }
    ~RawConnection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }

    // Sends everything or stops when the peer closes or the deadline passes; bytes sent.
    qint64 send(const QByteArray& data, int timeoutMs = 10000)
    {
        const auto start = Clock::now();
        qint64 sent = 0;
        while (sent < data.size() && msSince(start) < timeoutMs) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            if (p.revents & (POLLERR | POLLHUP))
                break;
            const ssize_t n = ::send(fd_, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        return sent;
    }

    // Reads until the peer closes, `until` appears, or the deadline passes.
    QByteArray read(int timeoutMs, const QByteArray& until = {})
    {
        const auto start = Clock::now();
        while (msSince(start) < timeoutMs && !closed_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got_.append(buf, n);
            if (!until.isEmpty() && got_.contains(until))
                break;
        }
        return got_;
    }
    // True when the server has closed the connection by now (does not wait).
    bool closedNow()
    {
        while (!closed_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                break;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                closed_ = true;
            else
                got_.append(buf, n);
        }
        return closed_;
    }
    // True once the server closed the connection (waits at most `timeoutMs`).
    bool closedWithin(int timeoutMs)
    {
        read(timeoutMs);
        return closed_;
    }
    int status() const
    {
        const auto m = QRegularExpression(QStringLiteral("^HTTP/1\\.[01] (\\d{3})")).match(QString::fromLatin1(got_));
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    QByteArray got_;
};

qint64 rssKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const auto m = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(QString::fromLatin1(f.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

QByteArray chunked(qint64 total)
{
    QByteArray out;
    const QByteArray chunk(64 * 1024, 'x');
    for (qint64 n = 0; n < total; n += chunk.size())
        out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    return out;
}

} // namespace

class ServerLimitsTest : public QObject, ContractBase {
    Q_OBJECT

    std::unique_ptr<QProcess> plain; // the same server without TLS, for raw request shapes
    int plainPort = 0;
    int pagesPort = 0;
    QString plainLog;

    // A plain request that must keep working: /public_key/ answers with the server's key.
    qint64 normalRequestMs(int port)
    {
        const auto start = Clock::now();
        RawConnection c(port);
        if (!c.connected())
            return -1;
        c.send("GET /public_key/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        const QByteArray reply = c.read(20000);
        if (c.status() != 200 || !reply.contains("public_key"))
            return -1;
        return msSince(start);
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(startFixture(&error), qPrintable(error));
        // The fixture's configuration, as a plain-HTTP server on ports of its own with short
        // deadlines, so that raw bytes reach the HTTP layer exactly as written.
        QFile in(fx->tempDir() + QStringLiteral("/server.ini"));
        QVERIFY(in.open(QIODevice::ReadOnly));
        QString ini = QString::fromUtf8(in.readAll());
        plainPort = testsupport::freePort();
        pagesPort = testsupport::freePort();
        ini.replace(
            QRegularExpression(QStringLiteral("listen_port=\\d+")), QStringLiteral("listen_port=%1").arg(plainPort));
        ini.replace(QRegularExpression(QStringLiteral("developer_port=\\d+")),
            QStringLiteral("developer_port=%1").arg(pagesPort));
        ini.replace(QStringLiteral("[server]\n"),
            QStringLiteral("[server]\ntls=false\nidle_timeout=3\nconnections_per_address=32\n"));
        const QString iniPath = fx->tempDir() + QStringLiteral("/plain.ini");
        QFile out(iniPath);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(ini.toUtf8());
        out.close();
        plainLog = fx->tempDir() + QStringLiteral("/plain.log");
        plain = std::make_unique<QProcess>();
        plain->setStandardOutputFile(plainLog);
        plain->setStandardErrorFile(plainLog);
        plain->start(qEnvironmentVariable("NUBO_BUILD_DIR") + QStringLiteral("/server/nubo-server"),
            {QStringLiteral("--config"), iniPath});
        QVERIFY(testsupport::waitForFileText(plainLog, QStringLiteral("listening on"), 30000));
        QVERIFY(testsupport::waitFor(
            [&] { return testsupport::portOpen(plainPort) && testsupport::portOpen(pagesPort); }, 10000));
    }

    void cleanupTestCase()
    {
        if (plain) {
            plain->terminate();
            if (!plain->waitForFinished(15000))
                plain->kill();
        }
        fx.reset();
    }

    // Each shape is refused before the server spends memory on it: an answer or a closed
    // connection within the deadline, little accepted, the server's memory about where it was.
    void hostileShapes_data()
    {
        QTest::addColumn<bool>("pagesPort");
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status"); // expected status, 0 = the server may just close

        const QByteArray big = chunked(64LL * 1024 * 1024);
        QTest::newRow("chunked body to an unknown path")
            << false << QByteArray("POST /nowhere/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") << big
            << 404;
        QTest::newRow("chunked body past the JSON limit")
            << false << QByteArray("POST /push/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") << big << 0;
        QTest::newRow("announced body past the limit")
            << false << QByteArray("POST /push/ HTTP/1.1\r\nHost: x\r\nContent-Length: 209715200\r\n\r\n")
            << QByteArray(8 * 1024 * 1024, 'x') << 413;
        QTest::newRow("body without a length")
            << false << QByteArray("POST /push/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            << QByteArray(32 * 1024 * 1024, 'x') << 0;
        QByteArray gzip(1024 * 1024, '\0');
        QTest::newRow("gzip body")
            << false
            << QByteArray(
                   "POST /push/ HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 1048576\r\n\r\n")
            << gzip << 415;
        QByteArray headers;
        for (int i = 0; headers.size() < 64 * 1024 * 1024; ++i)
            headers += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(200, 'h') + "\r\n";
        QTest::newRow("endless header block")
            << false << QByteArray("GET /init/ HTTP/1.1\r\nHost: x\r\n") << headers << 0;
        QTest::newRow("two content lengths")
            << false << QByteArray("POST /push/ HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n")
            << QByteArray("{}x") << 400;
        QTest::newRow("content length and chunked")
            << false
            << QByteArray("POST /push/ HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n")
            << QByteArray("0\r\n\r\n") << 400;
        QTest::newRow("chunked body on the developer port")
            << true << QByteArray("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") << big << 0;
        QTest::newRow("endless header block on the developer port")
            << true << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << headers << 0;
    }

    void hostileShapes()
    {
        QFETCH(bool, pagesPort);
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        const int port = pagesPort ? this->pagesPort : plainPort;
        const qint64 before = rssKiB(plain->processId());
        QVERIFY(before > 0);
        const auto start = Clock::now();
        qint64 sent = 0;
        {
            RawConnection c(port);
            QVERIFY(c.connected());
            sent = c.send(head + body, 15000);
            QVERIFY2(c.closedWithin(15000) || c.status() >= 400, "the server neither answered nor closed");
            if (status != 0)
                QCOMPARE(c.status(), status);
            else
                QVERIFY(c.status() == 0 || c.status() >= 400);
        }
        const qint64 after = rssKiB(plain->processId());
        qInfo("%s: accepted %lld of %lld bytes in %lld ms; memory %+lld KiB", QTest::currentDataTag(), sent,
            qint64(head.size() + body.size()), msSince(start), after - before);
        QVERIFY2(after - before < 24 * 1024, "the server's memory grew by more than 24 MiB");
        QVERIFY(sent < 12LL * 1024 * 1024 || !body.size());
        QVERIFY(normalRequestMs(plainPort) >= 0);
    }

    // Idle and slow connections hold no thread: with many of them open, from another address, a
    // normal request still answers at once; past the per-address cap, new ones are closed; idle
    // ones are closed after the idle deadline.
    void slowConnectionsStarveNobody()
    {
        std::vector<std::unique_ptr<RawConnection>> slow;
        for (int i = 0; i < 30; ++i) {
            slow.push_back(std::make_unique<RawConnection>(plainPort, "127.0.0.2"));
            QVERIFY(slow.back()->connected());
            if (i % 3 == 1)
                slow.back()->send("POST /push/ HTTP/1.1\r\nHost: x\r\n"); // header block never ends
            else if (i % 3 == 2)
                slow.back()->send(
                    "POST /push/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{"); // body never ends
        }
        // The TLS port too: idle connections that never start the handshake.
        std::vector<std::unique_ptr<RawConnection>> tls;
        const int tlsPort = QUrl(fx->baseUrl()).port();
        for (int i = 0; i < 20; ++i)
            tls.push_back(std::make_unique<RawConnection>(tlsPort, "127.0.0.2"));
        QList<qint64> times;
        for (int i = 0; i < 5; ++i)
            times << normalRequestMs(plainPort);
        Device anyone;
        const auto start = Clock::now();
        const Reply r = fx->call(QStringLiteral("GET"), QStringLiteral("public_key/"), anyone, {}, {}, false);
        const qint64 tlsMs = msSince(start);
        QCOMPARE(r.status, 200);
        std::sort(times.begin(), times.end());
        qInfo("with 30 slow plain and 20 idle TLS connections open: plain request max %lld ms, TLS request %lld ms",
            times.last(), tlsMs);
        QVERIFY(times.first() >= 0);
        QVERIFY2(times.last() < 2000, "a normal request waited behind slow connections");
        QVERIFY2(tlsMs < 5000, "a TLS request waited behind idle connections");

        // The cap: this server allows 32 connections per address; of 40 opened at once from a
        // fresh address, the ones past the cap are shut at once (the idle deadline is 3 s).
        std::vector<std::unique_ptr<RawConnection>> burst;
        for (int i = 0; i < 40; ++i)
            burst.push_back(std::make_unique<RawConnection>(plainPort, "127.0.0.3"));
        auto shutCount = [&] {
            int n = 0;
            for (auto& c : burst)
                n += c->closedNow() ? 1 : 0;
            return n;
        };
        QVERIFY2(testsupport::waitFor([&] { return shutCount() >= 8; }, 1500),
            qPrintable(QStringLiteral("%1 of 40 connections were closed at once").arg(shutCount())));
        QVERIFY2(shutCount() <= 12, qPrintable(QStringLiteral("%1 of 40 connections were closed").arg(shutCount())));
        burst.clear();

        // Idle deadline: a silent connection is closed by the server.
        RawConnection idle(plainPort, "127.0.0.4");
        const auto idleStart = Clock::now();
        QVERIFY(idle.closedWithin(15000));
        const qint64 idleMs = msSince(idleStart);
        qInfo("idle connection closed after %lld ms", idleMs);
        QVERIFY(idleMs >= 1500);
    }
};

QTEST_GUILESS_MAIN(ServerLimitsTest)
#include "tst_server_limits.moc"
