// The first hour of a user with two computers, through the real windows: sign up in A's
// settings window, turn encryption on in A's encryption window with a new PIN; sign in in B's
// settings window and unlock the account's key with the same PIN in B's encryption window; then
// a copy on A is on B's clipboard. Everything is typed with xdotool on each device's display.
#include "tests/support/waits.h"
#include "tests/twodev/twodevharness.h"

#include <QJsonObject>
#include <QTest>

using twodev::Device;

namespace {

const QString kEmail = QStringLiteral("windows@example.org");
const QString kPassword = QStringLiteral("typed pass 5 words");
const QString kPin = QStringLiteral("135792");
const QString kSettings = QStringLiteral("设置");
const QString kEncryption = QStringLiteral("端对端加密");
const QString kMessage = QStringLiteral("nubo-desk"); // the title of the client's message boxes

bool statusSays(Device& d, const QString& field)
{
    return testsupport::waitFor([&] { return d.status().value(field).toBool(); }, 30000);
}

QString failure(Device& d, const QString& what)
{
    static int shots = 0;
    const QString shot = d.screenshot(QStringLiteral("failure-%1").arg(++shots));
    return QStringLiteral("%1: %2 (screen: %3)\n%4").arg(d.label(), what, shot, d.logText());
}

} // namespace

class TwoDevWindowsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void signUpAndActivateOnA();
    void signInAndUnlockOnB();
    void copyOnAIsOnB();
    void cleanupTestCase() { m_harness.reset(); }

private:
    // On the account tab of the settings window: e-mail, password, the mode ("Right" from the
    // checked 登录 selects 注册), then the button.
    void fillAccountTab(Device& d, bool registering);
    // From the user tab of the settings window to the encryption window's first button.
    void openEncryptionAndActivate(Device& d);

    std::unique_ptr<twodev::Harness> m_harness;
};

void TwoDevWindowsTest::initTestCase()
{
    m_harness = std::make_unique<twodev::Harness>();
    QString error;
    QVERIFY2(m_harness->start(&error), qPrintable(error));
}

void TwoDevWindowsTest::fillAccountTab(Device& d, bool registering)
{
    QCOMPARE(d.command({QStringLiteral("settings")}).exitCode, 0);
    if (!(d.focusWindow(kSettings)))
        QFAIL(qPrintable(failure(d, QStringLiteral("no settings window"))));
    // The window opens on its first tab: the next tab is 登录/注册, Tab enters its e-mail field.
    QVERIFY(d.keys({QStringLiteral("ctrl+Tab"), QStringLiteral("Tab")}));
    QVERIFY(d.type(kEmail));
    QVERIFY(d.keys({QStringLiteral("Tab")}));
    QVERIFY(d.type(kPassword));
    QStringList toButton{QStringLiteral("Tab")};
    if (registering)
        toButton << QStringLiteral("Right");
    toButton << QStringLiteral("Tab") << QStringLiteral("space");
    QVERIFY(d.keys(toButton));
}

void TwoDevWindowsTest::openEncryptionAndActivate(Device& d)
{
    // The tray menu's "激活端对端加密" (signed in without a key), second from the bottom above
    // "退出": it opens the encryption window.
    if (!d.popUpMenu())
        QFAIL(qPrintable(failure(d, QStringLiteral("no history menu"))));
    QVERIFY(d.keys({QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")}));
    if (!d.focusWindow(kEncryption))
        QFAIL(qPrintable(failure(d, QStringLiteral("no encryption window"))));
    QVERIFY(d.keys({QStringLiteral("space")})); // 激活端对端加密
    // The PIN wizard has the encryption window's title too.
    if (!d.focusWindow(kEncryption, 2))
        QFAIL(qPrintable(failure(d, QStringLiteral("no PIN wizard"))));
}

void TwoDevWindowsTest::signUpAndActivateOnA()
{
    Device& a = m_harness->a();
    fillAccountTab(a, true);
    if (QTest::currentTestFailed())
        return;
    // Registering asks to confirm the address.
    if (!(a.focusWindow(kMessage)))
        QFAIL(qPrintable(failure(a, QStringLiteral("no confirmation box"))));
    QVERIFY(a.keys({QStringLiteral("Return")}));
    if (!(statusSays(a, QStringLiteral("signed_in"))))
        QFAIL(qPrintable(failure(a, QStringLiteral("not signed in"))));

    openEncryptionAndActivate(a);
    if (QTest::currentTestFailed())
        return;
    // A new key: the PIN, then the PIN again.
    QVERIFY(a.type(kPin));
    QVERIFY(a.keys({QStringLiteral("Return")}));
    QVERIFY(a.type(kPin));
    QVERIFY(a.keys({QStringLiteral("Return")}));
    if (!(a.focusWindow(kMessage)))
        QFAIL(qPrintable(failure(a, QStringLiteral("no activation message"))));
    QVERIFY(a.keys({QStringLiteral("Return")}));
    if (!(statusSays(a, QStringLiteral("key_active"))))
        QFAIL(qPrintable(failure(a, QStringLiteral("no key"))));
}

void TwoDevWindowsTest::signInAndUnlockOnB()
{
    Device& b = m_harness->b();
    fillAccountTab(b, false);
    if (QTest::currentTestFailed())
        return;
    if (!(statusSays(b, QStringLiteral("signed_in"))))
        QFAIL(qPrintable(failure(b, QStringLiteral("not signed in"))));

    openEncryptionAndActivate(b);
    if (QTest::currentTestFailed())
        return;
    // The account has a key: one PIN unlocks it.
    QVERIFY(b.type(kPin));
    QVERIFY(b.keys({QStringLiteral("Return")}));
    if (!(b.focusWindow(kMessage)))
        QFAIL(qPrintable(failure(b, QStringLiteral("no activation message"))));
    QVERIFY(b.keys({QStringLiteral("Return")}));
    if (!(statusSays(b, QStringLiteral("key_active"))))
        QFAIL(qPrintable(failure(b, QStringLiteral("no key"))));
}

void TwoDevWindowsTest::copyOnAIsOnB()
{
    Device& a = m_harness->a();
    Device& b = m_harness->b();
    for (Device* d : {&a, &b})
        if (!statusSays(*d, QStringLiteral("channel_connected")))
            QFAIL(qPrintable(failure(*d, QStringLiteral("no channel"))));
    const QByteArray text = "typed into the windows, copied on A 7Yx";
    QVERIFY(a.setClipboard(text));
    if (!testsupport::waitFor([&] { return b.clipboard() == text; }, 30000))
        QFAIL(qPrintable(failure(b, QStringLiteral("not on B's clipboard"))));
}

QTEST_GUILESS_MAIN(TwoDevWindowsTest)
#include "tst_twodev_windows.moc"
