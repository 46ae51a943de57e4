// The end-to-end key flows across devices against the real nubo-server: each device is its own
// process with its own settings folder (net_keydevice). A activates, B unlocks with the same
// PIN, a PIN change, a third device, a reset with the wrong and the right account password, and
// what the server keeps: a cipher that opens only with the PIN, no key byte in its database or
// log.
#include "app/singleton.h"
#include "crypto/zeromanager.h"
#include "tests/net/netsupport.h"
#include "tests/support/serverfixture.h"
#include "tests/support/testhome.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <sys/stat.h>

using servertest::Device;
using servertest::ServerFixture;

namespace {

// Compact serialization of an object, used as a request body for ServerFixture::call.
QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(); }

// One installation of the client in a folder of its own.
class KeyDevice {
public:
    // Each device lives in its own folder under the test home, named by name. The folder is
    // created up front so the device process can write its settings there.
    explicit KeyDevice(const QString& name) : m_home(testsupport::home() + QStringLiteral("/") + name)
    {
        QDir().mkpath(m_home);
    }

    // Runs the program named by NUBO_KEY_DEVICE with HOME and the XDG folders inside this device's
    // folder, and with the offscreen platform, so no display is needed. It returns the JSON object
    // on the last stdout line. If the run produces none, it returns an object whose kind is "hung"
    // (killed after 90 s), "crashed", or "no output", with the raw stdout attached.
    QJsonObject run(const QStringList& args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(qEnvironmentVariable("NUBO_KEY_DEVICE"), args);
        if (!p.waitForFinished(90000)) {
            p.kill();
            // Waits again after kill so the killed process is reaped before the QProcess is
            // destroyed.
            p.waitForFinished();
            return {{QStringLiteral("kind"), QStringLiteral("hung")}};
        }
        // stderr is stored before the crash and output checks, so EXPECT_KIND can print it for
        // those failures too.
        lastLog = QString::fromUtf8(p.readAllStandardError());
        log += lastLog;
        const QByteArray out = p.readAllStandardOutput().trimmed();
        if (p.exitStatus() == QProcess::CrashExit) // a sanitizer's report ends the process this way, too
            return {
                {QStringLiteral("kind"), QStringLiteral("crashed")}, {QStringLiteral("raw"), QString::fromUtf8(out)}};
        // Only the last line is parsed, so the program may print other lines before its result.
        const QJsonObject result = QJsonDocument::fromJson(out.split('\n').last()).object();
        if (result.isEmpty())
            return {
                {QStringLiteral("kind"), QStringLiteral("no output")}, {QStringLiteral("raw"), QString::fromUtf8(out)}};
        return result;
    }

    // The key entry of this device's settings file (the 112-byte key record).
    QByteArray keyRecord(const QString& userId) const
    {
        // Reads the device's INI settings directly from outside its process: the keyData entry of
        // the user_<id>_key map. It returns an empty array when the entry is missing, which is
        // what the wrong-PIN checks expect.
        QSettings store(m_home + QStringLiteral("/.config/orvelan/nubo-desk.conf"), QSettings::IniFormat);
        return store.value(QStringLiteral("user_%1_key").arg(userId))
            .toMap()
            .value(QStringLiteral("keyData"))
            .toByteArray();
    }
    QString settingsFile() const { return m_home + QStringLiteral("/.config/orvelan/nubo-desk.conf"); }

    QString log;
    // Static so that EXPECT_KIND can print the stderr of whichever device ran last.
    static inline QString lastLog; // what the last run of any device wrote to stderr

private:
    QString m_home;
};

QString kindOf(const QJsonObject& o) { return o.value(QStringLiteral("kind")).toString(); }

// The device runs once: a second run to print the failure would repeat what it did (a second
// registration answers "already registered").
#define EXPECT_KIND(run, expected)                                                                                     \
    do {                                                                                                               \
        const QJsonObject result_ = (run);                                                                             \
        QVERIFY2(kindOf(result_) == QLatin1String(expected),                                                           \
            qPrintable(QString::fromUtf8(QJsonDocument(result_).toJson()) + KeyDevice::lastLog));                      \
    } while (false)

