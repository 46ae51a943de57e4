// The runtime directory that holds the single-instance lock and the command socket: a folder
// that another user made, opened up or pointed elsewhere is refused with the reason.
#include "platform/singleinstance.h"
#include "tests/support/testhome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

// Each row builds a candidate path of one shape and checks that platform::privateDirProblem either
// accepts it or gives a reason containing the expected text. The last test covers how
// platform::runtimeDir treats XDG_RUNTIME_DIR.
class TestRuntimeDir : public QObject {
    Q_OBJECT

private slots:
    // Calls the shared test-home helper once, before the first test function runs.
    void initTestCase() { testsupport::home(); }

    void checksTheFallbackFolder_data()
    {
        // The shape column tells the test body how to build the candidate path, and the problem
        // column is a substring that the returned reason must contain.
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QString>("problem"); // empty: accepted
        // Of the mode rows, only 0700 passes. The text after "dir" is the octal mode that the test
        // body applies.
        QTest::newRow("own, 0700") << "dir0700"
                                   << "";
        QTest::newRow("own, 0755") << "dir0755"
                                   << "mode 755";
        QTest::newRow("own, 0777") << "dir0777"
                                   << "mode 777";
        QTest::newRow("own, 0710") << "dir0710"
                                   << "mode 710";
        // The link's target is itself a 0700 folder that the caller owns, so the link is the only
        // reason left to refuse it.
        QTest::newRow("symbolic link to a good folder") << "link"
                                                        << "symbolic link";
        QTest::newRow("plain file") << "file"
                                    << "not a directory";
        QTest::newRow("missing") << "missing"
                                 << "cannot be read";
        // This row can only be set up as root. Without root it is skipped.
        QTest::newRow("another user's") << "foreign"
                                        << "belongs to user id 65534";
    }

    void checksTheFallbackFolder()
    {
        QFETCH(QString, shape);
        QFETCH(QString, problem);
        // Each row gets a fresh base, so the candidate never exists beforehand. The "missing" row
        // depends on this and creates nothing.
        QTemporaryDir base;
        QVERIFY(base.isValid());
        const QString good = base.filePath(QStringLiteral("good"));
        QVERIFY(QDir().mkdir(good));
        QCOMPARE(::chmod(QFile::encodeName(good).constData(), 0700), 0);
        const QString path = base.filePath(QStringLiteral("candidate"));
        const QByteArray encoded = QFile::encodeName(path);

        if (shape.startsWith(QLatin1String("dir"))) {
            QVERIFY(QDir().mkdir(path));
            // mid(3) drops "dir" and base 8 reads the rest as octal. For example, "dir0710" gives
            // "0710", which is 7*64+1*8 = 456, the same as 0710.
            QCOMPARE(::chmod(encoded.constData(), shape.mid(3).toUInt(nullptr, 8)), 0);
        } else if (shape == QLatin1String("link")) {
            // The target has already been made private, so the target's own state cannot cause a
            // refusal.
            QVERIFY(QFile::link(good, path));
        } else if (shape == QLatin1String("file")) {
            QFile file(path);
            // Opening for write creates an empty regular file, which is closed when `file` goes
            // out of scope.
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (shape == QLatin1String("foreign")) {
            if (::geteuid() != 0)
                QSKIP("needs root to hand a folder to another user");
            QVERIFY(QDir().mkdir(path));
            QCOMPARE(::chmod(encoded.constData(), 0700), 0);
            // The mode stays 0700, so ownership is the only thing that differs from the accepted
            // row. The expected reason names this uid.
            QCOMPARE(::chown(encoded.constData(), 65534, 65534), 0);
        }

        // The candidate is judged against the caller's real user id. An empty result means
        // accepted, and otherwise the text explains the refusal.
        const QString found = platform::privateDirProblem(path, ::getuid());
        if (problem.isEmpty())
            QVERIFY2(found.isEmpty(), qPrintable(found));
        else
            QVERIFY2(found.contains(problem), qPrintable(found));
    }

    void usesTheSessionFolderOnlyWhenItIsPrivate()
    {
        // The old value is kept so it can be put back before the test returns.
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        QTemporaryDir session;
        QVERIFY(session.isValid());
        const QByteArray encoded = QFile::encodeName(session.path());

        // Forces the session folder to owner-only, so that the first call finds it private.
        QCOMPARE(::chmod(encoded.constData(), 0700), 0);
        qputenv("XDG_RUNTIME_DIR", encoded);
        QCOMPARE(platform::runtimeDir(nullptr, false), session.path());

        // Writable by others: not used (the fallback, or nothing, instead).
        QCOMPARE(::chmod(encoded.constData(), 0777), 0);
        // The test only checks that the result differs, because whether a fallback folder exists
        // depends on the machine.
        QVERIFY(platform::runtimeDir(nullptr, false) != session.path());
        qputenv("XDG_RUNTIME_DIR", saved);
    }
};

QTEST_GUILESS_MAIN(TestRuntimeDir)
#include "tst_runtimedir.moc"
