// The encryption window and the PIN wizard with a scripted KeyExchange: the pages' checks and
// messages, the result map of each mode, the strength hint, cancelling, a second click while a
// fetch is pending, the PIN asked again after a wrong one, and a refused rebuild that leaves
// the fingerprint as it was.
#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "tests/ui/uitestsupport.h"
#include "ui/encryptwindow.h"
#include "ui/keyexchange.h"
#include "ui/pinwizard.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// Records the calls; the test answers them.
class ScriptedExchange : public KeyExchange {
public:
    // Each call is recorded as "name:arguments", in the order the window made it.
    QStringList calls;
    // Only the latest handler is kept. Each asynchronous call replaces it, and answer() completes
    // it.
    Handler pending;
    // Results that unlock returns in order. When the list is empty it returns a default Result.
    QList<Result> unlockResults;

    void fetchServerKey(Handler done) override
    {
        calls << QStringLiteral("fetch");
        pending = std::move(done);
    }
    void createKey(const QString& pin, Handler done) override
    {
        calls << QStringLiteral("create:") + pin;
        pending = std::move(done);
    }
    Result unlock(const QString& pin, const QVariantMap&) override
    {
        calls << QStringLiteral("unlock:") + pin;
        // takeFirst consumes the result, so a second unlock gets the next one or the default.
        return unlockResults.isEmpty() ? Result{} : unlockResults.takeFirst();
    }
    void changePin(const QString& current, const QString& next, Handler done) override
    {
        calls << QStringLiteral("change:") + current + QLatin1Char('>') + next;
        pending = std::move(done);
    }
    void resetKey(const QString& password, const QString& pin, Handler done) override
    {
        calls << QStringLiteral("reset:") + password + QLatin1Char('>') + pin;
        pending = std::move(done);
    }
    void answer(Result::Kind kind, const QString& message = {}, const QVariantMap& cipher = {})
    {
        // The handler is moved out and pending cleared before the call, so a handler that starts a
        // new request can store a fresh pending handler without it being wiped afterwards.
        Handler h = std::move(pending);
        pending = nullptr;
        Result r;
        r.kind = kind;
        r.message = message;
        r.cipher = cipher;
        h(r);
    }
};

ScriptedExchange* exchange()
{
    // A function-local static lives for the whole run, longer than the window it is installed
    // into.
    static ScriptedExchange e;
    return &e;
}

// Sets the text directly, with no key events. If the field is missing, QVERIFY2 returns from this
// helper only, and the caller continues.
void type(PINWizard* wizard, const char* field, const QString& text)
{
    QLineEdit* edit = wizard->findChild<QLineEdit*>(QLatin1String(field));
    QVERIFY2(edit, field);
    edit->setText(text);
}

} // namespace

class TestEncryptWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void pageChecks_data();
    void pageChecks();
    void resultMap_data();
    void resultMap();
    void strengthHint_data();
    void strengthHint();
    void cancelStartsNothing();
    void secondClickWhileFetching();
    void wrongPinAsksAgain();
    void refusedRebuildKeepsFingerprint();

private:
    EncryptWindow* m_window = nullptr;
};

// The dummy platform needs no display. The token and id make the window treat the user as signed
// in, and the scripted exchange is installed before the window is created.
void TestEncryptWindow::initTestCase()
{
    uitest::startOnDummyPlatform();
    clipUtils::setValue(QStringLiteral("user_token"), QStringLiteral("t"));
    clipUtils::setValue(QStringLiteral("user_id"), QStringLiteral("9"));
    KeyExchange::install(exchange());
    m_window = Singleton<EncryptWindow>::shared();
    m_window->showWindow();
}

void TestEncryptWindow::init()
{
    exchange()->calls.clear();
    exchange()->pending = nullptr;
    // A wizard left open by a failed test is rejected, so each test starts with the window idle.
    if (m_window->currentWizard())
        m_window->currentWizard()->reject();
    QVERIFY(!m_window->isBusy());
}

void TestEncryptWindow::pageChecks_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("entries"); // one per page, in order
    // stopsAt is the index of the page expected to refuse; every earlier page must pass. With an
    // empty message the refusal must show no box.
    QTest::addColumn<int>("stopsAt"); // the page that refuses, -1: all pass
    QTest::addColumn<QString>("message");
    QTest::newRow("mode 1 passes") << 1 << QStringList{"1111", "1111"} << -1 << QString();
    QTest::newRow("mode 1 repeat differs")
        << 1 << QStringList{"abcd", "abcD"} << 1 << QStringLiteral("和上一次的PIN不相同");
    QTest::newRow("mode 1 empty") << 1 << QStringList{"", "x"} << 0 << QString();
    QTest::newRow("mode 2 same as current")
        << 2 << QStringList{"4321", "4321", "4321"} << 1 << QStringLiteral("不能和上一个PIN相同");
    QTest::newRow("mode 2 passes") << 2 << QStringList{"4321", "9876", "9876"} << -1 << QString();
    QTest::newRow("mode 3 passes") << 3 << QStringList{"account", "p", "p"} << -1 << QString();
    // The account password page has no check of its own: the service judges the password.
    QTest::newRow("mode 3 empty password") << 3 << QStringList{"", "p", "p"} << -1 << QString();
    QTest::newRow("mode 0 passes") << 0 << QStringList{"0"} << -1 << QString();
}