// A file that cannot be opened adds an empty array, so the scan simply skips it.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// QtTest runs the slots in declaration order, and they build on one another. The first registers
// and sets m_keyHash and m_userId. Later ones rely on the PIN change and on the reset PIN "new
// start 42".
class TestKeyFlows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void activateAndUnlockOnASecondDevice();
    void changePinKeepsTheKey();
    void resetNeedsTheAccountPassword();
    void serverKeepsOnlyCiphertext();

private:
    // Logs in under a fresh device token, then takes the key and cipher hashes from device A's
    // "state". If the login fails, it returns early with an empty userToken, which the caller
    // checks.
    Device serverView(); // the account as another client sees it, holding A's current key
    ServerFixture* m_server = nullptr;
    KeyDevice m_a{QStringLiteral("deviceA")};
    KeyDevice m_b{QStringLiteral("deviceB")};
    KeyDevice m_c{QStringLiteral("deviceC")};
    const QString m_email = QStringLiteral("keys+owner@example.com");
    const QString m_password = QStringLiteral("account pw&=1");
    const QString m_pin = QStringLiteral("pin 7391");
    const QString m_newPin = QStringLiteral("correct horse battery");
    // Set by the first test and replaced after the reset, so later tests compare against the
    // current content key.
    QString m_keyHash;
    QString m_userId;
};

// Starts a sqlite-backed server and runs "setup" on each device with the server URL and its CA
// file. The results of setup are not checked here, and any failure shows up in the first flow.
void TestKeyFlows::initTestCase()
{
    testsupport::wipeHome();
    QVERIFY2(QFile::exists(qEnvironmentVariable("NUBO_KEY_DEVICE")), "NUBO_KEY_DEVICE");
    m_server = new ServerFixture(QStringLiteral("sqlite"));
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
    for (KeyDevice* d : {&m_a, &m_b, &m_c})
        d->run({QStringLiteral("setup"), m_server->baseUrl(), m_server->dataDir() + QStringLiteral("/tls/ca.crt")});
}

void TestKeyFlows::cleanupTestCase() { delete m_server; }

Device TestKeyFlows::serverView()
{
    Device d;
    d.deviceToken = ServerFixture::newDeviceToken();
    if (!m_server->login(&d, m_email, m_password))
        return d;
    const QJsonObject state = m_a.run({QStringLiteral("state")});
    d.keyHash = state.value(QStringLiteral("key_hash")).toString();
    d.cipherHash = state.value(QStringLiteral("cipher_hash")).toString();
    return d;
}

// A registers and activates with the PIN. B signs in, is refused a wrong PIN, and then unlocks
// with the right one. The key hash, the cipher hash and the stored key record must all match A's.
void TestKeyFlows::activateAndUnlockOnASecondDevice()
{
    EXPECT_KIND(m_a.run({QStringLiteral("register"), m_email, m_password}), "ok");
    const QJsonObject a = m_a.run({QStringLiteral("activate"), m_pin});
    EXPECT_KIND(a, "ok");
    QVERIFY(a.value(QStringLiteral("active")).toBool());
    m_keyHash = a.value(QStringLiteral("key_hash")).toString();
    m_userId = a.value(QStringLiteral("user_id")).toString();
    // The key hash is 64 characters long, as a hex form of a 32-byte value would be.
    QCOMPARE(m_keyHash.size(), 64);

    EXPECT_KIND(m_b.run({QStringLiteral("signin"), m_email, m_password}), "ok");
    const QJsonObject wrong = m_b.run({QStringLiteral("activate"), QStringLiteral("2581")});
    EXPECT_KIND(wrong, "refused");
    QCOMPARE(wrong.value(QStringLiteral("code")).toInt(), 401);
    QVERIFY(wrong.value(QStringLiteral("message")).toString().startsWith(QStringLiteral("PIN错误")));
    QVERIFY(!wrong.value(QStringLiteral("active")).toBool());
    // A refused activation must store no key record on B.
    QVERIFY(m_b.keyRecord(m_userId).isEmpty());

    const QJsonObject b = m_b.run({QStringLiteral("activate"), m_pin});
    EXPECT_KIND(b, "ok");
    QCOMPARE(b.value(QStringLiteral("key_hash")).toString(), m_keyHash);
    QCOMPARE(b.value(QStringLiteral("cipher_hash")).toString(), a.value(QStringLiteral("cipher_hash")).toString());
    QCOMPARE(m_b.keyRecord(m_userId), m_a.keyRecord(m_userId));

    // What A encrypts, B reads.
    const QString sealed
        = m_a.run({QStringLiteral("encrypt"), QStringLiteral("from A")}).value(QStringLiteral("text")).toString();
    // Cross-device check: text sealed on A decrypts on B, which proves both hold the same content
    // key.
    QCOMPARE(m_b.run({QStringLiteral("decrypt"), sealed}).value(QStringLiteral("text")).toString(),
        QStringLiteral("from A"));

    // The key material is kept owner-only.
    for (KeyDevice* d : {&m_a, &m_b}) {
        // The mode is masked with 0777 to drop the file-type bits, then compared with owner-only
        // modes: 0600 for the file and 0700 for its folder.
        struct stat file = {}, folder = {};
        QCOMPARE(::stat(QFile::encodeName(d->settingsFile()).constData(), &file), 0);
        QCOMPARE(::stat(QFile::encodeName(QFileInfo(d->settingsFile()).absolutePath()).constData(), &folder), 0);
        QCOMPARE(file.st_mode & 0777, 0600u);
        QCOMPARE(folder.st_mode & 0777, 0700u);
    }
}

