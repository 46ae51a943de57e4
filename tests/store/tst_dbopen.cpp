// A clipboard.db that cannot be opened: one critical "db open error", a quit request, and the
// database queue still answers (its statements fail instead of hanging the caller).
#include "app/singleton.h"
#include "config/filemanager.h"
#include "store/dbfetcher.h"
#include "store/history.h"
#include "tests/support/testhome.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>
#include <QTimer>

namespace {
QtMessageHandler previousHandler = nullptr;
QStringList criticals;
void recordMessage(QtMsgType type, const QMessageLogContext& ctx, const QString& text)
{
    if (type == QtCriticalMsg)
        criticals << text;
    previousHandler(type, ctx, text);
}
} // namespace

class TestDBOpen : public QObject {
    Q_OBJECT
private slots:
    void unopenableFileLogsOnceAndAsksToQuit()
    {
        testsupport::wipeHome();
        // A folder where the database file should be cannot be opened as a database.
        QVERIFY(QDir().mkpath(CFileManager::rootDir() + "/clipboard.db"));
        previousHandler = qInstallMessageHandler(recordMessage);

        bool quitRequested = false;
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [&] { quitRequested = true; });
        DBFetcher* f = Singleton<DBFetcher>::shared();
        QVERIFY(!f->isOpen());
        QCOMPARE(criticals, QStringList{"db open error"});

        // Statements now read as nothing instead of failing loudly or hanging.
        History h;
        h.content = "x";
        h.file_hash = "0123456789abcdef0123456789abcdef";
        h.timeStamp = 1;
        h.save();
        QVERIFY(!h.exist());
        QVERIFY(History::getAllHistory().isEmpty());
        QVERIFY(!History::lastHash());
        QCOMPARE(criticals.size(), 1);

        // The quit request was posted to the application's thread: the event loop ends with 0,
        // not through the fallback below.
        QTimer::singleShot(60000, QCoreApplication::instance(), [] { QCoreApplication::exit(2); });
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(quitRequested);
    }
};

QTEST_GUILESS_MAIN(TestDBOpen)
#include "tst_dbopen.moc"
