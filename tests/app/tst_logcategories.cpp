// Every client subsystem has its own logging category, switchable by the usual Qt rules.
#include "app/logcategories.h"
#include "tests/support/testhome.h"

#include <QTest>

class TestLogCategories : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::home(); }

    void names_data()
    {
        QTest::addColumn<QString>("actual");
        QTest::addColumn<QString>("expected");
        // Pairs each category accessor with its expected name, giving one data row per subsystem
        // named after it.
        const QList<std::pair<const QLoggingCategory&, const char*>> all = {{lcApp(), "nubo.app"},
            {lcFrame(), "nubo.frame"}, {lcPlatform(), "nubo.platform"}, {lcConfig(), "nubo.config"},
            {lcStore(), "nubo.store"}, {lcCapture(), "nubo.capture"}, {lcCrypto(), "nubo.crypto"},
            {lcNet(), "nubo.net"}, {lcNotify(), "nubo.notify"}, {lcPlugins(), "nubo.plugins"}, {lcUi(), "nubo.ui"}};
        for (const auto& [category, name] : all)
            QTest::newRow(name) << QString::fromLatin1(category.categoryName()) << QString::fromLatin1(name);
    }

    void names()
    {
        QFETCH(QString, actual);
        QFETCH(QString, expected);
        QCOMPARE(actual, expected);
    }

    void oneSubsystemCanBeMadeTalkative()
    {
        // Later rules override earlier ones: debug is switched off for every nubo category, then
        // back on for nubo.net alone.
        QLoggingCategory::setFilterRules(QStringLiteral("nubo.*.debug=false\nnubo.net.debug=true"));
        QVERIFY(lcNet().isDebugEnabled());
        QVERIFY(!lcUi().isDebugEnabled());
        QVERIFY(!lcStore().isDebugEnabled());
        // Only debug output is filtered, so warnings stay on for nubo.ui.
        QVERIFY(lcUi().isWarningEnabled());
        // An empty rule string clears the rules set above.
        QLoggingCategory::setFilterRules(QString());
    }
};

QTEST_GUILESS_MAIN(TestLogCategories)
#include "tst_logcategories.moc"