void TestKeyFlows::changePinKeepsTheKey()
{
    const QJsonObject before = m_a.run({QStringLiteral("state")});
    const QString serverLogBefore = m_server->serverLog();
    // A wrong current PIN is refused on the device: nothing is sent, nothing changes.
    const QJsonObject wrong = m_a.run({QStringLiteral("changepin"), QStringLiteral("0000"), m_newPin});
    EXPECT_KIND(wrong, "refused");
    QCOMPARE(wrong.value(QStringLiteral("code")).toInt(), 401);
    QVERIFY(wrong.value(QStringLiteral("message")).toString().startsWith(QStringLiteral("您输入的当前PIN不正确")));
    QCOMPARE(wrong.value(QStringLiteral("cipher_hash")), before.value(QStringLiteral("cipher_hash")));
    // Counts "POST /key/" lines in the server log before and after. The refused change must send
    // no key upload, so the counts stay equal.
    QCOMPARE(
        m_server->serverLog().count(QStringLiteral("POST /key/")), serverLogBefore.count(QStringLiteral("POST /key/")));

    const QJsonObject changed = m_a.run({QStringLiteral("changepin"), m_pin, m_newPin});
    EXPECT_KIND(changed, "ok");
    // The key hash stays the same while the cipher hash changes, so only the server's PIN-sealed
    // record was rewritten, not the content key.
    QCOMPARE(changed.value(QStringLiteral("key_hash")).toString(), m_keyHash);
    QVERIFY(changed.value(QStringLiteral("cipher_hash")) != before.value(QStringLiteral("cipher_hash")));

    // B keeps its key: it still reads what A writes.
    const QString sealed
        = m_a.run({QStringLiteral("encrypt"), QStringLiteral("after change")}).value(QStringLiteral("text")).toString();
    // B never ran changepin, yet still reads new text and reports the same key hash.
    const QJsonObject b = m_b.run({QStringLiteral("decrypt"), sealed});
    QCOMPARE(b.value(QStringLiteral("text")).toString(), QStringLiteral("after change"));
    QCOMPARE(b.value(QStringLiteral("key_hash")).toString(), m_keyHash);

    // A new device unlocks only with the new PIN.
    EXPECT_KIND(m_c.run({QStringLiteral("signin"), m_email, m_password}), "ok");
    // C, a device new after the change, is refused the old PIN.
    const QJsonObject old = m_c.run({QStringLiteral("activate"), m_pin});
    EXPECT_KIND(old, "refused");
    QVERIFY(!old.value(QStringLiteral("active")).toBool());
    const QJsonObject c = m_c.run({QStringLiteral("activate"), m_newPin});
    EXPECT_KIND(c, "ok");
    QCOMPARE(c.value(QStringLiteral("key_hash")).toString(), m_keyHash);
    QCOMPARE(c.value(QStringLiteral("cipher_hash")), changed.value(QStringLiteral("cipher_hash")));
}

