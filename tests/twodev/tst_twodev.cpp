// Two real clients in step through the real nubo-server and broker: sign-up and key by the
// command line, copies with xclip on one display that appear on the other display's clipboard,
// delete and favourite, catching up after being stopped, secrets kept local, only ciphertext on
// the server.
#include "tests/support/mqttdevice.h"
#include "tests/support/waits.h"
#include "tests/twodev/twodevharness.h"

#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPainter>
#include <QRandomGenerator>
#include <QSettings>
#include <QTest>

using twodev::Device;

namespace {

// Deadline for a change on one device to show up on the other, shared by every wait in this file.
constexpr int kArriveMs = 30000;
// The password and PIN that accountAndKeyByCommandLine gives both devices.
const QByteArray kPassword = "correct horse 7 battery";
const QByteArray kPin = "482915";

// The tests predict an item's id from the copied bytes as their hex MD5, e.g. hasItem(to,
// md5(text)).
QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// The item `id` as `list` shows it on `d` (empty when absent), and how often it is listed.
QJsonObject item(Device& d, const QString& id, int* times = nullptr)
{
    QJsonObject found;
    int n = 0;
    const QJsonArray items = d.list();
    // Every match is counted rather than stopping at the first, so a duplicate listing is visible;
    // found keeps the last match.
    for (const auto& v : items)
        if (v.toObject().value(QStringLiteral("id")).toString() == id) {
            found = v.toObject();
            ++n;
        }
    if (times)
        *times = n;
    return found;
}

// An absent item comes back as an empty object, which makes this false.
bool hasItem(Device& d, const QString& id) { return !item(d, id).isEmpty(); }

// The first item `list` shows on `d` whose type and preview are these.
QJsonObject itemOfType(Device& d, const QString& type, const QString& preview = {})
{
    const QJsonArray items = d.list();
    for (const auto& v : items) {
        const QJsonObject o = v.toObject();
        // An empty preview matches any item of that type.
        if (o.value(QStringLiteral("type")).toString() == type
            && (preview.isEmpty() || o.value(QStringLiteral("preview")).toString() == preview))
            return o;
    }
    return {};
}

// A 1080p picture with enough detail that its PNG is a few hundred KiB.
QImage testPicture()
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    // A fixed seed draws the same squares on every run.
    QRandomGenerator rng(1080);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x * 7 + y) & 0xff, (y * 3) & 0xff, (x ^ y) & 0xff);
    }
    QPainter painter(&image);
    for (int i = 0; i < 400; ++i) {
        // Corners go up to 1899,1059, so every 20x20 square ends by pixel 1918,1078 and stays
        // inside the 1920x1080 picture.
        painter.fillRect(rng.bounded(1900), rng.bounded(1060), 20, 20, QColor::fromRgb(rng.generate()));
    }
    return image;
}

// Copies `text` on `from` and waits until `to` lists it.
bool copyAndArrive(Device& from, Device& to, const QByteArray& text)
{
    // When setClipboard fails nothing is waited for; arrival means listed in `to`'s history, not
    // on its clipboard.
    return from.setClipboard(text) && testsupport::waitFor([&] { return hasItem(to, md5(text)); }, kArriveMs);
}

} // namespace

// QtTest runs these slots in declaration order and they share one harness and both devices'
// history, so later slots rely on earlier ones: signing up precedes every copy, and
// onlyCiphertextOnTheServer checks the texts earlier slots put in m_copied.
class TwoDevTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void accountAndKeyByCommandLine();
    void textReachesTheOtherClipboard_data();
    void textReachesTheOtherClipboard();
    // The image and file tests share one two-row table, so each runs once in each direction.
    void imageReachesTheOtherClipboard_data() { bothWays(); }
    void imageReachesTheOtherClipboard();
    void fileArrivesWithItsContent_data() { bothWays(); }
    void fileArrivesWithItsContent();
    void deleteAndFavouriteShowOnTheOtherSide();
    void clearShowsOnTheOtherSide();
    void secretsStayOnTheirDevice();
    void stoppedDeviceCatchesUpExactly();
    void onlyCiphertextOnTheServer();
    void deviceTokenAloneHearsNothing();
    void cleanupTestCase() { m_harness.reset(); }

private:
    static void bothWays()
    {
        QTest::addColumn<bool>("fromA");
        QTest::newRow("A->B") << true;
        QTest::newRow("B->A") << false;
    }

    std::unique_ptr<twodev::Harness> m_harness;
    // Texts copied by the tests, for onlyCiphertextOnTheServer; the picture, the file contents and
    // the secrets are not added.
    QList<QByteArray> m_copied;
};