void TestEncryptWindow::pageChecks()
{
    QFETCH(int, mode);
    QFETCH(QStringList, entries);
    QFETCH(int, stopsAt);
    QFETCH(QString, message);
    PINWizard wizard(mode);
    wizard.show();
    uitest::BoxAnswerer answerer(QMessageBox::Ok);
    for (int page = 0; page < entries.size(); ++page) {
        QCOMPARE(wizard.currentId(), page);
        // Each page is expected to hold one line edit; findChild with no name takes the first one.
        wizard.currentPage()->findChild<QLineEdit*>()->setText(entries.at(page));
        // Validation is called directly instead of clicking Next, so the result of each page is
        // checked on its own.
        const bool passed = wizard.validateCurrentPage();
        if (page == stopsAt) {
            QVERIFY(!passed);
            if (message.isEmpty())
                QVERIFY(answerer.seen.isEmpty());
            else
                QCOMPARE(answerer.seen, QStringList{message + QLatin1Char('|')});
            return;
        }
        QVERIFY(passed);
        if (page + 1 < entries.size())
            wizard.next();
    }
    QCOMPARE(stopsAt, -1);
    QVERIFY(answerer.seen.isEmpty());
}

void TestEncryptWindow::resultMap_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QVariantMap>("expected");
    // The keys expected per mode: 0 gives last_pin, 1 new_pin, 2 both, 3 pwd and new_pin.
    QTest::newRow("unlock") << 0 << QStringList{"7"} << QVariantMap{{"last_pin", "7"}};
    QTest::newRow("first") << 1 << QStringList{"n", "n"} << QVariantMap{{"new_pin", "n"}};
    QTest::newRow("change") << 2 << QStringList{"o", "n", "n"} << QVariantMap{{"last_pin", "o"}, {"new_pin", "n"}};
    QTest::newRow("rebuild") << 3 << QStringList{"pw", "n", "n"} << QVariantMap{{"pwd", "pw"}, {"new_pin", "n"}};
}

void TestEncryptWindow::resultMap()
{
    QFETCH(int, mode);
    QFETCH(QStringList, entries);
    QFETCH(QVariantMap, expected);
    PINWizard wizard(mode);
    QSignalSpy spy(&wizard, &PINWizard::resultHandler);
    wizard.show();
    for (int page = 0; page < entries.size(); ++page) {
        wizard.currentPage()->findChild<QLineEdit*>()->setText(entries.at(page));
        if (page + 1 < entries.size())
            wizard.next();
    }
    wizard.accept();
    // accept emits resultHandler exactly once, with the map as its only argument.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toMap(), expected);
}

void TestEncryptWindow::strengthHint_data()
{
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("start");
    // An empty PIN gets an empty hint; every other row checks only the hint's opening text.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("six digits") << QStringLiteral("123456") << QStringLiteral("强度：弱");
    QTest::newRow("short word") << QStringLiteral("secret") << QStringLiteral("强度：弱");
    QTest::newRow("mixed eight") << QStringLiteral("Ab3$efGh") << QStringLiteral("强度：中");
    QTest::newRow("passphrase") << QStringLiteral("correct horse battery staple") << QStringLiteral("强度：强");
    QTest::newRow("cjk phrase") << QStringLiteral("山高月小水落石出") << QStringLiteral("强度：强");
}

void TestEncryptWindow::strengthHint()
{
    QFETCH(QString, pin);
    QFETCH(QString, start);
    const QString hint = PINPage::strengthHint(pin);
    if (start.isEmpty())
        QVERIFY(hint.isEmpty());
    else
        QVERIFY2(hint.startsWith(start), qPrintable(hint));
}

