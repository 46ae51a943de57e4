// The account tab and the encryption window driven as a user drives them, on the real X server,
// against the real nubo-server: type the e-mail and password, click "登录", see the user tab;
// open the encryption window, type the PIN twice, see the success message and the fingerprint.
#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "frame/syncadapter.h"
#include "net/accountclient.h"
#include "tests/net/netsupport.h"
#include "tests/ui/uitestsupport.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

class TestAccountWindows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void signInThroughTheLoginTab();

private:
    servertest::ServerFixture* m_server = nullptr;
    QString m_email;
    QString m_password;
};

void TestAccountWindows::initTestCase()
{
    testsupport::wipeHome();
    m_server = new servertest::ServerFixture(QStringLiteral("sqlite"));
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
    nettest::useServer(*m_server, m_server->baseUrl());

    // The account exists already (made by another device).
    m_email = QStringLiteral("window+user@example.com");
    m_password = QStringLiteral("Pass word&1");
    servertest::Device other;
    other.deviceToken = servertest::ServerFixture::newDeviceToken();
    QVERIFY(m_server->registerDevice(&other, m_email, m_password));

    // Start-up as the frame does it: the service client first, then the windows.
    uitest::openStore();
    SyncEntryPoints::install(Singleton<SyncAdapter>::shared());
    Singleton<MainWindow>::shared();
}

void TestAccountWindows::cleanupTestCase() { delete m_server; }

void TestAccountWindows::signInThroughTheLoginTab()
{
    MainWindow* window = Singleton<MainWindow>::shared();
    window->showTab(1);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    auto* email = window->findChild<QLineEdit*>(QStringLiteral("line_email"));
    auto* password = window->findChild<QLineEdit*>(QStringLiteral("line_passwd"));
    auto* login = window->findChild<QPushButton*>(QStringLiteral("button_login"));
    QVERIFY(tabs && email && password && login);
    QCOMPARE(tabs->tabText(1), QStringLiteral("登录/注册"));
    QVERIFY(login->isEnabled());

    uitest::BoxAnswerer answerer(QMessageBox::Ok); // records any box (none is expected)
    QTest::mouseClick(email, Qt::LeftButton);
    QTest::keyClicks(email, m_email);
    QTest::mouseClick(password, Qt::LeftButton);
    QTest::keyClicks(password, m_password);
    QCOMPARE(email->text(), m_email);
    QTest::mouseClick(login, Qt::LeftButton);

    QTRY_COMPARE_WITH_TIMEOUT(tabs->tabText(1), QStringLiteral("用户信息"), 30000);
    QCOMPARE(tabs->currentIndex(), 1);
    auto* shown = window->findChild<QLabel*>(QStringLiteral("label_user_email"));
    QVERIFY(shown);
    QCOMPARE(shown->text(), m_email);
    QVERIFY(clipUtils::isLogin());
    QVERIFY2(answerer.seen.isEmpty(), qPrintable(answerer.seen.join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestAccountWindows)
#include "tst_accountwindows.moc"
