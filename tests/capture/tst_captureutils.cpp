// The pure pieces of a capture: text preview, content hashes, image forms, image-format sniffing,
// secret-text detection and the rule that tells copied files from text.
#include "app/singleton.h"
#include "capture/cliputils_capture.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "platform/copiedfiles.h"
#include "tests/support/testhome.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

// Qt Test fixture: each private slot is a test, and each slot with a _data twin runs once per row
// the twin adds, fetching that row's columns by name.
class TestCaptureUtils : public QObject {
    Q_OBJECT
private slots:
    void init();
    void textPreview_data();
    void textPreview();
    void fileMd5();
    void imageFormatOf_data();
    void imageFormatOf();
    void imageToTiffIsLosslessTiff();
    void thumbnailRoundTrip();
    void secretText_data();
    void secretText();
    void copiedFiles_data();
    void copiedFiles();

private:
    // Scratch directory shared by every test of the run; it is removed when the fixture is
    // destroyed, so each test writes under its own file names.
    QTemporaryDir m_dir;
};

// Runs before every test and every data row: it clears stored settings and saves an empty keyword
// list, so a check_secert value or keywords set by one secretText row cannot leak into the next.
void TestCaptureUtils::init()
{
    clipUtils::settings()->clear();
    Singleton<ConfigureManager>::shared()->setUserKeywords({});
    Singleton<ConfigureManager>::shared()->saveUserKeywords();
}

// The rows pin the preview rule: each run of spaces, tabs, CR and LF becomes one space, other
// control characters pass through, and the result is cut to 51 characters counted after
// collapsing.
void TestCaptureUtils::textPreview_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("preview");
    QTest::newRow("plain") << "hello"
                           << "hello";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blank runs collapse") << "a  b\t\tc\r\n\r\nd"
                                         << "a b c d";
    QTest::newRow("leading run keeps one space") << "  \n\t x"
                                                 << " x";
    QTest::newRow("trailing run keeps one space") << "x \n"
                                                  << "x ";
    QTest::newRow("other control characters are kept") << QString("a\x01"
                                                                  "b\x0b"
                                                                  "c")
                                                       << QString("a\x01"
                                                                  "b\x0b"
                                                                  "c");
    QTest::newRow("cut after 51") << QString(80, QLatin1Char('x')) << QString(51, QLatin1Char('x'));
    QTest::newRow("exactly 51 kept") << QString(51, QLatin1Char('y')) << QString(51, QLatin1Char('y'));
    // Worked case: 50 z's plus "   \n\n  tail" collapses to 50 z's, one space and "tail" (55
    // characters); keeping the first 51 leaves the output ending in the space.
    QTest::newRow("cut counts collapsed output")
        << (QString(50, QLatin1Char('z')) + "   \n\n  tail") << (QString(50, QLatin1Char('z')) + " ");
    QTest::newRow("chinese") << "转账\n\n记录"
                             << "转账 记录";
}

void TestCaptureUtils::textPreview()
{
    QFETCH(QString, text);
    QFETCH(QString, preview);
    QCOMPARE(clipUtils::textPreview(text), preview);
    // Checks the 51-character cap on every row, not only the rows written for the cut.
    QVERIFY(clipUtils::textPreview(text).size() <= 51);
}

void TestCaptureUtils::fileMd5()
{
    const QString path = m_dir.filePath(QStringLiteral("data.bin"));
    // Bytes cycle through i*7 truncated to char, so the content varies across all 300 000 bytes
    // and a hash over part of the file would not match.
    QByteArray data(300000, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    QCOMPARE(
        clipUtils::fileMd5(path), QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()));
    // A file that cannot be opened yields an empty string.
    QCOMPARE(clipUtils::fileMd5(m_dir.filePath(QStringLiteral("missing"))), QString());
    // Expected as lowercase hex, the same form toHex gives above.
    QCOMPARE(clipUtils::dataMd5("abc"), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
}

// Only the leading magic bytes are written, so the format is decided from the first bytes alone;
// anything unrecognised, BMP or an empty file included, falls back to "png".
void TestCaptureUtils::imageFormatOf_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("format");
    QTest::newRow("png") << QByteArray("\x89PNG") << "png";
    QTest::newRow("jpg") << QByteArray("\xFF\xD8\xFF") << "jpg";
    // The explicit length 4 keeps the NUL byte at which a C string would otherwise end.
    QTest::newRow("tiff II") << QByteArray("II*\0", 4) << "tiff";
    QTest::newRow("tiff MM") << QByteArray("MM\0*", 4) << "tiff";
    QTest::newRow("gif") << QByteArray("GIF89a") << "gif";
    QTest::newRow("other") << QByteArray("BM") << "png";
    QTest::newRow("empty file") << QByteArray() << "png";
}

