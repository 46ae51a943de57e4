// nubo-server contract, keys: PIN change and the key checks, and the key reset.
// The real server process over HTTPS on loopback, the real mosquitto with our ACL plug-in,
// replies checked field by field as the client reads them. NUBO_TEST_DB selects SQLite or PostgreSQL.
#include "tests/server/contractbase.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>
#include <QtTest>
#include <sodium.h>
#include <vector>

using namespace servertest;

class ServerKeysTest : public QObject, ContractBase {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(startFixture(&error), qPrintable(error));
    }
    void cleanupTestCase() { fx.reset(); }

    void pinChangeAndKeyChecks()
    {
        Account a = newAccount();
        // A second PUT may not replace the key.
        const KeyMaterial other = ServerFixture::newKey(QStringLiteral("9999"));
        Reply r = fx->call(QStringLiteral("PUT"), QStringLiteral("key/"), a.device, {},
            json({{QStringLiteral("key_dict"), other.dict}}));
        QCOMPARE(r.status, 200);
        QVERIFY(r.code() != 0);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a.device)
                     .json.value(QStringLiteral("cipher"))
                     .toObject(),
            a.key.dict);

        const KeyMaterial changed = ServerFixture::changePin(a.key, QStringLiteral("5678"));
        r = fx->call(QStringLiteral("POST"), QStringLiteral("key/"), a.device, {},
            json({{QStringLiteral("key_dict"), changed.dict},
                {QStringLiteral("last_pwd_hash"), ServerFixture::pinHash(QStringLiteral("0000"))}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 401);
        // A "PIN change" that swaps the key itself is refused even with the right PIN.
        r = fx->call(QStringLiteral("POST"), QStringLiteral("key/"), a.device, {},
            json({{QStringLiteral("key_dict"), other.dict},
                {QStringLiteral("last_pwd_hash"), ServerFixture::pinHash(QStringLiteral("1234"))}}));
        QVERIFY(r.code() != 0);
        r = fx->call(QStringLiteral("POST"), QStringLiteral("key/"), a.device, {},
            json({{QStringLiteral("key_dict"), changed.dict},
                {QStringLiteral("last_pwd_hash"), ServerFixture::pinHash(QStringLiteral("1234"))}}));
        QCOMPARE(r.code(), 0);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a.device)
                     .json.value(QStringLiteral("cipher"))
                     .toObject(),
            changed.dict);
        // The old PIN no longer opens it.
        r = fx->call(QStringLiteral("POST"), QStringLiteral("key/"), a.device, {},
            json({{QStringLiteral("key_dict"), a.key.dict},
                {QStringLiteral("last_pwd_hash"), ServerFixture::pinHash(QStringLiteral("1234"))}}));
        QCOMPARE(r.code(), 401);
        // A device still on the old cipher is told to ask for the PIN again.
        r = pull(a.device, 0);
        QVERIFY(r.code() != 0);
        QCOMPARE(r.json.value(QStringLiteral("cipher")).toObject(), changed.dict);
    }

    // The PIN digest a PIN change sends opens the cipher: it is used for that check only, never
    // kept or logged; wrong PINs are limited per account (5 in this fixture) like logins.
    void pinChangeKeepsNoDigestAndIsLimited()
    {
        Account a = newAccount();
        const KeyMaterial changed = ServerFixture::changePin(a.key, QStringLiteral("8642"));
        const QString digest = ServerFixture::pinHash(QStringLiteral("1234"));
        const Reply ok = fx->call(QStringLiteral("POST"), QStringLiteral("key/"), a.device, {},
            json({{QStringLiteral("key_dict"), changed.dict}, {QStringLiteral("last_pwd_hash"), digest}}));
        QCOMPARE(ok.code(), 0);
        QVERIFY(!fx->serverLog().contains(digest));
        if (!fx->postgres()) {
            QByteArray stored;
            for (const char* suffix : {"", "-wal", "-journal"}) {
                QFile f(fx->dataDir() + QStringLiteral("/nubo.db") + QLatin1String(suffix));
                if (f.open(QIODevice::ReadOnly))
                    stored += f.readAll();
            }
            QVERIFY(!stored.isEmpty());
            QVERIFY(!stored.contains(digest.toLatin1()));
            QVERIFY(!stored.contains(QByteArray::fromBase64(digest.toLatin1())));
        }

        Account b = newAccount();
        const KeyMaterial next = ServerFixture::changePin(b.key, QStringLiteral("9753"));
        QList<int> codes;
        for (int i = 0; i < 6; ++i)
            codes << fx->call(QStringLiteral("POST"), QStringLiteral("key/"), b.device, {},
                           json({{QStringLiteral("key_dict"), next.dict},
                               {QStringLiteral("last_pwd_hash"),
                                   ServerFixture::pinHash(QStringLiteral("000%1").arg(i))}}))
                         .code();
        QCOMPARE(codes, QList<int>({401, 401, 401, 401, 401, 1005}));
        // The right PIN waits out the window as well: guessing cannot be interleaved with it.
        QCOMPARE(fx->call(QStringLiteral("POST"), QStringLiteral("key/"), b.device, {},
                       json({{QStringLiteral("key_dict"), next.dict},
                           {QStringLiteral("last_pwd_hash"), ServerFixture::pinHash(QStringLiteral("1234"))}}))
                     .status,
            429);
    }

    void keyReset()
    {
        Account a = newAccount();
        const QString text = QStringLiteral("to be wiped by the reset");
        const QJsonObject h = post(a.device, itemUp(text, a.device.keyHash, 1800000000, 1800000001));
        const qint64 id = h.value(QStringLiteral("history_id")).toInteger();
        QCOMPARE(uploadFor(a.device, id, ServerFixture::md5hex(text), "bytes").status, 200);

        const KeyMaterial fresh = ServerFixture::newKey(QStringLiteral("4321"));
        Reply r = fx->call(QStringLiteral("POST"), QStringLiteral("revert_key/"), a.device, {},
            json({{QStringLiteral("key_dict"), fresh.dict},
                {QStringLiteral("pwd_hash_cipher"),
                    fx->seal(ServerFixture::md5hex(QStringLiteral("wrong")).toUtf8())}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), -5);
        r = fx->call(QStringLiteral("POST"), QStringLiteral("revert_key/"), a.device, {},
            json({{QStringLiteral("key_dict"), fresh.dict}}));
        QCOMPARE(r.code(), -5);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a.device)
                     .json.value(QStringLiteral("cipher"))
                     .toObject(),
            a.key.dict);

        r = fx->call(QStringLiteral("POST"), QStringLiteral("revert_key/"), a.device, {},
            json({{QStringLiteral("key_dict"), fresh.dict},
                {QStringLiteral("pwd_hash_cipher"), fx->seal(ServerFixture::md5hex(a.password).toUtf8())}}));
        QCOMPARE(r.code(), 0);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a.device)
                     .json.value(QStringLiteral("cipher"))
                     .toObject(),
            fresh.dict);
        holdKey(&a.device, fresh);
        // Content, favourites and files of the account are gone.
        r = pull(a.device, 0);
        QCOMPARE(r.code(), 0);
        QVERIFY(r.json.value(QStringLiteral("histories")).toArray().isEmpty());
        QVERIFY(fx->call(QStringLiteral("POST"), QStringLiteral("get_favourite/"), a.device, {},
                      json({{QStringLiteral("favourites"), QJsonObject()}}))
                    .json.value(QStringLiteral("histories"))
                    .toArray()
                    .isEmpty());
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("download_file/"), a.device,
                       QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(ServerFixture::md5hex(text)))
                     .status,
            404);
        QVERIFY(!QFile::exists(QStringLiteral("%1/blobs/%2/%3").arg(fx->dataDir()).arg(a.device.userId).arg(id)));
    }
};

QTEST_GUILESS_MAIN(ServerKeysTest)
#include "tst_server_keys.moc"
