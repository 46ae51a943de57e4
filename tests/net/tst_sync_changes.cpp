// Deletes, clears and favourites travel between two client installations of one account: a
// device that was offline catches up through its pull, and concurrent favourite changes settle
// on the later one on both devices.
#include "tests/net/twodevices.h"

#include <QDateTime>
#include <QTest>

// Both client installations are held in t, started once in initTestCase and stopped in
// cleanupTestCase, so the tests share one account and server.
class SyncChanges : public QObject {
    Q_OBJECT

    TwoDevices t;

    // Copies the text on A, pulls on B and returns the hash only if B then holds the row; an empty
    // string stands for any failed step, so callers check isEmpty.
    QString textOnBoth(const QString& text)
    {
        const QString hash = t.copyOnA(QStringLiteral("copy_text"), {{QStringLiteral("text"), text}});
        if (hash.isEmpty() || !t.pullOnB() || t.b->row(hash).isEmpty())
            return {};
        return hash;
    }

    // The current millisecond time makes each text, and so its hash, differ from rows left by
    // earlier tests or runs.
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

    // Both items reach B first, and the deleted one's content file is confirmed on B before the
    // delete.
    void deleteReachesOfflineDevice()
    {
        const QString keep = textOnBoth(TwoDevices::longText(unique(QStringLiteral("keep"))));
        const QString gone = textOnBoth(TwoDevices::longText(unique(QStringLiteral("gone"))));
        QVERIFY(!keep.isEmpty() && !gone.isEmpty());
        QVERIFY(t.b->call(QStringLiteral("file"), {{QStringLiteral("hash"), gone}})
                    .value(QStringLiteral("exists"))
                    .toBool());

        // With B stopped, the delete can reach B only through its pull after the restart.
        t.b->stop(); // B is offline while A deletes
        QVERIFY(
            t.a->call(QStringLiteral("delete"), {{QStringLiteral("hash"), gone}}).value(QStringLiteral("ok")).toBool());
        QVERIFY(t.a->row(gone).isEmpty());
        // Once A deletes the item, the server no longer reports an item with that file hash.
        QVERIFY(t.serverItem(gone).fileHash.isEmpty());

        // After the restart and pull, B has lost the deleted row and its file, and the other item
        // remains.
        QVERIFY(t.restartB());
        QVERIFY(t.pullOnB());
        QVERIFY(t.b->row(gone).isEmpty());
        QVERIFY(!t.b->call(QStringLiteral("file"), {{QStringLiteral("hash"), gone}})
                     .value(QStringLiteral("exists"))
                     .toBool());
        QVERIFY(!t.b->row(keep).isEmpty());
    }

