// How the sync behaves when the service says no or goes away: 401 signs out; an item the
// service no longer knows is posted again (PUT answered -10) or kept local only (file gone);
// a stored file that is damaged or not the item's content never reaches the files folder; and a
// burst of copies with a server restart in the middle arrives once each.
#include "tests/crypto/cryptoreference.h"
#include "tests/net/twodevices.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSet>
#include <QTest>

using namespace servertest;

class SyncFailures : public QObject {
    Q_OBJECT

    TwoDevices t;

    static QString unique(const QString& stem)
    {
        return stem + QLatin1Char('-') + QString::number(QDateTime::currentMSecsSinceEpoch());
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(t.start(&error), qPrintable(error));
    }

    void cleanupTestCase() { t.stop(); }

    void unauthorizedSignsOut()
    {
        QVERIFY(t.a->call(QStringLiteral("set"),
                       {{QStringLiteral("key"), QStringLiteral("user_token")},
                           {QStringLiteral("value"), QStringLiteral("0123456789abcdef")}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        t.a->call(QStringLiteral("copy_text"), {{QStringLiteral("text"), unique(QStringLiteral("after expiry"))}});
        QTRY_VERIFY_WITH_TIMEOUT(
            !t.a->call(QStringLiteral("status")).value(QStringLiteral("signed_in")).toBool(), 20000);
        QCOMPARE(t.a->call(QStringLiteral("get"), {{QStringLiteral("key"), QStringLiteral("user_token")}})
                     .value(QStringLiteral("value"))
                     .toString(),
            QString());
        // Signed in again, the waiting item goes out.
        t.a->call(QStringLiteral("set"),
            {{QStringLiteral("key"), QStringLiteral("user_token")}, {QStringLiteral("value"), t.devA.userToken}});
        t.a->call(QStringLiteral("push"));
        const QJsonObject settled = t.a->call(QStringLiteral("settle"));
        QVERIFY2(settled.value(QStringLiteral("ok")).toBool(), qPrintable(t.a->log()));
    }

    void unknownItemIsPostedAgain()
    {
        const QString text = TwoDevices::longText(unique(QStringLiteral("revived")));
        const QString hash = t.copyOnA(QStringLiteral("copy_text"), {{QStringLiteral("text"), text}});
        QVERIFY(!hash.isEmpty());
        const qint64 id = t.a->row(hash).value(QStringLiteral("history_id")).toInteger();
        QVERIFY(id > 0);
        // Another device deletes it; A never hears of it and copies it again.
        const Reply del = t.fx->call(
            QStringLiteral("DELETE"), QStringLiteral("push/"), t.devB, QStringLiteral("&history_id=%1").arg(id));
        QCOMPARE(del.code(), 0);
        // Copies one second apart: within one second the capture cannot tell which is newest.
        qint64 second = QDateTime::currentSecsSinceEpoch();
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > second, 3000);
        QVERIFY(!t.copyOnA(QStringLiteral("copy_text"), {{QStringLiteral("text"), unique(QStringLiteral("between"))}})
                     .isEmpty());
        second = QDateTime::currentSecsSinceEpoch();
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > second, 3000);
        QVERIFY(t.a->call(QStringLiteral("copy_text"), {{QStringLiteral("text"), text}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        // The capture runs off the GUI thread: the re-copy has moved the item to the new second.
        const double copiedBefore = QDateTime::currentSecsSinceEpoch() - 1;
        QVERIFY(servertest::waitUntil(
            [&] { return t.a->row(hash).value(QStringLiteral("timestamp")).toDouble() >= copiedBefore; }, 10000));
        QVERIFY(t.a->call(QStringLiteral("settle")).value(QStringLiteral("ok")).toBool());
        const QJsonObject row = t.a->row(hash);
        QVERIFY(row.value(QStringLiteral("history_id")).toInteger() > 0);
        QVERIFY(row.value(QStringLiteral("file_ready")).toBool());
        QString seen;
        for (const ServerItem& it : t.serverItems())
            if (it.fileHash == hash)
                seen += QStringLiteral("id %1 deleted %2 ready %3; ").arg(it.id).arg(it.deleted).arg(it.fileReady);
        QVERIFY2(t.serverItem(hash).fileReady, qPrintable(seen + QJsonDocument(row).toJson(QJsonDocument::Compact)));
        QVERIFY(t.pullOnB());
        const QJsonObject file = t.b->call(QStringLiteral("file"), {{QStringLiteral("hash"), hash}});
        QCOMPARE(file.value(QStringLiteral("md5")).toString(), hash);
    }

    // The service holds the item, but its stored file is missing, cut short, or another
    // content under the right key: B keeps nothing half-written and no wrong content.
    void badStoredFileNeverReachesFiles_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("missing (404)") << "missing";
        QTest::newRow("truncated") << "truncated";
        QTest::newRow("other content") << "other";
    }

    void badStoredFileNeverReachesFiles()
    {
        QFETCH(QString, damage);
        t.b->stop(); // B must not fetch the file before it is damaged
        const QString text = TwoDevices::longText(unique(QStringLiteral("damaged-") + damage));
        const QString hash = t.copyOnA(QStringLiteral("copy_text"), {{QStringLiteral("text"), text}});
        QVERIFY(!hash.isEmpty());
        const ServerItem item = t.serverItem(hash);
        QVERIFY(item.fileReady);
        const QString blob = t.blobPath(item.id);
        QFile f(blob);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray sealed = f.readAll();
        f.close();
        if (damage == QLatin1String("missing")) {
            QVERIFY(QFile::remove(blob));
        } else {
            if (damage == QLatin1String("truncated"))
                sealed.chop(30);
            else
                sealed = ref::fileFormOf(t.key.key, QByteArrayLiteral("not the text of this item"));
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(sealed);
            f.close();
        }
        QVERIFY(t.restartB());
        QVERIFY(t.pullOnB());
        const QJsonObject file = t.b->call(QStringLiteral("file"), {{QStringLiteral("hash"), hash}});
        QVERIFY(!file.value(QStringLiteral("exists")).toBool());
        const QJsonObject row = t.b->row(hash);
        if (!row.isEmpty())
            QVERIFY(!row.value(QStringLiteral("local_file_ok")).toBool());
        if (damage == QLatin1String("missing"))
            QVERIFY(row.isEmpty() || !row.value(QStringLiteral("file_ready")).toBool());
        // Nothing of it was left in the download workspace either.
        const QString files = file.value(QStringLiteral("dir")).toString();
        QDir tmp(files + QStringLiteral("../tmp"));
        QCOMPARE(tmp.entryList(QDir::Files), QStringList());
        // And the chain goes on: a good item after the bad one still arrives.
        const QString good = t.copyOnA(QStringLiteral("copy_text"),
            {{QStringLiteral("text"), TwoDevices::longText(unique(QStringLiteral("good")))}});
        QVERIFY(t.pullOnB());
        QCOMPARE(
            t.b->call(QStringLiteral("file"), {{QStringLiteral("hash"), good}}).value(QStringLiteral("md5")).toString(),
            good);
    }

    void burstAcrossServerRestartArrivesOnce()
    {
        const int count = 50;
        QStringList hashes;
        bool restarted = false;
        for (int i = 0; i < count; ++i) {
            const QString text = TwoDevices::longText(unique(QStringLiteral("burst-%1").arg(i)));
            hashes << TwoDevices::md5(text.toUtf8());
            QVERIFY(t.a->call(QStringLiteral("copy_text"), {{QStringLiteral("text"), text}})
                        .value(QStringLiteral("ok"))
                        .toBool());
            // One copy after the other is recorded (as a person copies), not coalesced.
            const QString h = hashes.last();
            QVERIFY(servertest::waitUntil([&] { return !t.a->row(h).isEmpty(); }, 10000));
            if (i == count / 2) {
                t.fx->killServer();
                QString error;
                QVERIFY2(t.fx->startServer(&error), qPrintable(error));
                restarted = true;
            }
        }
        QVERIFY(restarted);
        // The capture runs off the GUI thread: every copy is recorded before the wait for the push.
        QVERIFY(servertest::waitUntil(
            [&] {
                QSet<QString> seen;
                for (const QJsonValue& v : t.a->rows())
                    seen.insert(v.toObject().value(QStringLiteral("file_hash")).toString());
                for (const QString& h : std::as_const(hashes))
                    if (!seen.contains(h))
                        return false;
                return true;
            },
            30000));
        const QJsonObject settled = t.a->call(QStringLiteral("settle"), {{QStringLiteral("timeout"), 120000}}, 150000);
        QVERIFY2(settled.value(QStringLiteral("ok")).toBool(), qPrintable(t.a->log()));

        QHash<QString, int> atServer;
        for (const ServerItem& it : t.serverItems())
            if (!it.deleted)
                ++atServer[it.fileHash];
        for (const QString& h : std::as_const(hashes))
            QCOMPARE(atServer.value(h), 1);

        QVERIFY(t.pullOnB());
        QHash<QString, int> onB;
        for (const QJsonValue& v : t.b->rows())
            if (v.toObject().value(QStringLiteral("category")).toString() == QLatin1String("history"))
                ++onB[v.toObject().value(QStringLiteral("file_hash")).toString()];
        for (const QString& h : std::as_const(hashes)) {
            QCOMPARE(onB.value(h), 1);
            QCOMPARE(t.b->call(QStringLiteral("file"), {{QStringLiteral("hash"), h}})
                         .value(QStringLiteral("md5"))
                         .toString(),
                h);
        }
    }
};

QTEST_GUILESS_MAIN(SyncFailures)
#include "tst_sync_failures.moc"
