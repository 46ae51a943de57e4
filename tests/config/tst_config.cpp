// The settings store: defaults, flag parsing, the device token, version comparison, auto-start,
// the secret-keyword pattern and the data directories.
#include "app/singleton.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "config/filemanager.h"
#include "tests/support/testhome.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <thread>

// QTest runs init() before every test function, so each one starts from an empty settings store.
// Each slot ending in _data feeds rows to the slot of the same name.
class TestConfig : public QObject {
    Q_OBJECT
private slots:
    void init();
    void firstStartDefaults();
    void flagParsing_data();
    void flagParsing();
    void flagSettersStoreText();
    void signOutKeepsAccount();
    void deviceTokenIsStable();
    void newerVersion_data();
    void newerVersion();
    void hasNewVersion_data();
    void hasNewVersion();
    void autoStartOnOffReadBack();
    void platformNameNamesThisSystem();
    void deploymentDefaultsPointAtThisMachine();
    void secretPatternAndIgnoreHash();
    void dataDirectories();
    void contentFilesWrittenOnce();
    void dataIsOwnerOnly();
};

void TestConfig::init()
{
    // Clearing the store makes every read fall back to its built-in default, and sync writes the
    // empty state to disk.
    clipUtils::settings()->clear();
    clipUtils::settings()->sync();
}

void TestConfig::firstStartDefaults()
{
    QVERIFY(!clipUtils::isLogin());
    QCOMPARE(clipUtils::userToken(), QString());
    QCOMPARE(clipUtils::userId(), QString());
    QCOMPARE(clipUtils::userEmail(), QString());
    // With nothing stored, secret checking is on for text and files and off for images.
    QVERIFY(clipUtils::checkSecert());
    QVERIFY(clipUtils::fileAsSecert());
    QVERIFY(!clipUtils::imageAsSecert());
    QVERIFY(!clipUtils::autoSetClipboard());
    QVERIFY(!clipUtils::menuCleanup());
    QCOMPARE(clipUtils::appVersion(), QStringLiteral("2.2.1"));
    QCOMPARE(clipUtils::value(QStringLiteral("user_key_words")).toStringList(), QStringList());
    QCOMPARE(clipUtils::value(QStringLiteral("shortkey_enabled"), true).toBool(), true);
    QCOMPARE(clipUtils::value(QStringLiteral("firstShow"), 0).toInt(), 0);
    QCOMPARE(clipUtils::text(QStringLiteral("pastKey")), QString());
    QCOMPARE(clipUtils::text(QStringLiteral("request_timestamp")).toLongLong(), 0);
    QCOMPARE(clipUtils::userKeySettingsName(), QString());
    // The result is false because no "newversion" value is stored to compare with the app version.
    QVERIFY(!clipUtils::hasNewVersion());
    const std::uint32_t now = clipUtils::currentTimestamp();
    // This is only a lower bound, because the exact clock value differs on every run.
    QVERIFY(now > 1700000000u);
    QVERIFY(!clipUtils::localDeviceName().isEmpty());
}

void TestConfig::flagParsing_data()
{
    // An invalid QVariant means the row stores nothing, so the default is the value read.
    QTest::addColumn<QVariant>("stored"); // invalid = key absent
    QTest::addColumn<bool>("defaultValue");
    QTest::addColumn<bool>("expected");
    QTest::newRow("absent, default on") << QVariant() << true << true;
    QTest::newRow("absent, default off") << QVariant() << false << false;
    // The rows show that flag() reads the stored text as a number, where zero is off and any other
    // value is on. Text that does not parse, such as "abc", "true" or a value beyond 32 bits,
    // reads as off whatever the default is.
    QTest::newRow("0") << QVariant(QStringLiteral("0")) << true << false;
    QTest::newRow("1") << QVariant(QStringLiteral("1")) << false << true;
    QTest::newRow("2") << QVariant(QStringLiteral("2")) << false << true;
    QTest::newRow("-1") << QVariant(QStringLiteral("-1")) << false << true;
    QTest::newRow("abc") << QVariant(QStringLiteral("abc")) << true << false;
    // 4294967296 is 2^32, which is one past the 32-bit range, so parsing fails and the flag reads
    // as off.
    QTest::newRow("past 32 bits") << QVariant(QStringLiteral("4294967296")) << true << false;
    QTest::newRow("true as text") << QVariant(QStringLiteral("true")) << true << false;
    // Empty text counts as absent and gives the default, unlike text that fails to parse.
    QTest::newRow("empty text gives default") << QVariant(QString()) << true << true;
}

