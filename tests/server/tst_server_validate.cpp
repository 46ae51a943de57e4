// Input checks of nubo-server in isolation: the raw query parser (which keeps "+" as "+"),
// hashes, ids, names and the item and key-dictionary parsers.
#include "server/serverconfig.h"
#include "server/validate.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace server::validate;

// Each slot drives one of the server::validate checks or ServerConfig::load with fixed inputs. The
// data-driven slots pair a _data function that builds named rows with a test that fetches them.
class ServerValidateTest : public QObject {
    Q_OBJECT

private slots:
    // Each row gives a request target, the parameter to look up and the decoded value parseQuery
    // must return. A literal '+' is not read as a space, while "%2B" decodes to '+'.
    void parseQueryKeepsPlus_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::newRow("plus stays") << "/register/?username=a+b@x.org&x=1"
                                    << "username"
                                    << "a+b@x.org";
        QTest::newRow("percent decoded") << "/r/?username=a%2Bb%40x.org"
                                         << "username"
                                         << "a+b@x.org";
        // Percent escapes are decoded as UTF-8 bytes, so the six escapes give two Chinese
        // characters.
        QTest::newRow("utf-8") << "/r/?device_name=%E6%A1%8C%E9%9D%A2"
                               << "device_name" << QString::fromUtf8("桌面");
        // An escape that is not two hex digits is left as written, so "%zz%4" reads back unchanged
        // instead of being dropped.
        QTest::newRow("bad escape kept") << "/r/?v=%zz%4"
                                         << "v"
                                         << "%zz%4";
        // With a repeated name the first occurrence is returned, so "v=1&v=2" yields "1".
        QTest::newRow("first wins") << "/r/?v=1&v=2"
                                    << "v"
                                    << "1";
        QTest::newRow("empty value") << "/r/?v=&w=2"
                                     << "v"
                                     << "";
        // A name with no '=' does not stop the parse: the pair after it, "w=2", is still found.
        QTest::newRow("no value") << "/r/?v&w=2"
                                  << "w"
                                  << "2";
        // Everything from '#' on is outside the query, so the value ends at "1".
        QTest::newRow("fragment cut") << "/r/?v=1#frag"
                                      << "v"
                                      << "1";
    }
    void parseQueryKeepsPlus()
    {
        QFETCH(QString, target);
        QFETCH(QString, name);
        QFETCH(QString, value);
        const auto q = parseQuery(target.toStdString());
        // Checking presence first tells a missing name apart from a present empty value, as in the
        // "empty value" row.
        QVERIFY(q.contains(name));
        QCOMPARE(q.value(name), value);
    }

    // Text settings read back as written, commas included (an unquoted comma makes an INI value a
    // list, which must not turn a mail command into an empty one and mail into the outbox).
    void configTextValues_data()
    {
        // Each row gives the raw line written under [mail] and the mailCommand expected after
        // load. The "absent" row writes no setting and expects an empty command.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("command");
        QTest::newRow("plain") << QByteArray("command=/usr/sbin/sendmail -t") << "/usr/sbin/sendmail -t";
        QTest::newRow("unquoted comma") << QByteArray("command=/usr/bin/mailer -t --to-list=a,b")
                                        << "/usr/bin/mailer -t --to-list=a,b";
        QTest::newRow("quoted comma") << QByteArray("command=\"/usr/bin/mailer -t --to-list=a,b\"")
                                      << "/usr/bin/mailer -t --to-list=a,b";
        QTest::newRow("absent") << QByteArray() << "";
    }
    void configTextValues()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, command);
        // The temporary directory holds both the INI file and the data_dir that [server] points
        // at, and it is removed when the test returns.
        QTemporaryDir dir;
        QFile ini(dir.filePath(QStringLiteral("server.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[server]\ndata_dir=" + dir.path().toUtf8() + "\n[mail]\n" + line + "\n");
        ini.close();
        server::ServerConfig config;
        QString error;
        // load fills error on failure, and QVERIFY2 prints it.
        QVERIFY2(config.load(ini.fileName(), &error), qPrintable(error));
        QCOMPARE(config.mailCommand, command);
    }

    void scalarChecks()
    {
        // File hashes are 32 lowercase hex characters, so uppercase letters and a 31-character
        // string are both refused.
        QVERIFY(isFileHash(QStringLiteral("0123456789abcdef0123456789abcdef")));
        QVERIFY(!isFileHash(QStringLiteral("0123456789ABCDEF0123456789abcdef")));
        QVERIFY(!isFileHash(QStringLiteral("0123456789abcdef0123456789abcde")));
        // Key hashes are 64 hex characters; 'g' is outside the hex range.
        QVERIFY(isKeyHash(QString(64, QLatin1Char('f'))));
        QVERIFY(!isKeyHash(QString(64, QLatin1Char('g'))));
        // Device tokens accept mixed case where file hashes do not.
        QVERIFY(isDeviceToken(QStringLiteral("0123456789ABCDEF0123456789abcdef")));
        QVERIFY(isFileName(QStringLiteral("报告 v1.2.pdf")));
        // Slash, backslash, ".." anywhere in the name (also "x..y"), control characters and DEL
        // are all refused. The name above shows that non-ASCII letters, spaces and dots are
        // allowed.
        for (const char* bad : {"a/b", "a\\b", "..", "x..y", "a\nb", "\x7f"})
            QVERIFY2(!isFileName(QString::fromLatin1(bad)), bad);
        // A 256-character name is refused for its length alone.
        QVERIFY(!isFileName(QString(256, QLatin1Char('a'))));
        // Item types may contain '_', '-' and '+', but a "../" inside one is refused.
        QVERIFY(isItemType(QStringLiteral("file_tar-gz+zip+enc")));
        QVERIFY(!isItemType(QStringLiteral("file_../x+enc")));
        QVERIFY(isEmail(QStringLiteral("a.b+c@example.co")));
        QVERIFY(!isEmail(QStringLiteral("a b@example.org")));
        // A trailing newline, or a CRLF followed by another header, is refused, so an address
        // cannot carry extra header lines into a mail.
        QVERIFY(!isEmail(QStringLiteral("victim@x.org\n")));
        QVERIFY(!isEmail(QStringLiteral("victim@x.org\r\nBcc: a@b.org")));
        // parseId returns an optional. 2147483647 parses, while 2147483648 overflows int and is
        // refused; a sign, an exponent and empty text are refused as well.
        QCOMPARE(parseId(QStringLiteral("2147483647")).value_or(-1), 2147483647);
        QVERIFY(!parseId(QStringLiteral("2147483648")));
        QVERIFY(!parseId(QStringLiteral("-1")));
        QVERIFY(!parseId(QStringLiteral("1e3")));
        QVERIFY(!parseId(QStringLiteral("")));
        QVERIFY(!parseId(QStringLiteral("１"))); // a full-width digit is not a digit here
    }

    void itemParser()
    {
        // The item has a fractional timestamp, an empty file_name and a negative favourite, and
        // parseItem must accept all of them.
        const QJsonObject good = QJsonDocument::fromJson(
            R"({"content":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","timestamp":1700000000.75,
                "device_name":"d","file_hash":"0123456789abcdef0123456789abcdef","file_name":"","file_size":3,
                "type":"text_txt+enc","favourite":-1700000001,"key_hash":"%1"})")
                                     .object();
        QJsonObject o = good;
        // key_hash is set to 64 lowercase hex characters, the form isKeyHash accepts, because the
        // type ends in "+enc".
        o.insert(QStringLiteral("key_hash"), QString(64, QLatin1Char('a')));
        QString error;
        // The second argument decides whether content is required: true makes a missing content an
        // error, and false accepts it (see noContent below).
        auto it = parseItem(o, true, &error);
        QVERIFY2(it.has_value(), qPrintable(error));
        // The timestamp 1700000000.75 is kept as 1700000000, with the fraction cut off.
        QCOMPARE(it->timestamp, 1700000000);
        // A negative favourite is kept as given and still sets hasFavourite.
        QCOMPARE(it->favourite, -1700000001);
        QVERIFY(it->hasFavourite);
        // Encrypted types need a key hash; a missing content is fine for PUT only.
        QJsonObject noKey = o;
        noKey.remove(QStringLiteral("key_hash"));
        QVERIFY(!parseItem(noKey, true, &error));
        QJsonObject noContent = o;
        noContent.remove(QStringLiteral("content"));
        QVERIFY(!parseItem(noContent, true, &error));
        QVERIFY(parseItem(noContent, false, &error));
        QJsonObject fraction = o;
        fraction.insert(QStringLiteral("file_size"), 1.5);
        QVERIFY(parseItem(fraction, true, &error)); // whole units kept
        QJsonObject negative = o;
        // A negative timestamp is refused, and error names the field that failed.
        negative.insert(QStringLiteral("timestamp"), -5);
        QVERIFY(!parseItem(negative, true, &error));
        QCOMPARE(error, QStringLiteral("bad field timestamp"));
    }

    void keyDictParser()
    {
        // d is a dictionary that isKeyDict accepts: numeric timestamps, 64-character hashes and a
        // cipher that is the Base64 of 48 bytes.
        QJsonObject d{{QStringLiteral("key_timestamp"), 1700000000},
            {QStringLiteral("key_hash"), QString(64, QLatin1Char('1'))},
            {QStringLiteral("cipher"), QString::fromLatin1(QByteArray(48, 'x').toBase64())},
            {QStringLiteral("cipher_timestamp"), 1700000001},
            {QStringLiteral("cipher_hash"), QString(64, QLatin1Char('2'))},
            {QStringLiteral("version"), QStringLiteral("1.0")},
            {QStringLiteral("platform"), QStringLiteral("windows_10")}};
        QString error;
        QVERIFY2(isKeyDict(d, &error), qPrintable(error));
        QJsonObject shortCipher = d;
        // A cipher built from 47 bytes is refused, while 48 bytes pass.
        shortCipher.insert(QStringLiteral("cipher"), QString::fromLatin1(QByteArray(47, 'x').toBase64()));
        QVERIFY(!isKeyDict(shortCipher, &error));
        QJsonObject textTime = d;
        // A timestamp given as a JSON string is refused even though its text is a valid number.
        textTime.insert(QStringLiteral("key_timestamp"), QStringLiteral("1700000000"));
        QVERIFY(!isKeyDict(textTime, &error));
    }
};

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(ServerValidateTest)
#include "tst_server_validate.moc"