void TestCaptureUtils::imageFormatOf()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, format);
    // The data tag doubles as the file name, so each row gets its own file in the shared
    // directory.
    const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    QCOMPARE(clipUtils::imageFormatOf(path), format);
    // A path that does not exist gives an empty string, unlike an empty file, which gives "png".
    QCOMPARE(clipUtils::imageFormatOf(m_dir.filePath(QStringLiteral("no such file"))), QString());
}

// With odd sizes the quarters are uneven: for w = 321, w / 2 = 160, so the blue rectangle spans
// columns 160 to 319 and column 320 stays white.
static QImage sampleImage(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(image.rect(), Qt::white);
    p.fillRect(QRect(0, 0, w / 2, h / 2), QColor(200, 30, 40));
    p.fillRect(QRect(w / 2, h / 2, w / 2, h / 2), QColor(20, 90, 200));
    return image;
}

void TestCaptureUtils::imageToTiffIsLosslessTiff()
{
    const QImage image = sampleImage(321, 123);
    const QByteArray tiff = clipUtils::imageToTiff(image);
    // Either TIFF byte order is accepted; the length 4 keeps each header's NUL byte.
    QVERIFY(tiff.startsWith(QByteArray("II*\0", 4)) || tiff.startsWith(QByteArray("MM\0*", 4)));
    const QImage back = QImage::fromData(tiff);
    QCOMPARE(back.size(), image.size());
    // Converting to RGB32 before comparing tests pixel equality, whatever format the decoder
    // returns.
    QCOMPARE(back.convertToFormat(QImage::Format_RGB32), image);
    // The same image always gives the same bytes: the hash of an image must be stable.
    QCOMPARE(clipUtils::imageToTiff(image), tiff);
}

void TestCaptureUtils::thumbnailRoundTrip()
{
    // Scaling 1920 x 1080 down to width 40 gives 22.5 rows, which must come back as the 40 x 23
    // checked below.
    const QImage thumb = sampleImage(1920, 1080).scaledToWidth(40, Qt::FastTransformation);
    const QString text = clipUtils::imageThumbnail(thumb);
    QVERIFY(!text.isEmpty());
    // FF D8 is the JPEG start marker, so the thumbnail text is a base64-encoded JPEG.
    QVERIFY(QByteArray::fromBase64(text.toLatin1()).startsWith("\xFF\xD8"));
    // Decoding and re-encoding must give the same text, which rules out missing padding, other
    // alphabets and embedded line breaks.
    QCOMPARE(QString::fromLatin1(QByteArray::fromBase64(text.toLatin1()).toBase64()), text); // padded standard base64
    const QImage back = clipUtils::imageFromBase64(text);
    QCOMPARE(back.size(), QSize(40, 23));
    QVERIFY(clipUtils::imageFromBase64(QStringLiteral("not an image")).isNull());
}