void TestConfig::flagParsing()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, defaultValue);
    QFETCH(bool, expected);
    // The key is left missing for absent rows, because init() already cleared it.
    if (stored.isValid())
        clipUtils::setValue(QStringLiteral("check_secert"), stored);
    QCOMPARE(clipUtils::flag(QStringLiteral("check_secert"), defaultValue), expected);
}

void TestConfig::flagSettersStoreText()
{
    using Setter = void (*)(bool);
    using Getter = bool (*)();
    // Pairing each settings key with its setter and getter lets one loop check all five flags in
    // both directions.
    const struct {
        const char* key;
        Setter set;
        Getter get;
    } flags[] = {{"check_secert", clipUtils::setCheckSecert, clipUtils::checkSecert},
        {"file_as_secert", clipUtils::setFileAsSecert, clipUtils::fileAsSecert},
        {"image_as_secert", clipUtils::setImageAsSecert, clipUtils::imageAsSecert},
        {"auto_set_clipboard", clipUtils::setAutoSetClipboard, clipUtils::autoSetClipboard},
        {"menu_cleanup", clipUtils::setMenuCleanup, clipUtils::menuCleanup}};
    for (const auto& f : flags) {
        for (const bool on : {true, false}) {
            f.set(on);
            // The setters store the text "1" or "0" rather than a bool, which is the form flag()
            // parses.
            QCOMPARE(clipUtils::text(QLatin1String(f.key)), on ? QStringLiteral("1") : QStringLiteral("0"));
            QCOMPARE(f.get(), on);
        }
    }
}

void TestConfig::signOutKeepsAccount()
{
    clipUtils::setValue(QStringLiteral("user_token"), QStringLiteral("tok"));
    clipUtils::setValue(QStringLiteral("user_id"), QStringLiteral("42"));
    clipUtils::setValue(QStringLiteral("user_email"), QStringLiteral("a+b@example.org"));
    QVERIFY(clipUtils::isLogin());
    // The per-user key settings name is built from the id, so id "42" gives "user_42_key".
    QCOMPARE(clipUtils::userKeySettingsName(), QStringLiteral("user_42_key"));
    // Logout drops only the token. The id and email stay, but the key settings name goes empty
    // once the user is no longer logged in.
    clipUtils::logout();
    QVERIFY(!clipUtils::isLogin());
    QCOMPARE(clipUtils::userId(), QStringLiteral("42"));
    QCOMPARE(clipUtils::userEmail(), QStringLiteral("a+b@example.org"));
    QCOMPARE(clipUtils::userKeySettingsName(), QString());
}

void TestConfig::deviceTokenIsStable()
{
    // First reads racing from two threads still produce one token.
    QString a;
    QString b;
    // Both threads can make the first read before any token is stored. Equal results show that a
    // single token was generated and shared.
    std::thread t1([&] { a = clipUtils::deviceToken(); });
    std::thread t2([&] { b = clipUtils::deviceToken(); });
    t1.join();
    t2.join();
    QCOMPARE(a, b);
    // The token is exactly 32 lowercase hex characters.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(a).hasMatch());
    QCOMPARE(clipUtils::text(QStringLiteral("deviceToken")), a);
    clipUtils::setValue(QStringLiteral("user_token"), QStringLiteral("t"));
    // Logging out leaves the device token alone.
    clipUtils::logout();
    QCOMPARE(clipUtils::deviceToken(), a);
    // A fresh store gets a different one.
    clipUtils::remove(QStringLiteral("deviceToken"));
    QVERIFY(clipUtils::deviceToken() != a);
}

