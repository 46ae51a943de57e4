// The account tab and the encryption window driven as a user drives them, on the real X server,
// against the real nubo-server: type the e-mail and password, click "登录", see the user tab;
// open the encryption window, type the PIN twice, see the success message and the fingerprint.
#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "frame/keyadapter.h"
#include "frame/syncadapter.h"
#include "net/accountclient.h"
#include "tests/net/netsupport.h"
#include "tests/ui/uitestsupport.h"
#include "ui/encryptwindow.h"
#include "ui/mainwindow.h"
#include "ui/pinwizard.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

// The second slot relies on the sign-in made by the first one, since QTest runs slots in
// declaration order.
class TestAccountWindows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void signInThroughTheLoginTab();
    void activateThroughTheEncryptionWindow();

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
    // The adapters are installed before the windows are created, and Singleton::shared() creates
    // each window on its first call.
    SyncEntryPoints::install(Singleton<SyncAdapter>::shared());
    KeyExchange::install(Singleton<KeyAdapter>::shared());
    Singleton<MainWindow>::shared();
    Singleton<EncryptWindow>::shared();
}

// Only the server is deleted here; the singleton windows are not.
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
    // All widgets are found by object name. A missing one fails here instead of crashing on a null
    // pointer below.
    QVERIFY(tabs && email && password && login);
    QCOMPARE(tabs->tabText(1), QStringLiteral("登录/注册"));
    QVERIFY(login->isEnabled());

    // The answerer clicks Ok on any message box and records its text, so an unexpected box shows
    // up in seen at the end.
    uitest::BoxAnswerer answerer(QMessageBox::Ok); // records any box (none is expected)
    // Clicking first gives the field focus, so the typing goes through key events as a user's
    // would.
    QTest::mouseClick(email, Qt::LeftButton);
    QTest::keyClicks(email, m_email);
    QTest::mouseClick(password, Qt::LeftButton);
    QTest::keyClicks(password, m_password);
    QCOMPARE(email->text(), m_email);
    QTest::mouseClick(login, Qt::LeftButton);

    // The tab title changes only after the server answers, so the check waits up to 30 s.
    QTRY_COMPARE_WITH_TIMEOUT(tabs->tabText(1), QStringLiteral("用户信息"), 30000);
    QCOMPARE(tabs->currentIndex(), 1);
    auto* shown = window->findChild<QLabel*>(QStringLiteral("label_user_email"));
    QVERIFY(shown);
    QCOMPARE(shown->text(), m_email);
    QVERIFY(clipUtils::isLogin());
    QVERIFY2(answerer.seen.isEmpty(), qPrintable(answerer.seen.join(QLatin1Char('\n'))));
}

void TestAccountWindows::activateThroughTheEncryptionWindow()
{
    QVERIFY(clipUtils::isLogin());
    MainWindow* settings = Singleton<MainWindow>::shared();
    auto* encrypt = settings->findChild<QPushButton*>(QStringLiteral("button_encrypt"));
    QVERIFY(encrypt && encrypt->isVisible());
    uitest::BoxAnswerer answerer(QMessageBox::Ok);
    QTest::mouseClick(encrypt, Qt::LeftButton);

    EncryptWindow* window = Singleton<EncryptWindow>::shared();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto* fingerprint = window->findChild<QLabel*>(QStringLiteral("label_hash"));
    auto* active = window->findChild<QPushButton*>(QStringLiteral("button_active"));
    QCOMPARE(fingerprint->text(), QStringLiteral("指纹（空）"));
    QCOMPARE(active->text(), QStringLiteral("激活端对端加密"));
    QTest::mouseClick(active, Qt::LeftButton);

    // The service holds no key yet: the wizard asks for a new PIN, twice.
    QTRY_VERIFY_WITH_TIMEOUT(window->currentWizard() && window->currentWizard()->isVisible(), 30000);
    PINWizard* wizard = window->currentWizard();
    // Mode 1 is the two-page flow: new PIN, then repeat.
    QCOMPARE(wizard->mode(), 1);
    QVERIFY(QTest::qWaitForWindowExposed(wizard));
    auto* first = wizard->findChild<QLineEdit*>(QStringLiteral("pin1"));
    auto* repeat = wizard->findChild<QLineEdit*>(QStringLiteral("pin2"));
    auto* hint = wizard->findChild<QLabel*>(QStringLiteral("pinStrength"));
    QVERIFY(first && repeat && hint);
    const QString pin = QStringLiteral("blue river 2026");
    // A weak PIN is typed first to check the hint, then cleared before the real one.
    QTest::keyClicks(first, QStringLiteral("123456"));
    QVERIFY(hint->text().startsWith(QStringLiteral("强度：弱")));
    first->clear();
    QTest::keyClicks(first, pin);
    QVERIFY(hint->text().startsWith(QStringLiteral("强度：")));
    QTest::mouseClick(wizard->button(QWizard::NextButton), Qt::LeftButton);
    QTRY_COMPARE(wizard->currentId(), 1);
    // The repeat is off by one character. Finish must show the mismatch box (recorded with a
    // trailing "|") and stay on page 1.
    QTest::keyClicks(repeat, pin + QLatin1Char('x'));
    QTest::mouseClick(wizard->button(QWizard::FinishButton), Qt::LeftButton);
    QTRY_VERIFY(answerer.seen.contains(QStringLiteral("和上一次的PIN不相同|")));
    QCOMPARE(wizard->currentId(), 1); // still on the repeat page
    repeat->clear();
    QTest::keyClicks(repeat, pin);
    QTest::mouseClick(wizard->button(QWizard::FinishButton), Qt::LeftButton);

    const QString success = QStringLiteral("端对端加密激活成功! 请牢记新的加密的PIN! "
                                           "否则你只能销毁重置加密档案，但那会清空您的线上数据, 包括收藏内容！|");
    // Success is known from the box text; activation involves a server round trip, hence the 30 s
    // wait.
    QTRY_VERIFY_WITH_TIMEOUT(answerer.seen.contains(success), 30000);
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    QVERIFY(keys->isActive());
    // After activation the fingerprint label shows the hash of the active key.
    QCOMPARE(fingerprint->text(), QStringLiteral("指纹: ") + keys->keyHash());
    QCOMPARE(active->text(), QStringLiteral("修改PIN"));
    QVERIFY(!window->isBusy());
}

QTEST_MAIN(TestAccountWindows)
#include "tst_accountwindows.moc"