void TestCaptureUtils::secretText_data()
{
    // An empty value leaves check_secert unset so the default applies; the rows show that the
    // default has the check on.
    QTest::addColumn<QString>("checkSecert"); // "" = default
    QTest::addColumn<QStringList>("keywords");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("secret");
    const QStringList none;
    QTest::newRow("password") << "" << none << "my password is hunter2" << true;
    // Matching is case-sensitive: lowercase "password" matches, "Password" does not.
    QTest::newRow("Password is case-sensitive") << "" << none << "Password: hunter2" << false;
    QTest::newRow("账 inside a word") << "" << none << "昨天的转账记录" << true;
    QTest::newRow("account") << "" << none << "the account" << true;
    QTest::newRow("harmless") << "" << none << "hello world" << false;
    QTest::newRow("check off") << "0" << none << "password" << false;
    QTest::newRow("check on explicitly") << "1" << none << "username" << true;
    QTest::newRow("keyword is a regex") << "" << QStringList{"a.c"} << "xxabcxx" << true;
    QTest::newRow("regex does not match") << "" << QStringList{"a.c"} << "xxacxx" << false;
    QTest::newRow("empty keyword matches all") << "" << QStringList{""} << "hello" << true;
    // "password" coming out false shows that a user keyword list replaces the built-in words
    // rather than adding to them.
    QTest::newRow("broken pattern matches nothing") << "" << QStringList{"(unbalanced"} << "password" << false;
}

void TestCaptureUtils::secretText()
{
    QFETCH(QString, checkSecert);
    QFETCH(QStringList, keywords);
    QFETCH(QString, text);
    QFETCH(bool, secret);
    // Only rows with a value write the setting; init has cleared settings, so the other rows see
    // the default.
    if (!checkSecert.isEmpty())
        clipUtils::setValue(QStringLiteral("check_secert"), checkSecert);
    Singleton<ConfigureManager>::shared()->setUserKeywords(keywords);
    Singleton<ConfigureManager>::shared()->saveUserKeywords();
    QCOMPARE(clipUtils::isSecretText(text), secret);
}

void TestCaptureUtils::copiedFiles_data()
{
    // Each entry is "mime=value", split at the first '=' so a value containing '=' stays whole.
    QTest::addColumn<QStringList>("formats"); // format=value pairs
    QTest::addColumn<bool>("files");
    QTest::addColumn<QString>("firstPath");
    // The expected first path shows that %20 is decoded and that the uri-list order is kept.
    QTest::newRow("file manager copy") << QStringList{"text/uri-list=file:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n",
        "x-special/gnome-copied-files=copy\nfile:///tmp/a%20b.txt\nfile:///tmp/c"}
                                       << true << "/tmp/a b.txt";
    QTest::newRow("gnome format alone") << QStringList{"x-special/gnome-copied-files=cut\nfile:///tmp/x.png\n"} << true
                                        << "/tmp/x.png";
    QTest::newRow("uri list alone, local")
        << QStringList{"text/uri-list=file:///home/u/r.pdf\r\n"} << true << "/home/u/r.pdf";
    // Only file: URLs count, so a uri-list of web links is not taken as copied files.
    QTest::newRow("uri list of a web link")
        << QStringList{"text/uri-list=https://example.org/a.txt\r\n"} << false << "";
    // Plain text is never taken for files, even when it looks like a path or a file URL.
    QTest::newRow("text that looks like a path") << QStringList{"text/plain=/etc/hostname"} << false << "";
    QTest::newRow("text that looks like a file URL") << QStringList{"text/plain=file:///etc/hostname"} << false << "";
    QTest::newRow("image") << QStringList{"image/png=x"} << false << "";
}

void TestCaptureUtils::copiedFiles()
{
    QFETCH(QStringList, formats);
    QFETCH(bool, files);
    QFETCH(QString, firstPath);
    QMimeData mime;
    for (const QString& f : formats) {
        const qsizetype eq = f.indexOf(QLatin1Char('='));
        mime.setData(f.left(eq), f.mid(eq + 1).toUtf8());
    }
    QCOMPARE(platform::holdsCopiedFiles(&mime), files);
    const QList<QUrl> urls = platform::copiedFileUrls(&mime);
    // The URL list is non-empty exactly when holdsCopiedFiles is true.
    QCOMPARE(urls.isEmpty(), !files);
    if (files)
        QCOMPARE(urls.first().toLocalFile(), firstPath);
    // A null mime pointer is accepted and reports no files.
    QVERIFY(!platform::holdsCopiedFiles(nullptr));
}

QTEST_MAIN(TestCaptureUtils)
#include "tst_captureutils.moc"