void TestConfig::newerVersion_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    // This column holds whichever of a and b is newer, as passed in, or is empty when they are
    // equal.
    QTest::addColumn<QString>("newer");
    QTest::newRow("equal") << "2.2.1"
                           << "2.2.1"
                           << "";
    // Parts are compared as numbers: 10 > 9 here, even though text comparison would put "2.2.10"
    // first.
    QTest::newRow("numeric not text") << "2.2.10"
                                      << "2.2.9"
                                      << "2.2.10";
    QTest::newRow("second newer") << "2.2.1"
                                  << "2.3"
                                  << "2.3";
    // A missing part counts as 0, so 2.2.1 ties with 2.2.1.0.
    QTest::newRow("trailing zero equal") << "2.2.1"
                                         << "2.2.1.0"
                                         << "";
    QTest::newRow("longer wins on extra") << "2.2.1.1"
                                          << "2.2.1"
                                          << "2.2.1.1";
    QTest::newRow("shorter older") << "2.2"
                                   << "2.2.1"
                                   << "2.2.1";
    // The "x" part reads as 0, so the comparison is 2.0.5 against 2.0.4. The first wins and is
    // returned in its original text.
    QTest::newRow("non-number is 0") << "2.x.5"
                                     << "2.0.4"
                                     << "2.x.5";
    // The first part that differs decides the result, here 10 > 9, whatever the later parts hold.
    QTest::newRow("major decides") << "10.0"
                                   << "9.99.99"
                                   << "10.0";
}

void TestConfig::newerVersion()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, newer);
    QCOMPARE(clipUtils::newerVersion(a, b), newer);
}

void TestConfig::hasNewVersion_data()
{
    // The announced version is stored under "newversion" and compared with the app version 2.2.1.
    QTest::addColumn<QString>("announced");
    QTest::addColumn<bool>("expected");
    QTest::newRow("none") << "" << false;
    QTest::newRow("same") << "2.2.1" << false;
    QTest::newRow("newer minor") << "2.3" << true;
    QTest::newRow("older") << "2.2" << false;
    // A trailing zero compares equal, so no update is reported.
    QTest::newRow("same with zero") << "2.2.1.0" << false;
    QTest::newRow("patch") << "2.2.2" << true;
}

void TestConfig::hasNewVersion()
{
    QFETCH(QString, announced);
    QFETCH(bool, expected);
    if (!announced.isEmpty())
        clipUtils::setValue(QStringLiteral("newversion"), announced);
    QCOMPARE(clipUtils::hasNewVersion(), expected);
}

