// bench_server: load figures for nubo-server. Starts a private server, broker (and PostgreSQL)
// like the contract tests, registers accounts with keys, then measures:
//   push POST and pull requests per second over keep-alive HTTPS connections, p50/p99;
//   upload throughput of 5.5 MB files through the object-store form;
//   delay from an upload's callback answer to the MQTT notice at a subscribed device.
//   a normal request's latency while 1 000 idle connections are open.
// Usage: NUBO_SOURCE_DIR=<repo> NUBO_BUILD_DIR=<build> bench_server [sqlite|postgres ...]
//        [--accounts N] [--requests N] [--threads N] [--baseline <other build>]
// Each load phase also reports the server's own CPU time per request (all its threads, from
// /proc), a figure that holds when other programs share the cores.
// With --baseline, every phase runs first against the nubo-server of the other build (say one
// of an earlier commit) and then against this one, so the two columns come from one run.
#include "tests/support/mqttdevice.h"
#include "tests/support/serverfixture.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <httplib.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace servertest;

namespace {

struct Bench {
    ServerFixture* fx;
    std::string caPath;
    int port;
    // Each call opens a new client, so every thread or try gets its own keep-alive connection; the
    // server certificate is checked against the fixture's CA file, and the 120 s read and write
    // timeouts also cover the 5.5 MB uploads.
    std::unique_ptr<httplib::SSLClient> client() const
    {
        auto c = std::make_unique<httplib::SSLClient>("localhost", port);
        c->set_ca_cert_path(caPath.c_str());
        c->enable_server_certificate_verification(true);
        c->set_keep_alive(true);
        c->set_tcp_nodelay(true);
        c->set_read_timeout(120, 0);
        c->set_write_timeout(120, 0);
        return c;
    }
};

// Builds the query string every endpoint here takes: the device's tokens and the key and cipher
// hashes stored on it after registration, then `extra` (already starting with '&') appended as is.
std::string query(const Device& d, const QString& extra = {})
{
    return ("?version=2.2.1&device_token=" + d.deviceToken + "&device_type=windows_10&encrypt=1&key_hash=" + d.keyHash
        + "&cipher_hash=" + d.cipherHash + "&user_token=" + d.userToken + extra)
        .toStdString();
}

// Builds the compact JSON body of one push: a text item whose encrypted preview holds at most the
// first 51 characters, whose file_hash is the MD5 of the whole text and whose file_size is the
// text's QString length.
QByteArray item(const QString& text, const QString& keyHash, qint64 ts)
{
    const QJsonObject h{{QStringLiteral("content"), ServerFixture::encryptedPreview(text.left(51))},
        {QStringLiteral("timestamp"), ts}, {QStringLiteral("device_name"), QStringLiteral("bench")},
        {QStringLiteral("file_hash"), ServerFixture::md5hex(text)}, {QStringLiteral("file_name"), QString()},
        {QStringLiteral("file_size"), text.size()}, {QStringLiteral("type"), QStringLiteral("text_txt+enc")},
        {QStringLiteral("favourite"), 0}, {QStringLiteral("key_hash"), keyHash}};
    return QJsonDocument(QJsonObject{{QStringLiteral("history"), h}}).toJson(QJsonDocument::Compact);
}

// The nubo-server this process started (the fixture's child), or 0.
pid_t serverPid()
{
    // The path compared against each process's exe link is read from NUBO_BUILD_DIR at each call,
    // so under --baseline it follows whichever build `main` has set.
    const QString exe
        = QDir(qEnvironmentVariable("NUBO_BUILD_DIR")).absoluteFilePath(QStringLiteral("server/nubo-server"));
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& pid : pids) {
        bool number = false;
        const pid_t p = pid.toInt(&number);
        if (!number || QFileInfo(QStringLiteral("/proc/%1/exe").arg(p)).symLinkTarget() != exe)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(p));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // Fields are taken after the ')' that closes the command name, so field 0 is the state and
        // field 1 the parent pid; only a nubo-server whose parent is this process counts.
        const QList<QByteArray> fields = stat.readAll().split(')').value(1).trimmed().split(' ');
        if (fields.value(1).toInt() == getpid()) // state, ppid, ...
            return p;
    }
    return 0;
}