void TwoDevTest::initTestCase()
{
    // If this fails, QtTest skips every remaining test function.
    m_harness = std::make_unique<twodev::Harness>();
    QString error;
    QVERIFY2(m_harness->start(&error), qPrintable(error));
}

void TwoDevTest::accountAndKeyByCommandLine()
{
    QString error;
    // One e-mail, password and PIN for both devices; every later slot needs this to have passed.
    QVERIFY2(m_harness->signUpBoth(QStringLiteral("two@example.org"), kPassword, kPin, &error), qPrintable(error));
}

void TwoDevTest::textReachesTheOtherClipboard_data()
{
    QTest::addColumn<bool>("fromA");
    QTest::addColumn<QByteArray>("text");
    QByteArray big;
    big.reserve(1 << 20);
    QRandomGenerator rng(15);
    // Letters from seed 15 until exactly 1 << 20 = 1048576 bytes, the same on every run.
    while (big.size() < (1 << 20))
        big.append(char('a' + rng.bounded(26)));
    QTest::newRow("ascii A->B") << true << QByteArray("meeting at 10:30, room 4 zq7Kx");
    QTest::newRow("cjk A->B") << true << QStringLiteral("剪贴板同步测试：你好，世界 rk2P").toUtf8();
    QTest::newRow("1 MiB A->B") << true << big;
    QTest::newRow("ascii B->A") << false << QByteArray("back the other way 9fWq");
}

void TwoDevTest::textReachesTheOtherClipboard()
{
    QFETCH(bool, fromA);
    QFETCH(QByteArray, text);
    Device& from = fromA ? m_harness->a() : m_harness->b();
    Device& to = fromA ? m_harness->b() : m_harness->a();
    QVERIFY(from.setClipboard(text));
    // Recorded before the wait, so a text that never arrived is still searched for on the server
    // later.
    m_copied.append(text);
    // The receiving clipboard's bytes are compared first; the history list is checked only after
    // they match.
    const bool arrived = testsupport::waitFor([&] { return to.clipboard() == text; }, kArriveMs);
    QVERIFY2(arrived,
        qPrintable(QStringLiteral("not on %1's clipboard\n--- %2:\n%3\n--- %1:\n%4")
                       .arg(to.label(), from.label(), from.logText(), to.logText())));
    QVERIFY(hasItem(to, md5(text)));
}

void TwoDevTest::imageReachesTheOtherClipboard()
{
    QFETCH(bool, fromA);
    Device& a = fromA ? m_harness->a() : m_harness->b();
    Device& b = fromA ? m_harness->b() : m_harness->a();
    QImage picture = testPicture();
    // The two rows' pictures differ in this pixel, so B->A cannot pass on the picture left over
    // from A->B.
    picture.setPixel(0, 0, fromA ? 0xff0000ffu : 0xff00ff00u); // another picture each way
    const QString path = a.home() + QStringLiteral("/picture.png");
    QVERIFY(picture.save(path, "PNG"));
    QVERIFY(a.offer("imagefile image/png " + path.toUtf8()));
    QImage arrived;
    const bool ok = testsupport::waitFor(
        [&] {
            arrived = QImage::fromData(b.clipboard(QStringLiteral("image/png")), "PNG");
            // A null image means no PNG on the clipboard yet; converting to RGB32 before comparing
            // leaves only pixel values to differ.
            return !arrived.isNull() && arrived.convertToFormat(QImage::Format_RGB32) == picture;
        },
        kArriveMs);
    QVERIFY2(ok, qPrintable(b.logText()));
    QCOMPARE(arrived.convertToFormat(QImage::Format_RGB32), picture);
}