void TestConfig::autoStartOnOffReadBack()
{
    const QString entry = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart/nubo-desk.desktop");
    // The entry is removed first, so the test starts with auto-start off.
    QFile::remove(entry);
    QVERIFY(!clipUtils::isAutoStart());
    clipUtils::setAutoStart(true);
    QVERIFY(QFile::exists(entry));
    QVERIFY(clipUtils::isAutoStart());
    QFile f(entry);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray body = f.readAll();
    QVERIFY(body.startsWith("[Desktop Entry]\n"));
    QVERIFY(body.contains("Type=Application\n"));
    // Exec must hold the quoted path of the running executable.
    QVERIFY(body.contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"));
    f.close();
    clipUtils::setAutoStart(false);
    QVERIFY(!QFile::exists(entry));
    QVERIFY(!clipUtils::isAutoStart());

    // An entry naming another program is not ours.
    QDir().mkpath(QFileInfo(entry).absolutePath());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n");
    f.close();
    // isAutoStart checks which program the entry runs, not just that the entry exists.
    QVERIFY(!clipUtils::isAutoStart());
    QFile::remove(entry);
}

// The device type the service sees: the kernel's name and release as uname(1) prints them,
// e.g. "linux_6.1.0-18-amd64". It goes into URLs unencoded, so it must need no encoding.
void TestConfig::platformNameNamesThisSystem()
{
    auto uname = [](const QString& option) {
        QProcess p;
        p.start(QStringLiteral("uname"), {option});
        // The process gets up to 10 s to finish, and a timeout gives empty text, which the QVERIFY
        // below rejects.
        return p.waitForFinished(10000) ? QString::fromUtf8(p.readAllStandardOutput()).trimmed() : QString();
    };
    const QString kernel = uname(QStringLiteral("-s")).toLower();
    const QString release = uname(QStringLiteral("-r"));
    QVERIFY(!kernel.isEmpty() && !release.isEmpty());
    QCOMPARE(clipUtils::platformName(), kernel + QLatin1Char('_') + release);
    // The allowed characters are the URL-unreserved set (letters, digits, '-', '.', '_', '~') plus
    // '+'.
    QVERIFY2(QRegularExpression(QStringLiteral("^[A-Za-z0-9._~+-]+$")).match(clipUtils::platformName()).hasMatch(),
        qPrintable(clipUtils::platformName()));
}

void TestConfig::deploymentDefaultsPointAtThisMachine()
{
    QCOMPARE(clipUtils::serviceBaseUrl(), QStringLiteral("https://localhost:8443/"));
    QCOMPARE(clipUtils::mqttHost(), QStringLiteral("localhost"));
    QCOMPARE(clipUtils::mqttPort(), 8883); // the TLS listener by default
    QCOMPARE(clipUtils::mqttUserName(), QStringLiteral("pubclient"));
    // Only the length of the default password is checked, not its contents.
    QCOMPARE(clipUtils::mqttPassword().size(), 8);
    QVERIFY(clipUtils::extraCaFile().endsWith(QLatin1String("/nubo-server/tls/ca.crt")));
    QCOMPARE(clipUtils::homepageUrl(), QStringLiteral("https://localhost:8443/?source=windows_client"));
    QCOMPARE(clipUtils::developerPageUrl(),
        QStringLiteral("https://localhost:8888/nubohub/developer.html?source=windows_client"));
    QCOMPARE(clipUtils::e2eePageUrl(), QStringLiteral("https://localhost:8443/help/e2ee.html?source=windows_client"));

    clipUtils::setValue(QStringLiteral("service_url"), QStringLiteral("https://sync.example.org"));
    // A stored service URL without a trailing slash gets one added.
    QCOMPARE(clipUtils::serviceBaseUrl(), QStringLiteral("https://sync.example.org/"));
    clipUtils::setValue(QStringLiteral("homepage"), QStringLiteral("https://nubo.example.org/home"));
    QCOMPARE(clipUtils::homepageUrl(), QStringLiteral("https://nubo.example.org/home?source=windows_client"));
    // The developer page is built from web_url's host with port 8888 and a fixed path. The
    // trailing slash in web_url does not produce a double slash.
    clipUtils::setValue(QStringLiteral("web_url"), QStringLiteral("https://nubo.example.org/"));
    QCOMPARE(clipUtils::developerPageUrl(),
        QStringLiteral("https://nubo.example.org:8888/nubohub/developer.html?source=windows_client"));
}

void TestConfig::secretPatternAndIgnoreHash()
{
    // This manager is created after init() cleared the store, so it holds only the built-in
    // keywords.
    ConfigureManager fresh;
    QCOMPARE(fresh.secretPattern(), QStringLiteral("码|名|卡|账|号|password|account|username"));
    fresh.setUserKeywords({QStringLiteral("a.c"), QStringLiteral("密钥")});
    QCOMPARE(fresh.secretPattern(), QStringLiteral("码|名|卡|账|号|password|account|username")); // not saved yet
    fresh.saveUserKeywords();
    // Saved user keywords come before the built-in ones, in the order given and joined with '|'.
    QCOMPARE(fresh.secretPattern(), QStringLiteral("a.c|密钥|码|名|卡|账|号|password|account|username"));
    QCOMPARE(clipUtils::value(QStringLiteral("user_key_words")).toStringList(), (QStringList{"a.c", "密钥"}));
    // A second manager reads the saved keywords back from the settings store.
    ConfigureManager reloaded;
    QCOMPARE(reloaded.userKeywords(), (QStringList{"a.c", "密钥"}));
    QCOMPARE(reloaded.secretPattern(), fresh.secretPattern());

    QCOMPARE(reloaded.ignoreHash(), QString());
    // The writer switches between two values of different lengths. The reader below must only ever
    // see a whole value, never a torn or mixed one.
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i)
            reloaded.setIgnoreHash(i % 2 ? QStringLiteral("aaaa") : QStringLiteral("bbbbbbbb"));
    });
    for (int i = 0; i < 1000; ++i) {
        const QString h = reloaded.ignoreHash();
        QVERIFY(h.isEmpty() || h == QLatin1String("aaaa") || h == QLatin1String("bbbbbbbb"));
    }
    writer.join();
}

void TestConfig::dataDirectories()
{
    // Only ever the test's own home (the guard refuses any other): this removes the folder.
    const QString home = testsupport::home();
    QCOMPARE(clipUtils::documentsPath(), home + QStringLiteral("/Documents"));
    // Removing Documents forces the following calls to create their folders again.
    QDir(clipUtils::documentsPath()).removeRecursively();
    const QString files = CFileManager::filesDir();
    // filesDir creates the folder when asked for it, as the isDir check below confirms.
    QCOMPARE(files, home + QStringLiteral("/Documents/ZEvadarovu/Library/files/"));
    QVERIFY(QFileInfo(files).isDir());
    QCOMPARE(CFileManager::rootDir(), home + QStringLiteral("/Documents/ZEvadarovu"));
    for (const QString& dir :
        {CFileManager::zipDir(), CFileManager::pluginsDir(), CFileManager::tmpDir(), CFileManager::encryptDir()}) {
        // Every subfolder lies under the library folder, ends in '/', and exists once it has been
        // asked for.
        QVERIFY(dir.startsWith(CFileManager::libraryDir()));
        QVERIFY(dir.endsWith(QLatin1Char('/')));
        QVERIFY(QFileInfo(dir).isDir());
    }
}