// CPU time all threads of `pid` have run, in nanoseconds (the scheduler's own count).
qint64 cpuNs(pid_t pid)
{
    qint64 total = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    // Sums the first schedstat field (time on CPU, in nanoseconds) of every thread listed under
    // task/, so a multi-threaded server is counted whole.
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks + QLatin1Char('/') + task + QStringLiteral("/schedstat"));
        if (f.open(QIODevice::ReadOnly))
            total += f.readAll().split(' ').value(0).toLongLong();
    }
    return total;
}

void report(const char* what, std::vector<double>& ms, double seconds, int errors, double serverCpuUs)
{
    // Sorts `ms` in place; a percentile is the element at index min(n-1, p*n), e.g. 4000 samples
    // give index 2000 for p50 and 3960 for p99, and an empty list gives 0.
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))]; };
    printf("  %-22s %7zu req  %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  errors %d  server CPU %6.0f us/req\n", what,
        ms.size(), double(ms.size()) / seconds, pct(0.50), pct(0.99), errors, serverCpuUs);
}

// Runs `requests` calls spread over `threads` connections; `call(client, i)` returns success.
void load(const Bench& b, const char* what, int requests, int threads,
    const std::function<bool(httplib::SSLClient&, int)>& call)
{
    // One latency list per thread, so threads never write to a shared vector; the lists are merged
    // only after every thread has joined.
    std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
    // `next` hands out request indices: each thread takes the next free index until `requests` is
    // reached, so the work spreads over the threads by speed, not in fixed slices.
    std::atomic<int> next{0}, errors{0};
    const pid_t server = serverPid();
    // Server CPU is read before and after the whole phase; when no child server is found both
    // readings are skipped and the report shows 0.
    const qint64 cpu0 = server ? cpuNs(server) : 0;
    QElapsedTimer wall;
    wall.start();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            auto c = b.client();
            for (int i = next++; i < requests; i = next++) {
                QElapsedTimer one;
                one.start();
                if (!call(*c, i))
                    ++errors;
                // A failed call's time is still recorded, so the percentiles include errors and
                // the count equals `requests`.
                lat[size_t(t)].push_back(double(one.nsecsElapsed()) / 1e6);
            }
        });
    for (auto& th : pool)
        th.join();
    std::vector<double> all;
    for (auto& l : lat)
        all.insert(all.end(), l.begin(), l.end());
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    // Nanoseconds to microseconds, divided by the number of requests (at least 1): e.g. 2 000 000
    // 000 ns of server CPU over 4000 requests gives 500 us per request.
    const double cpuUs = server ? double(cpuNs(server) - cpu0) / 1e3 / double(std::max<size_t>(1, all.size())) : 0;
    report(what, all, seconds, errors, cpuUs);
}

QByteArray form(const QJsonObject& token, const QByteArray& file, QByteArray* contentType)
{
    // A random boundary: the MD5 hex of a fresh UUID, 32 characters.
    const QByteArray boundary
        = QCryptographicHash::hash(QUuid::createUuid().toString().toUtf8(), QCryptographicHash::Md5).toHex();
    QByteArray body;
    auto part = [&](const QByteArray& name, const QByteArray& value, const QByteArray& extra = {}) {
        // Each part starts with "----" plus the boundary; since the Content-Type below declares
        // the boundary as "--" plus the hex, that line is the standard "--" delimiter followed by
        // the declared boundary.
        body += "----" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" + extra + "\r\n\r\n"
            + value + "\r\n";
    };
    auto f = [&](const char* k) { return token.value(QLatin1String(k)).toString().toUtf8(); };
    part("key", f("key"));
    part("policy", f("policy"));
    part("callback", f("callback"));
    part("OSSAccessKeyId", f("accessid"));
    part("Signature", f("signature"));
    part("success_action_status", "200");
    // The file part goes last, after the key, policy, callback, access id and signature the upload
    // token returned; `extra` adds the filename and the part's content type to the header.
    part("file", file, "; filename=\"" + f("file_name") + "\"\r\nContent-Type: application/octst-stream");
    // The closing delimiter ends with "--" after the boundary, which closes the form.
    body += "----" + boundary + "--\r\n";
    *contentType = "multipart/form-data; boundary=--" + boundary;
    return body;
}

