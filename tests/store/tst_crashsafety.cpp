// A capture killed at any moment loses nothing committed and corrupts nothing: store_writer runs
// 1 000 scripted copies and is killed with SIGKILL at a random point, several times over the same
// database; afterwards the file passes integrity_check, every committed item that the 60-row cap
// keeps is there with sound content, and the next run goes on from there.
#include "config/filemanager.h"
#include "tests/support/testhome.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

class TestCrashSafety : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { testsupport::wipeHome(); }
    void killedWritesLoseNothingCommitted();
};

void TestCrashSafety::killedWritesLoseNothingCommitted()
{
    const QString writer = qEnvironmentVariable("NUBO_STORE_WRITER");
    QVERIFY(QFile::exists(writer));
    const QString dbPath = CFileManager::rootDir() + QStringLiteral("/clipboard.db");
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        const bool last = round == kRounds - 1;
        const int killAfter = last ? 1000 : int(QRandomGenerator::global()->bounded(20, 950));
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(writer, {QString::number(round), QStringLiteral("1000")});
        QVERIFY(process.waitForStarted());
        QStringList committed;
        QVERIFY(QTest::qWaitFor(
            [&] {
                while (process.canReadLine() && committed.size() < killAfter) {
                    const QByteArray line = process.readLine().trimmed();
                    if (line.startsWith("committed "))
                        committed << QString::fromLatin1(line.mid(10));
                }
                return committed.size() >= killAfter || process.state() == QProcess::NotRunning;
            },
            120000));
        if (!last)
            process.kill(); // SIGKILL, in the middle of whatever it does
        QVERIFY(process.state() == QProcess::NotRunning || process.waitForFinished(30000));
        // What it said before it died: commits made while the test was reading.
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line.startsWith("committed "))
                committed << QString::fromLatin1(line.mid(10));
        }
        if (last) {
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
        }
        QVERIFY(committed.size() >= killAfter);

        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
            db.setDatabaseName(dbPath);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("PRAGMA integrity_check")) && q.next());
            QCOMPARE(q.value(0).toString(), QStringLiteral("ok"));
            QVERIFY(q.exec(QStringLiteral("select count(*) from History")) && q.next());
            const int rows = q.value(0).toInt();
            qInfo("round %d: killed after %lld commits, %d rows", round, qint64(committed.size()), rows);
            QVERIFY2(rows <= 60, qPrintable(QString::number(rows)));
            // The newest committed items are all there, each with content that hashes to its name.
            // (One more may have been committed and not yet said when the kill came: it can push
            // the 60th newest said out.)
            for (const QString& hash : committed.mid(std::max<qsizetype>(0, committed.size() - 59))) {
                q.prepare(QStringLiteral("select count(*) from History where file_hash = :h"));
                q.bindValue(QStringLiteral(":h"), hash);
                QVERIFY(q.exec() && q.next());
                QVERIFY2(
                    q.value(0).toInt() == 1, qPrintable(QStringLiteral("lost %1 in round %2").arg(hash).arg(round)));
                QFile content(CFileManager::filesDir() + hash);
                QVERIFY(content.open(QIODevice::ReadOnly));
                QCOMPARE(
                    QString::fromLatin1(QCryptographicHash::hash(content.readAll(), QCryptographicHash::Md5).toHex()),
                    hash);
            }
            q.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
    }
}

QTEST_GUILESS_MAIN(TestCrashSafety)
#include "tst_crashsafety.moc"