void TestConfig::contentFilesWrittenOnce()
{
    // Content files are named by the MD5 of their bytes.
    const QString hash = QStringLiteral("8b04d5e3775d298e78455efc5ca404d5"); // MD5 of "first"
    // The file is removed so the first load below sees it missing.
    QFile::remove(CFileManager::filesDir() + hash);
    // A missing file gives a null QByteArray, which is distinct from empty content.
    QVERIFY(CFileManager::loadContent(hash).isNull());
    QVERIFY(CFileManager::saveContent("first", hash));
    // A second save under the same name does not overwrite, so the load still returns "first".
    CFileManager::saveContent("second", hash);
    QCOMPARE(CFileManager::loadContent(hash), QByteArray("first"));
    // A file that does not hold what its name says (cut short by a crash) counts as missing and
    // is written anew.
    {
        // The short bytes are written directly, and the file is closed at the end of the block,
        // before it is read.
        QFile cut(CFileManager::filesDir() + hash);
        QVERIFY(cut.open(QIODevice::WriteOnly));
        cut.write("fir");
    }
    QVERIFY(CFileManager::loadContent(hash).isNull());
    // A file whose bytes do not match its name counts as unsound, so the next save writes it
    // again.
    QVERIFY(!CFileManager::contentIsSound(hash));
    QVERIFY(CFileManager::saveContent("first", hash));
    QCOMPARE(CFileManager::loadContent(hash), QByteArray("first"));
    // An empty content file is content, not a missing file.
    const QString empty = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    CFileManager::saveContent(QByteArray(""), empty);
    // Empty content loads as a non-null, empty array.
    QVERIFY(!CFileManager::loadContent(empty).isNull());
    QFile::remove(CFileManager::filesDir() + hash);
    QVERIFY(CFileManager::loadContent(hash).isNull());
    // A name that would leave the folder is refused.
    CFileManager::saveContent("x", QStringLiteral("../escape"));
    QVERIFY(!QFile::exists(CFileManager::libraryDir() + QStringLiteral("escape")));
    // A name containing ".." is refused even when it would lead back into the files folder.
    QVERIFY(CFileManager::loadContent(QStringLiteral("../files/") + hash).isNull());
}

void TestConfig::dataIsOwnerOnly()
{
    const QFile::Permissions folder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const QFile::Permissions file = QFile::ReadOwner | QFile::WriteOwner;
    const auto mode = [](const QString& path) {
        // The current-user bits duplicate the owner bits for one's own files, so they are masked
        // out to compare only owner, group and other.
        return QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    };
    // New folders are owner-only.
    QDir(CFileManager::rootDir()).removeRecursively();
    QCOMPARE(mode(CFileManager::filesDir()), folder);
    QCOMPARE(mode(CFileManager::rootDir()), folder);
    // An install from before: open folders and files; start-up makes them owner-only.
    const QString content = CFileManager::filesDir() + QStringLiteral("0123");
    QFile f(content);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // This mode is read and write for the owner, plus read for group and other.
    const QFile::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    QFile::setPermissions(content, open);
    QFile::setPermissions(CFileManager::filesDir(), folder | QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(CFileManager::rootDir(), folder | QFile::ReadOther | QFile::ExeOther);
    clipUtils::setValue(QStringLiteral("probe"), 1);
    // Writing a value and syncing makes sure the settings file exists on disk before its mode is
    // opened up.
    clipUtils::settings()->sync();
    const QString settingsFile = clipUtils::settings()->fileName();
    QFile::setPermissions(settingsFile, open);
    // restrictModes must bring the root, the files folder, the content file and the settings file
    // back to owner-only.
    CFileManager::restrictModes();
    QCOMPARE(mode(CFileManager::rootDir()), folder);
    QCOMPARE(mode(CFileManager::filesDir()), folder);
    QCOMPARE(mode(content), file);
    QCOMPARE(mode(settingsFile), file);
}

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