void TestEncryptWindow::cancelStartsNothing()
{
    auto* revert = m_window->findChild<QPushButton*>(QStringLiteral("button_revert"));
    // The revert button first shows a warning box, answered Ok here; then a mode 3 wizard opens.
    uitest::BoxAnswerer answerer(QMessageBox::Ok); // the warning before the rebuild
    revert->click();
    QTRY_VERIFY(m_window->currentWizard());
    QVERIFY(m_window->isBusy());
    QCOMPARE(m_window->currentWizard()->mode(), 3);
    m_window->currentWizard()->reject();
    QVERIFY(!m_window->isBusy());
    QVERIFY(m_window->centralWidget()->isEnabled());
    // Cancelling the wizard clears the busy state, re-enables the window and sends nothing to the
    // exchange.
    QVERIFY(exchange()->calls.isEmpty());
}

void TestEncryptWindow::secondClickWhileFetching()
{
    auto* active = m_window->findChild<QPushButton*>(QStringLiteral("button_active"));
    m_window->activeClicked();
    m_window->activeClicked();
    // The second click while the fetch is pending starts nothing: a single fetch is recorded and
    // the button stays disabled.
    QCOMPARE(exchange()->calls, QStringList{QStringLiteral("fetch")});
    QVERIFY(!active->isEnabled()); // busy
    uitest::BoxAnswerer answerer(QMessageBox::Ok);
    // A failed fetch shows its message and ends the busy state.
    exchange()->answer(KeyExchange::Result::Kind::Failed, QStringLiteral("网络错误, 请稍候重试"));
    QCOMPARE(answerer.seen, QStringList{QStringLiteral("网络错误, 请稍候重试|")});
    QVERIFY(!m_window->isBusy());
}

void TestEncryptWindow::wrongPinAsksAgain()
{
    uitest::BoxAnswerer answerer(QMessageBox::Ok);
    m_window->activeClicked();
    // A HasKey answer with a cipher opens the mode 0 wizard, which asks for the current PIN.
    exchange()->answer(KeyExchange::Result::Kind::HasKey, {}, {{QStringLiteral("cipher"), QStringLiteral("x")}});
    QVERIFY(m_window->currentWizard());
    QCOMPARE(m_window->currentWizard()->mode(), 0);
    KeyExchange::Result wrong;
    wrong.kind = KeyExchange::Result::Kind::WrongPin;
    wrong.message = QStringLiteral("PIN错误");
    exchange()->unlockResults = {wrong};
    PINWizard* first = m_window->currentWizard();
    type(first, "pin0", QStringLiteral("1"));
    first->accept();
    QTRY_VERIFY(answerer.seen.contains(QStringLiteral("PIN错误|")));
    // After a wrong PIN the message is shown and a new mode 0 wizard replaces the first. The
    // window stays busy until that wizard is cancelled.
    QVERIFY(m_window->currentWizard() && m_window->currentWizard() != first);
    QCOMPARE(m_window->currentWizard()->mode(), 0);
    QVERIFY(m_window->isBusy());
    m_window->currentWizard()->reject();
    QVERIFY(!m_window->isBusy());
    QCOMPARE(exchange()->calls, (QStringList{QStringLiteral("fetch"), QStringLiteral("unlock:1")}));
}

void TestEncryptWindow::refusedRebuildKeepsFingerprint()
{
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    // A committed key makes the window show its fingerprint and offer the change-PIN button before
    // the rebuild is tried.
    QVERIFY(!keys->newKey(QStringLiteral("kept")).isEmpty());
    keys->commitPending();
    auto* label = m_window->findChild<QLabel*>(QStringLiteral("label_hash"));
    const QString shown = QStringLiteral("指纹: ") + keys->keyHash();
    QTRY_COMPARE(label->text(), shown); // follows the key state
    QCOMPARE(m_window->findChild<QPushButton*>(QStringLiteral("button_active"))->text(), QStringLiteral("修改PIN"));

    uitest::BoxAnswerer answerer(QMessageBox::Ok);
    m_window->revertClicked();
    QTRY_VERIFY(m_window->currentWizard());
    PINWizard* wizard = m_window->currentWizard();
    type(wizard, "pwd", QStringLiteral("wrong"));
    type(wizard, "pin1", QStringLiteral("new"));
    type(wizard, "pin2", QStringLiteral("new"));
    wizard->accept();
    // The rebuild sends the account password and the new PIN in a single reset call.
    QCOMPARE(exchange()->calls.last(), QStringLiteral("reset:wrong>new"));
    exchange()->answer(KeyExchange::Result::Kind::Failed, QStringLiteral("您输入的帐号登录密码有误"));
    QTRY_VERIFY(answerer.seen.contains(QStringLiteral("您输入的帐号登录密码有误|")));
    // A refused rebuild shows the service's message and leaves the fingerprint and the busy state
    // as before.
    QCOMPARE(label->text(), shown);
    QVERIFY(!m_window->isBusy());
}

QTEST_MAIN(TestEncryptWindow)
#include "tst_encryptwindow.moc"
