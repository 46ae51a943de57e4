// bench_sync_pull: a pull of 1000 changed items into an empty client. Another device of the
// account posts 1000 encrypted text items to a private nubo-server on loopback; this client,
// positioned before them, then pulls until it has caught up (pages of the server's size),
// decrypting and storing every item. Prints the wall time of the whole catch-up, per pull and
// per item. Runs under a temporary HOME, never the user's own.
// Usage: NUBO_SOURCE_DIR=<repo> NUBO_BUILD_DIR=<build> bench_sync_pull [items]
#include "app/singleton.h"
#include "bench/support/benchserver.h"
#include "bench/support/benchsupport.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "net/pullrequest.h"
#include "store/dbfetcher.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

namespace {

// Sends one pull and waits for its outcome; true when it was applied.
bool pullOnce()
{
    QEventLoop loop;
    bool ok = false;
    auto* request = new CPullRequest;
    QObject::connect(request, &CBaseRequest::responseData, &loop, [&](CBaseRequest* r, QVariant data) {
        ok = !data.isNull() && data.toInt() == 0;
        r->deleteLater();
        loop.quit();
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    request->start();
    loop.exec();
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    const benchsupport::ThrowAwayHome home;
    if (!home.isValid())
        return 1;
    QCoreApplication app(argc, argv);
    const int items = benchsupport::countArgument(argc, argv, 1, 1000);

    servertest::ServerFixture fixture(QStringLiteral("sqlite"));
    if (!benchsupport::startServer(fixture))
        return 1;
    servertest::Device writer, reader;
    const QString email = QStringLiteral("bench@example.org");
    if (!fixture.registerDevice(&writer, email, QStringLiteral("bench-pass"))
        || !fixture.login(&reader, email, QStringLiteral("bench-pass"))) {
        std::fprintf(stderr, "could not register\n");
        return 1;
    }
    const servertest::KeyMaterial key = servertest::ServerFixture::newKey(QStringLiteral("1357"));
    fixture.call(QStringLiteral("PUT"), QStringLiteral("key/"), writer, {},
        QJsonDocument(QJsonObject{{QStringLiteral("key_dict"), key.dict}}).toJson());
    writer.keyHash = key.dict.value(QStringLiteral("key_hash")).toString();
    writer.cipherHash = key.dict.value(QStringLiteral("cipher_hash")).toString();

    // This process is the reading device.
    clipUtils::setValue(QStringLiteral("service_url"), fixture.baseUrl());
    clipUtils::setValue(QStringLiteral("extra_ca_file"), fixture.dataDir() + QStringLiteral("/tls/ca.crt"));
    clipUtils::setValue(QStringLiteral("deviceToken"), reader.deviceToken);
    clipUtils::setValue(QStringLiteral("user_id"), QString::number(reader.userId));
    clipUtils::setValue(QStringLiteral("user_token"), reader.userToken);
    Singleton<DBFetcher>::shared();
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    if (!keys->activate(QStringLiteral("1357"), key.dict.toVariantMap()) || !pullOnce()) {
        std::fprintf(stderr, "the reading device could not start\n");
        return 1;
    }

    QElapsedTimer posting;
    posting.start();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (int i = 0; i < items; ++i) {
        const QString text = QStringLiteral("bench item %1 of the pull benchmark").arg(i);
        const QJsonObject item{{QStringLiteral("content"), keys->encryptText(text)},
            {QStringLiteral("timestamp"), double(now - items + i)},
            {QStringLiteral("device_name"), QStringLiteral("writer")},
            {QStringLiteral("file_hash"),
                QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex())},
            {QStringLiteral("file_name"), QString()}, {QStringLiteral("file_size"), double(text.size())},
            {QStringLiteral("type"), QStringLiteral("text_txt+enc")}, {QStringLiteral("favourite"), 0},
            {QStringLiteral("key_hash"), writer.keyHash}};
        const servertest::Reply r = fixture.call(QStringLiteral("POST"), QStringLiteral("push/"), writer, {},
            QJsonDocument(QJsonObject{{QStringLiteral("history"), item}}).toJson());
        if (r.code() != 0) {
            std::fprintf(stderr, "post %d failed: %s\n", i, r.body.constData());
            return 1;
        }
    }
    // The writer's files count as uploaded: the reader needs none of them (each text is whole in
    // its preview) and sends none back.
    fixture.sql(QStringLiteral("update items set file_ready = 1"));
    std::printf("posted %d items by the other device in %.1f s\n", items, posting.elapsed() / 1000.0);

    QString position = clipUtils::text(QStringLiteral("request_timestamp"));
    // Where the time goes: the service's part (the same page fetched without applying it).
    reader.keyHash = writer.keyHash;
    reader.cipherHash = writer.cipherHash;
    QElapsedTimer serverOnly;
    serverOnly.start();
    const servertest::Reply page = fixture.call(
        QStringLiteral("GET"), QStringLiteral("pull/"), reader, QStringLiteral("&last_request_timestamp=") + position);
    std::printf("the service's first page alone (%lld bytes): %.1f ms\n", static_cast<long long>(page.body.size()),
        serverOnly.nsecsElapsed() / 1e6);

    QElapsedTimer clock;
    clock.start();
    int pulls = 0;
    for (;;) {
        QElapsedTimer one;
        one.start();
        if (!pullOnce()) {
            std::fprintf(stderr, "pull failed\n");
            return 1;
        }
        ++pulls;
        std::printf("  pull %d: %.1f ms\n", pulls, one.nsecsElapsed() / 1e6);
        const QString next = clipUtils::text(QStringLiteral("request_timestamp"));
        if (next == position)
            break; // caught up: the last pull brought nothing new
        position = next;
    }
    const double ms = clock.nsecsElapsed() / 1e6;
    std::printf(
        "pull of %d changed items: %d pulls, %.1f ms in all, %.3f ms per item (the client keeps the newest 60)\n",
        items, pulls, ms, ms / items);
    return 0;
}