void TestKeyFlows::resetNeedsTheAccountPassword()
{
    // Content, a favourite and a file of the account, under the current key.
    Device view = serverView();
    QVERIFY(!view.userToken.isEmpty());
    const QString text = QStringLiteral("item before reset");
    // The item is tagged with the current key hash. The upload below attaches a file to it, so the
    // reset must remove the content, the favourite and the file.
    const QJsonObject item{{QStringLiteral("content"), ServerFixture::encryptedPreview(text)},
        {QStringLiteral("timestamp"), 1800000000.5}, {QStringLiteral("device_name"), QStringLiteral("desk")},
        {QStringLiteral("file_hash"), ServerFixture::md5hex(text)}, {QStringLiteral("file_name"), QString()},
        {QStringLiteral("file_size"), text.size()}, {QStringLiteral("type"), QStringLiteral("text_txt+enc")},
        {QStringLiteral("favourite"), 1800000001}, {QStringLiteral("key_hash"), view.keyHash}};
    servertest::Reply pushed = m_server->call(
        QStringLiteral("POST"), QStringLiteral("push/"), view, {}, json({{QStringLiteral("history"), item}}));
    QCOMPARE(pushed.code(), 0);
    const qint64 id
        = pushed.json.value(QStringLiteral("history")).toObject().value(QStringLiteral("history_id")).toInteger();
    // An upload token for the pushed item's id and hash. The upload must return 200 so the later
    // 404 means the file was deleted.
    const servertest::Reply token = m_server->call(QStringLiteral("GET"), QStringLiteral("get_upload_token/"), view,
        QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(ServerFixture::md5hex(text)));
    QCOMPARE(m_server->upload(token.json, "encrypted file bytes").status, 200);

    const QJsonObject before = m_a.run({QStringLiteral("state")});
    const QJsonObject wrong
        = m_a.run({QStringLiteral("reset"), QStringLiteral("not the password"), QStringLiteral("9999")});
    EXPECT_KIND(wrong, "refused");
    // A wrong account password is refused with code -5. The key hash, the cipher hash and the
    // pushed item must all survive.
    QCOMPARE(wrong.value(QStringLiteral("code")).toInt(), -5);
    QVERIFY(wrong.value(QStringLiteral("message")).toString().startsWith(QStringLiteral("您输入的帐号登录密码有误")));
    QCOMPARE(wrong.value(QStringLiteral("key_hash")), before.value(QStringLiteral("key_hash")));
    QCOMPARE(wrong.value(QStringLiteral("cipher_hash")), before.value(QStringLiteral("cipher_hash")));
    QCOMPARE(
        m_server->call(
                    QStringLiteral("GET"), QStringLiteral("pull/"), view, QStringLiteral("&last_request_timestamp=0"))
            .json.value(QStringLiteral("histories"))
            .toArray()
            .size(),
        1);

    // The right password resets with the new PIN "new start 42", which serverKeepsOnlyCiphertext
    // later uses to open the cipher.
    const QJsonObject reset = m_a.run({QStringLiteral("reset"), m_password, QStringLiteral("new start 42")});
    EXPECT_KIND(reset, "ok");
    QVERIFY(reset.value(QStringLiteral("message")).toString().startsWith(QStringLiteral("加密档案重置成功!")));
    QVERIFY(reset.value(QStringLiteral("active")).toBool());
    const QString newKeyHash = reset.value(QStringLiteral("key_hash")).toString();
    QVERIFY(newKeyHash != m_keyHash);

    // The account's content, favourites and files are gone; the new key is the service's.
    view = serverView();
    QCOMPARE(view.keyHash, newKeyHash);
    const servertest::Reply pulled = m_server->call(
        QStringLiteral("GET"), QStringLiteral("pull/"), view, QStringLiteral("&last_request_timestamp=0"));
    QCOMPARE(pulled.code(), 0);
    QVERIFY(pulled.json.value(QStringLiteral("histories")).toArray().isEmpty());
    QVERIFY(m_server
                ->call(QStringLiteral("POST"), QStringLiteral("get_favourite/"), view, {},
                    json({{QStringLiteral("favourites"), QJsonObject()}}))
                .json.value(QStringLiteral("histories"))
                .toArray()
                .isEmpty());
    // The file uploaded before the reset must be gone.
    QCOMPARE(m_server
                 ->call(QStringLiteral("GET"), QStringLiteral("download_file/"), view,
                     QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(ServerFixture::md5hex(text)))
                 .status,
        404);
    // Later tests compare against the key after the reset.
    m_keyHash = newKeyHash;
}