// Opens `count` TCP connections that never send a byte, from several loopback addresses (so a
// per-address cap does not refuse them); closed by the destructor.
struct IdleConnections {
    std::vector<int> fds;
    IdleConnections(int port, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in src{};
            src.sin_family = AF_INET;
            src.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | unsigned(1 + i / 50));
            ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
            sockaddr_in dst{};
            dst.sin_family = AF_INET;
            dst.sin_port = htons(quint16(port));
            dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Only sockets that connected are kept, so `fds.size()` is the number of idle
            // connections really open.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0)
                fds.push_back(fd);
            else
                ::close(fd);
        }
    }
    ~IdleConnections()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

void idlePhase(const Bench& b, int idle)
{
    // The idle connections stay open for the whole function and close when `conns` goes out of
    // scope at its end.
    IdleConnections conns(b.port, idle);
    std::vector<double> ms;
    int timeouts = 0;
    for (int i = 0; i < 10; ++i) {
        // A new client per try, so each figure includes opening a connection and the TLS
        // handshake, not only the request.
        auto c = b.client();
        c->set_read_timeout(5, 0);
        c->set_connection_timeout(5, 0);
        QElapsedTimer t;
        t.start();
        auto r = c->Get("/public_key/");
        if (r && r->status == 200)
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
        else
            ++timeouts;
        if (timeouts >= 3)
            break; // the server is starved; more tries only cost time
    }
    // After sorting, the median is the element at index size/2 and the maximum the last one; 0 is
    // printed when no request succeeded.
    std::sort(ms.begin(), ms.end());
    printf("  %-22s %zu idle open: new connection + request p50 %6.2f ms, max %6.2f ms, %d of %d timed out (5 s)\n",
        "with idle connections", conns.fds.size(), ms.empty() ? 0.0 : ms[ms.size() / 2], ms.empty() ? 0.0 : ms.back(),
        timeouts, int(ms.size()) + timeouts);
}