void TwoDevTest::fileArrivesWithItsContent()
{
    QFETCH(bool, fromA);
    Device& a = fromA ? m_harness->a() : m_harness->b();
    Device& b = fromA ? m_harness->b() : m_harness->a();
    // 5,000,000 bytes is a multiple of 4, so fillRange's 1,250,000 words overwrite every
    // uninitialised byte.
    QByteArray content(5 * 1000 * 1000, Qt::Uninitialized);
    // Seed and file name differ per row, so the B->A row cannot match A->B's file.
    QRandomGenerator rng(fromA ? 5 : 6);
    rng.fillRange(reinterpret_cast<quint32*>(content.data()), content.size() / 4);
    const QString name = fromA ? QStringLiteral("report-a.bin") : QStringLiteral("report-b.bin");
    const QString path = a.home() + QLatin1Char('/') + name;
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
    f.close();
    QVERIFY(a.offer("files gnome " + path.toUtf8()));

    // A file item comes back as the path of its local copy; its bytes must be the original's.
    QString copy;
    const bool ok = testsupport::waitFor(
        [&] {
            // The item is found by type "file" and a preview equal to the file name.
            const QJsonObject item = itemOfType(b, QStringLiteral("file"), name);
            if (item.isEmpty())
                return false;
            const auto r = b.command({QStringLiteral("read"), item.value(QStringLiteral("id")).toString()});
            // The read command prints the local copy's path; trimming drops the trailing
            // whitespace.
            copy = QString::fromUtf8(r.out).trimmed();
            QFile local(copy);
            // While waiting only the size is compared, so a copy still being written is not
            // counted; its bytes are compared after the wait.
            return r.exitCode == 0 && local.open(QIODevice::ReadOnly) && local.size() == content.size();
        },
        kArriveMs);
    QVERIFY2(ok, qPrintable(b.logText()));
    QFile local(copy);
    QVERIFY(local.open(QIODevice::ReadOnly));
    // Comparing digests keeps a mismatch report to two 32-character values instead of 5 MB.
    QCOMPARE(md5(local.readAll()), md5(content));
}

void TwoDevTest::deleteAndFavouriteShowOnTheOtherSide()
{
    Device& a = m_harness->a();
    Device& b = m_harness->b();
    const QByteArray text = "favourite then delete 3Hq";
    m_copied.append(text);
    QVERIFY2(copyAndArrive(a, b, text), qPrintable(b.logText()));
    const QString id = md5(text);

    // Favourite goes A to B, then delete goes B to A, so one change travels each way.
    QCOMPARE(a.command({QStringLiteral("favourite"), id, QStringLiteral("on")}).exitCode, 0);
    QVERIFY2(testsupport::waitFor([&] { return item(b, id).value(QStringLiteral("favourite")).toBool(); }, kArriveMs),
        qPrintable(b.logText()));

    QCOMPARE(b.command({QStringLiteral("delete"), id}).exitCode, 0);
    QVERIFY2(testsupport::waitFor([&] { return !hasItem(a, id); }, kArriveMs), qPrintable(a.logText()));
}

