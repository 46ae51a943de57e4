// SIGTERM and SIGINT reach the handler on the GUI thread, through the event loop, once each.
#include "platform/terminationsignals.h"
#include "tests/support/testhome.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <csignal>

class TestTerminationSignals : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::home(); }

    void signalReachesTheGuiThread_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void signalReachesTheGuiThread()
    {
        QFETCH(int, signal);
        int calls = 0;
        QThread* thread = nullptr;
        platform::onTerminationRequest([&] {
            ++calls;
            thread = QThread::currentThread();
        });
        QCOMPARE(::raise(signal), 0);
        QCOMPARE(calls, 0); // not inside the signal handler
        QTRY_COMPARE(calls, 1);
        QCOMPARE(thread, QCoreApplication::instance()->thread());
        QCoreApplication::processEvents();
        QCOMPARE(calls, 1); // one signal, one call
        platform::onTerminationRequest({});
    }
};

QTEST_GUILESS_MAIN(TestTerminationSignals)
#include "tst_terminationsignals.moc"