int run(const QString& db, int accounts, int requests, int threads)
{
    printf("%s: starting server, broker%s\n", qPrintable(db), db == QLatin1String("postgres") ? ", PostgreSQL" : "");
    // The server runs with at least 8 threads, or as many as the benchmark's connections if that
    // is more.
    ServerFixture fx(db, QStringLiteral("[server]\nthreads=%1\n").arg(qMax(8, threads)));
    QString error;
    if (!fx.start(&error)) {
        fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    Bench b{&fx, (fx.dataDir() + QStringLiteral("/tls/ca.crt")).toStdString(), QUrl(fx.baseUrl()).port()};
    std::vector<Device> devs(static_cast<size_t>(accounts));
    for (int i = 0; i < accounts; ++i) {
        Device& d = devs[size_t(i)];
        if (!fx.registerDevice(&d, QStringLiteral("bench%1@example.org").arg(i), QStringLiteral("bench-pw"))) {
            fprintf(stderr, "register failed\n");
            return 1;
        }
        // Each account gets a fresh key uploaded with PUT key/; its key_hash and cipher_hash go
        // onto the device so that `query` sends them on every later request.
        const KeyMaterial k = ServerFixture::newKey(QStringLiteral("1234"));
        fx.call(QStringLiteral("PUT"), QStringLiteral("key/"), d, {},
            QJsonDocument(QJsonObject{{QStringLiteral("key_dict"), k.dict}}).toJson());
        d.keyHash = k.dict.value(QStringLiteral("key_hash")).toString();
        d.cipherHash = k.dict.value(QStringLiteral("cipher_hash")).toString();
    }
    printf("%s: %d accounts, %d requests per phase, %d connections\n", qPrintable(db), accounts, requests, threads);
    // All push bodies are built before timing, so JSON and encryption work stays out of the
    // measured requests; timestamps 1800000000+i are distinct, and request i belongs to account i
    // % accounts.
    std::vector<std::string> bodies(static_cast<size_t>(requests));
    for (int i = 0; i < requests; ++i)
        bodies[size_t(i)] = item(QStringLiteral("bench item %1 %2").arg(i).arg(QUuid::createUuid().toString()),
            devs[size_t(i % accounts)].keyHash, 1800000000 + i)
                                .toStdString();
    // The idle phase runs first, against a server that holds only the registered accounts.
    idlePhase(b, 1000);
    load(b, "push POST", requests, threads, [&](httplib::SSLClient& c, int i) {
        const Device& d = devs[size_t(i % accounts)];
        auto r = c.Post(("/push/" + query(d)).c_str(), bodies[size_t(i)], "application/octet-stream");
        // Success needs status 200 and "code":0 in the body.
        return r && r->status == 200 && r->body.find("\"code\":0") != std::string::npos;
    });
    // The first pull of each account tells its cursor, with which the next pulls have no news.
    std::vector<std::atomic<qint64>> cursors(static_cast<size_t>(accounts));
    load(b, "pull (first, 60 items)", requests, threads, [&](httplib::SSLClient& c, int i) {
        const Device& d = devs[size_t(i % accounts)];
        auto r = c.Get(("/pull/" + query(d, QStringLiteral("&last_request_timestamp=0"))).c_str());
        if (!r || r->status != 200)
            return false;
        const std::string key = "\"request_timestamp\":";
        const size_t at = r->body.find(key);
        if (at != std::string::npos)
            cursors[size_t(i % accounts)] = std::atoll(r->body.c_str() + at + key.size());
        return true;
    });
    load(b, "pull (cursor, no news)", requests, threads, [&](httplib::SSLClient& c, int i) {
        const Device& d = devs[size_t(i % accounts)];
        const qint64 cursor = cursors[size_t(i % accounts)];
        auto r = c.Get(("/pull/" + query(d, QStringLiteral("&last_request_timestamp=%1").arg(cursor))).c_str());
        // Counted as success only when the reply has an empty histories list.
        return r && r->status == 200 && r->body.find("\"histories\":[]") != std::string::npos;
    });

    // Uploads of 5.5 MB (the client's largest file), one after another.
    const Device& d = devs[0];
    const int uploads = 8;
    // 5767168 bytes is 5.5 × 1048576, filled with random bytes.
    QByteArray big(5767168, '\0');
    randombytes_buf(big.data(), size_t(big.size()));
    auto c = b.client();
    double totalMs = 0;
    int okUploads = 0;
    for (int i = 0; i < uploads; ++i) {
        const QString text = QStringLiteral("big file %1 %2").arg(i).arg(QUuid::createUuid().toString());
        // The push announces the file's item and returns its file_id, which the upload token
        // request needs together with the MD5 of the item's text.
        auto pr = c->Post(("/push/" + query(d)).c_str(), item(text, d.keyHash, 1900000000 + i).toStdString(),
            "application/octet-stream");
        const QJsonObject h = QJsonDocument::fromJson(QByteArray::fromStdString(pr ? pr->body : std::string()))
                                  .object()
                                  .value(QStringLiteral("history"))
                                  .toObject();
        auto tr = c->Get(("/get_upload_token/"
            + query(d,
                QStringLiteral("&file_id=%1&file_hash=%2")
                    .arg(h.value(QStringLiteral("file_id")).toInteger())
                    .arg(ServerFixture::md5hex(text))))
                             .c_str());
        const QJsonObject token
            = QJsonDocument::fromJson(QByteArray::fromStdString(tr ? tr->body : std::string())).object();
        QByteArray type;
        // The form is built outside the timer, so only the POST to /upload/ is measured.
        const QByteArray body = form(token, big, &type);
        QElapsedTimer t;
        t.start();
        auto ur = c->Post("/upload/", body.toStdString(), type.constData());
        totalMs += double(t.nsecsElapsed()) / 1e6;
        if (ur && ur->status == 200)
            ++okUploads;
    }
    printf("  %-22s %7d files  %8.1f MB/s  %6.1f ms per file  ok %d\n", "upload 5.5 MB", uploads,
        double(okUploads) * 5.5 / (totalMs / 1000.0), totalMs / uploads, okUploads);

    // Upload callback answer -> MQTT notice at another device of the account.
    Device other;
    // A second device logs in to the same account and subscribes to the account's user_id topic,
    // so it receives the notices the uploads of `d` cause.
    fx.login(&other, QStringLiteral("bench0@example.org"), QStringLiteral("bench-pw"));
    MqttDevice m(fx.mqttPort(), other.deviceToken);
    m.connect();
    m.subscribe(QStringLiteral("user_id_%1").arg(d.userId));
    std::vector<double> notice, fromStart;
    for (int i = 0; i < 50; ++i) {
        const QString text = QStringLiteral("notice %1 %2").arg(i).arg(QUuid::createUuid().toString());
        const QString hash = ServerFixture::md5hex(text);
        auto pr = c->Post(("/push/" + query(d)).c_str(), item(text, d.keyHash, 1950000000 + i).toStdString(),
            "application/octet-stream");
        const qint64 id = QJsonDocument::fromJson(QByteArray::fromStdString(pr ? pr->body : std::string()))
                              .object()
                              .value(QStringLiteral("history"))
                              .toObject()
                              .value(QStringLiteral("file_id"))
                              .toInteger();
        auto tr = c->Get(
            ("/get_upload_token/" + query(d, QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(hash))).c_str());
        QByteArray type;
        const QByteArray body
            = form(QJsonDocument::fromJson(QByteArray::fromStdString(tr ? tr->body : std::string())).object(),
                "small file", &type);
        auto steady = [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        // `sent` is taken before the upload and `answered` after its reply, giving two delays for
        // each notice: from the callback answer and from the start of the upload.
        const qint64 sent = steady();
        c->Post("/upload/", body.toStdString(), type.constData());
        const qint64 answered = steady();
        auto match = [&](const QString&, const QJsonObject& msg) {
            // A notice is matched by the file_hash in its data, so each round waits for its own
            // item.
            return msg.value(QStringLiteral("data")).toObject().value(QStringLiteral("file_hash")).toString() == hash;
        };
        // Rounds whose notice does not come within 10 s add no sample, so the printed count may be
        // below 50.
        if (m.waitFor(match, 10000)) {
            const qint64 at = m.arrivalNs(match);
            notice.push_back(double(at - answered) / 1e6);
            fromStart.push_back(double(at - sent) / 1e6);
        }
    }
    // Takes the vector by value, so sorting here leaves `notice` and `fromStart` as they are.
    auto pct = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
    };
    printf("  %-22s %7zu notices  callback answer -> notice p50 %6.2f ms p99 %6.2f ms; upload sent -> notice p50 %6.2f "
           "ms p99 %6.2f ms\n",
        "upload -> MQTT", notice.size(), pct(notice, 0.5), pct(notice, 0.99), pct(fromStart, 0.5),
        pct(fromStart, 0.99));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList dbs;
    QString baseline;
    int accounts = 100, requests = 4000, threads = 8;
    // Each option consumes the next argument as its value; every other argument is taken as a
    // database name.
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--accounts"))
            accounts = args.value(++i).toInt();
        else if (args[i] == QLatin1String("--requests"))
            requests = args.value(++i).toInt();
        else if (args[i] == QLatin1String("--threads"))
            threads = args.value(++i).toInt();
        else if (args[i] == QLatin1String("--baseline"))
            baseline = args.value(++i);
        else
            dbs << args[i];
    }
    // With no database named, both sqlite and postgres are run.
    if (dbs.isEmpty())
        dbs = {QStringLiteral("sqlite"), QStringLiteral("postgres")};
    int rc = 0;
    const QByteArray current = qgetenv("NUBO_BUILD_DIR");
    for (const QString& db : dbs) {
        // For the baseline run NUBO_BUILD_DIR points at the other build and is restored right
        // after, so each database gets a "before" column and then an "after" column.
        if (!baseline.isEmpty()) {
            printf("== before: %s\n", qPrintable(baseline));
            qputenv("NUBO_BUILD_DIR", baseline.toLocal8Bit());
            // Counts below 1 become 1, so zero or unparsable values cannot produce an empty run.
            rc |= run(db, qMax(1, accounts), qMax(1, requests), qMax(1, threads));
            qputenv("NUBO_BUILD_DIR", current);
            printf("== after: %s\n", current.constData());
        }
        rc |= run(db, qMax(1, accounts), qMax(1, requests), qMax(1, threads));
    }
    return rc;
}