void TwoDevTest::clearShowsOnTheOtherSide()
{
    Device& a = m_harness->a();
    Device& b = m_harness->b();
    const QList<QByteArray> texts = {"cleared soon one 5Kd", "cleared soon two 5Kd"};
    for (const QByteArray& t : texts) {
        m_copied.append(t);
        QVERIFY2(copyAndArrive(a, b, t), qPrintable(b.logText()));
    }
    const auto r = b.command({QStringLiteral("clear")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    for (const QByteArray& t : texts) {
        // On B the items are gone once the command returns; only A's side is waited for.
        QVERIFY(!hasItem(b, md5(t)));
        QVERIFY2(testsupport::waitFor([&] { return !hasItem(a, md5(t)); }, kArriveMs), qPrintable(a.logText()));
    }
}

void TwoDevTest::secretsStayOnTheirDevice()
{
    Device& a = m_harness->a();
    Device& b = m_harness->b();
    const QByteArray keyword = "password: Tr0ub4dor&3 for the router";
    const QByteArray hinted = "kP9#mQ2$vL7 from the password manager";
    QVERIFY(a.setClipboard(keyword));
    // A records its own keyword copy, and it must be listed there as secret.
    QVERIFY(testsupport::waitFor([&] { return hasItem(a, md5(keyword)); }, kArriveMs));
    QVERIFY(item(a, md5(keyword)).value(QStringLiteral("secret")).toBool());
    // Offered as a copy marked secret, its text in base64.
    QVERIFY(a.offer("secret " + hinted.toBase64()));

    // A copy made after them arrives; by then the secrets would have been sent before it.
    const QByteArray after = "after the secrets 2Wn";
    m_copied.append(after);
    QVERIFY2(copyAndArrive(a, b, after), qPrintable(b.logText()));
    // Unlike the keyword, which A lists as secret, the marked copy must not be in A's history at
    // all.
    QVERIFY2(!hasItem(a, md5(hinted)), "a password manager's copy was recorded");
    // A sync on A, limited to 60 seconds, before B is checked.
    auto r = a.command({QStringLiteral("sync"), QStringLiteral("--timeout"), QStringLiteral("60")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY(!hasItem(b, md5(keyword)));
    QVERIFY(!hasItem(b, md5(hinted)));
    // Not even their hashes reached the server.
    const QList<QByteArray> stored = m_harness->serverStoredBytes();
    // Each stored byte array is searched for the hex MD5 of each secret, the form the tests use as
    // an item id.
    for (const QByteArray& secret : {keyword, hinted})
        for (const QByteArray& file : stored)
            QVERIFY2(!file.contains(md5(secret).toLatin1()), secret.constData());
}

void TwoDevTest::stoppedDeviceCatchesUpExactly()
{
    Device& a = m_harness->a();
    Device& b = m_harness->b();
    // Stopped before the copies, so B learns of them only when it runs again.
    b.stop();
    const QList<QByteArray> texts = {"while B sleeps one 8uT", "while B sleeps two 8uT", "while B sleeps three 8uT"};
    for (const QByteArray& t : texts) {
        m_copied.append(t);
        QVERIFY(a.setClipboard(t));
        // Each copy is on A's list before the next is made.
        QVERIFY2(testsupport::waitFor([&] { return hasItem(a, md5(t)); }, kArriveMs), qPrintable(a.logText()));
    }
    // This sync pushes the three copies before the delete and the favourite, so B must catch up on
    // items and on later changes to them.
    auto r = a.command({QStringLiteral("sync"), QStringLiteral("--timeout"), QStringLiteral("60")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QCOMPARE(a.command({QStringLiteral("delete"), md5(texts[1])}).exitCode, 0);
    r = a.command({QStringLiteral("favourite"), md5(texts[2]), QStringLiteral("on")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    r = a.command({QStringLiteral("sync"), QStringLiteral("--timeout"), QStringLiteral("60")});
    QVERIFY2(r.exitCode == 0, r.err.constData());

    QString error;
    QVERIFY2(b.start(&error), qPrintable(error));
    r = b.command({QStringLiteral("sync"), QStringLiteral("--timeout"), QStringLiteral("60")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // Only the first and third return; the second was deleted on A.
    for (const QByteArray& t : {texts[0], texts[2]}) {
        int times = 0;
        QVERIFY2(testsupport::waitFor(
                     [&] {
                         // The wait ends as soon as the id is listed at all; times keeps the count
                         // from the last poll.
                         item(b, md5(t), &times);
                         return times > 0;
                     },
                     kArriveMs),
            t.constData());
        // A catch-up that delivered an item twice fails here.
        QCOMPARE(times, 1);
    }
    QVERIFY2(!hasItem(b, md5(texts[1])), "the item deleted while B was stopped is back on B");
    // Waited for separately, since the favourite may land after the item itself.
    QVERIFY2(testsupport::waitFor(
                 [&] { return item(b, md5(texts[2])).value(QStringLiteral("favourite")).toBool(); }, kArriveMs),
        "the favourite set while B was stopped did not reach B");
}

void TwoDevTest::onlyCiphertextOnTheServer()
{
    // Relies on earlier slots having copied text; run alone it fails here.
    QVERIFY(!m_copied.isEmpty());
    const QList<QByteArray> stored = m_harness->serverStoredBytes();
    QVERIFY(!stored.isEmpty());
    for (const QByteArray& text : std::as_const(m_copied)) {
        // Only the first 24 bytes of each text are searched for; finding that prefix anywhere in
        // the stored bytes fails the test.
        const QByteArray probe = text.left(24);
        for (const QByteArray& file : stored)
            QVERIFY2(!file.contains(probe), probe.constData());
    }
}

// The clients log in to the broker with their sign-in's own password; with the shared broker
// account refused, someone who learnt A's device token cannot hear A's account.
void TwoDevTest::deviceTokenAloneHearsNothing()
{
    // Reads deviceToken and user_id from the INI file under A's home.
    QSettings a(m_harness->a().home() + QStringLiteral("/.config/orvelan/nubo-desk.conf"), QSettings::IniFormat);
    const QString token = a.value(QStringLiteral("deviceToken")).toString();
    const QString topic = QStringLiteral("user_id_") + a.value(QStringLiteral("user_id")).toString();
    QVERIFY(!token.isEmpty());
    // A itself is connected, so the refusals below are not those of a broker that refuses
    // everyone.
    QVERIFY(m_harness->a().status().value(QStringLiteral("channel_connected")).toBool());
    servertest::MqttDevice thief(m_harness->server().mqttPort(), token + QStringLiteral("-x"));
    // Passes when the connection is refused or the subscription is answered with 128, the MQTT
    // failure code in a SUBACK; the second device uses the token unchanged.
    QVERIFY(!thief.connect() || thief.subscribe(topic) == 128);
    servertest::MqttDevice sameId(m_harness->server().mqttPort(), token);
    QVERIFY(!sameId.connect() || sameId.subscribe(topic) == 128);
}

// QTEST_GUILESS_MAIN gives the test a QCoreApplication, so this program opens no windows of its
// own.
QTEST_GUILESS_MAIN(TwoDevTest)
#include "tst_twodev.moc"