// The server's stored cipher must open with the reset PIN and with no other: the two older PINs, a
// near miss and an empty one. Neither key, in any encoding, and no PIN digest may appear in the
// server's files or log.
void TestKeyFlows::serverKeepsOnlyCiphertext()
{
    const Device view = serverView();
    const QJsonObject cipher = m_server->call(QStringLiteral("GET"), QStringLiteral("key/"), view)
                                   .json.value(QStringLiteral("cipher"))
                                   .toObject();
    QVERIFY(!cipher.isEmpty());
    ZeroManager* check = Singleton<ZeroManager>::shared();
    QCOMPARE(check->checkServerRecord(QStringLiteral("new start 42"), cipher.toVariantMap()),
        ZeroManager::RecordCheck::Sound);
    for (const QString& other : {m_pin, m_newPin, QStringLiteral("new start 43"), QStringLiteral("")})
        QVERIFY(check->checkServerRecord(other, cipher.toVariantMap()) != ZeroManager::RecordCheck::Sound);

    // Neither key of the account appears in any form in the server's files or log.
    const QByteArray key = m_a.keyRecord(m_userId).left(32);
    QCOMPARE(key.size(), 32);
    const QByteArray oldKey = m_b.keyRecord(m_userId).left(32);
    QCOMPARE(oldKey.size(), 32);
    QList<QByteArray> forms;
    // Each key is searched as raw bytes, hex, base64 and base64url, which gives eight forms in
    // all.
    for (const QByteArray& k : {key, oldKey})
        forms << k << k.toHex() << k.toBase64() << k.toBase64(QByteArray::Base64UrlEncoding);
    // The server log and every file under its data folder are joined into one byte string. scanned
    // > 0 makes sure an empty folder cannot pass by default.
    QByteArray everything = m_server->serverLog().toUtf8();
    QDirIterator files(m_server->dataDir(), QDir::Files, QDirIterator::Subdirectories);
    int scanned = 0;
    while (files.hasNext()) {
        everything += readAll(files.next());
        ++scanned;
    }
    QVERIFY(scanned > 0);
    // A positive control: the stored cipher text itself is found, so the scan does reach where the
    // record is kept.
    QVERIFY(everything.contains(cipher.value(QStringLiteral("cipher")).toString().toLatin1()));
    for (const QByteArray& form : forms)
        QVERIFY2(!everything.contains(form), "a form of the content key is stored or logged by the server");
    // Nor the PIN digest the PIN change sent ("last_pwd_hash" opens the cipher).
    const QByteArray digest = check->pinHash(m_pin).toLatin1();
    QVERIFY(!digest.isEmpty());
    QVERIFY2(!everything.contains(digest), "the server kept the PIN digest of a PIN change");
    // The digest is checked both as text and as its base64-decoded bytes.
    QVERIFY(!everything.contains(QByteArray::fromBase64(digest)));

    // The devices' own logs hold no PIN, password or key either.
    const QString logs = m_a.log + m_b.log + m_c.log;
    // A non-empty log proves the devices did log something, so the search below is meaningful.
    QVERIFY(!logs.isEmpty());
    for (const QString& secret :
        {m_password, m_pin, m_newPin, QString::fromLatin1(key.toHex()), QString::fromLatin1(key.toBase64())})
        QVERIFY2(!logs.contains(secret), qPrintable(secret));
}

QTEST_GUILESS_MAIN(TestKeyFlows)
#include "tst_keyflows.moc"