    void clearReachesOfflineDevice()
    {
        const QString plain = textOnBoth(unique(QStringLiteral("cleared")));
        const QString fav = textOnBoth(unique(QStringLiteral("favourite survives")));
        QVERIFY(!plain.isEmpty() && !fav.isEmpty());
        // This time is the favourite mark B sets; the clear on A must come strictly after it.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QVERIFY(t.b->call(QStringLiteral("favourite"),
                       {{QStringLiteral("hash"), fav}, {QStringLiteral("on"), true}, {QStringLiteral("time"), now}})
                    .value(QStringLiteral("ok"))
                    .toBool());

        t.b->stop();
        // The clear mark lies after everything stored so far.
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > now + 1, 5000);
        QVERIFY(t.a->call(QStringLiteral("clear")).value(QStringLiteral("ok")).toBool());
        QVERIFY(t.a->row(plain).isEmpty());

        QVERIFY(t.restartB());
        QVERIFY(t.pullOnB());
        QVERIFY(t.b->row(plain).isEmpty());
        QVERIFY(!t.b->call(QStringLiteral("file"), {{QStringLiteral("hash"), plain}})
                     .value(QStringLiteral("exists"))
                     .toBool());
        // The plain item and its file are gone from B, but the favourite copy B made before going
        // offline stays.
        QVERIFY(!t.b->row(fav, QStringLiteral("favourite")).isEmpty()); // favourites survive a clear
    }

    // A favourites an item and B un-favourites it at about the same time: after both synced
    // their favourites, both hold the later decision.
    void concurrentFavouriteLaterWins_data()
    {
        // Both are offsets in seconds from base, the times of A's favourite and B's un-favourite.
        QTest::addColumn<int>("favouriteAt");
        QTest::addColumn<int>("unfavouriteAt");
        QTest::newRow("favourite is later") << 20 << 10;
        QTest::newRow("unfavourite is later") << 10 << 20;
    }

    void concurrentFavouriteLaterWins()
    {
        QFETCH(int, favouriteAt);
        QFETCH(int, unfavouriteAt);
        const QString hash = textOnBoth(unique(QStringLiteral("fav")));
        QVERIFY(!hash.isEmpty());
        // base is the time of the first favourite that both devices sync.
        const qint64 base = QDateTime::currentSecsSinceEpoch();
        // Both start from a favourite the service knows.
        QVERIFY(t.a->call(QStringLiteral("favourite"),
                       {{QStringLiteral("hash"), hash}, {QStringLiteral("on"), true}, {QStringLiteral("time"), base}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        // After both favourite syncs, B holds the favourite copy, so both devices start from the
        // same known favourite.
        QVERIFY(t.a->call(QStringLiteral("syncfav")).value(QStringLiteral("ok")).toBool());
        QVERIFY(t.b->call(QStringLiteral("syncfav")).value(QStringLiteral("ok")).toBool());
        QVERIFY(!t.b->row(hash, QStringLiteral("favourite")).isEmpty());

        // The concurrent changes: neither device has seen the other's.
        QVERIFY(t.a->call(QStringLiteral("favourite"),
                       {{QStringLiteral("hash"), hash}, {QStringLiteral("on"), true},
                           {QStringLiteral("time"), base + favouriteAt}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        QVERIFY(t.b->call(QStringLiteral("favourite"),
                       {{QStringLiteral("hash"), hash}, {QStringLiteral("on"), false},
                           {QStringLiteral("time"), base + unfavouriteAt}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        // Two rounds are needed because in the first round A syncs before B's change reaches the
        // service; only in the second round does A receive it.
        for (int round = 0; round < 2; ++round) {
            QVERIFY(t.a->call(QStringLiteral("syncfav")).value(QStringLiteral("ok")).toBool());
            QVERIFY(t.b->call(QStringLiteral("syncfav")).value(QStringLiteral("ok")).toBool());
        }
        // The expected result: the item stays a favourite only when the favourite time is later
        // than the un-favourite time.
        const bool favourite = favouriteAt > unfavouriteAt;
        for (DeviceDriver* d : {t.a.get(), t.b.get()}) {
            const QJsonObject copy = d->row(hash, QStringLiteral("favourite"));
            QCOMPARE(!copy.isEmpty(), favourite);
            // The favourite field of the history row is the mark: it equals the favourite time
            // when favourite, and is zero or negative otherwise.
            const qint64 mark = d->row(hash).value(QStringLiteral("favourite")).toInteger();
            if (favourite) {
                QCOMPARE(copy.value(QStringLiteral("favourite")).toInteger(), base + favouriteAt);
                QCOMPARE(mark, base + favouriteAt);
            } else {
                QVERIFY(mark <= 0);
            }
        }
        const ServerItem atServer = t.serverItem(hash);
        // The server stores a favourite as its positive time and an un-favourite as its time
        // negated. For example, the second row gives -(base + 20).
        QCOMPARE(atServer.favourite, favourite ? base + favouriteAt : -(base + unfavouriteAt));
    }
};

QTEST_GUILESS_MAIN(SyncChanges)
#include "tst_sync_changes.moc"
