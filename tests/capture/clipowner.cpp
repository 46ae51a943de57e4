// capture_clipowner: the "other application" of the clipboard tests and benchmarks for copies
// that xclip cannot make (several formats at once: a file manager's file copy, a password
// manager's hinted text, an image with a text beside it).
//
// Reads one command a line on standard input, takes the clipboard with it and answers
// "ok <CLOCK_MONOTONIC nanoseconds taken just before the clipboard was set>". Texts travel as
// base64 so that they may hold any character; paths and file lists are tab-separated.
//   text <b64>                   plain text
//   secret <b64>                 text marked x-kde-passwordManagerHint = "secret"
//   image <path>                 an image (offered in every image format Qt knows)
//   imagefile <mime> <path>      the file's bytes as they are, under one image MIME type (what a
//                                real application does: no encoding per request)
//   textimage <b64> <path>       a text and an image together
//   files <both|uri|gnome> <path>...   copied files as a file manager offers them
//   nubo <hash> <path>           an image with the "nubo-desk" formats: data = the file's bytes
//   quit
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSocketNotifier>
#include <QUrl>

#include <cstdio>
#include <ctime>
#include <memory>
#include <unistd.h>

namespace {

qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void reply(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QMimeData* build(const QList<QByteArray>& f, QString* error)
{
    const QByteArray cmd = f.value(0);
    auto mime = std::make_unique<QMimeData>();
    if (cmd == "text" || cmd == "secret") {
        mime->setText(QString::fromUtf8(QByteArray::fromBase64(f.value(1))));
        if (cmd == "secret")
            mime->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    } else if (cmd == "image" || cmd == "textimage") {
        const QString path = QString::fromUtf8(f.value(cmd == "image" ? 1 : 2));
        const QImage image(path);
        if (image.isNull()) {
            *error = QStringLiteral("cannot load ") + path;
            return nullptr;
        }
        mime->setImageData(image);
        if (cmd == "textimage")
            mime->setText(QString::fromUtf8(QByteArray::fromBase64(f.value(1))));
    } else if (cmd == "imagefile") {
        QFile file(QString::fromUtf8(f.value(2)));
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read ") + file.fileName();
            return nullptr;
        }
        mime->setData(QString::fromUtf8(f.value(1)), file.readAll());
    } else if (cmd == "nubo") {
        const QString path = QString::fromUtf8(f.value(2));
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read ") + path;
            return nullptr;
        }
        const QByteArray data = file.readAll();
        mime->setData(QStringLiteral("nubo-desk"), QByteArrayLiteral("image_tiff+zip+enc"));
        mime->setData(QStringLiteral("nubo-desk/data-hash"), f.value(1));
        mime->setData(QStringLiteral("nubo-desk/data"), data);
        mime->setImageData(QImage::fromData(data));
    } else if (cmd == "files") {
        const QByteArray mode = f.value(1);
        QList<QUrl> urls;
        QByteArray gnome = "copy";
        for (qsizetype i = 2; i < f.size(); ++i) {
            const QUrl url = QUrl::fromLocalFile(QString::fromUtf8(f.at(i)));
            urls.append(url);
            gnome += '\n' + url.toEncoded();
        }
        if (mode == "both" || mode == "uri")
            mime->setUrls(urls);
        if (mode == "both" || mode == "gnome")
            mime->setData(QStringLiteral("x-special/gnome-copied-files"), gnome);
    } else {
        *error = QStringLiteral("unknown command");
        return nullptr;
    }
    return mime.release();
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QByteArray pending;
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char buf[65536];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            notifier.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buf, n);
        qsizetype eol;
        while ((eol = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(eol);
            pending.remove(0, eol + 1);
            const QList<QByteArray> fields = line.split(line.contains('\t') ? '\t' : ' ');
            if (fields.value(0) == "quit") {
                app.quit();
                return;
            }
            QString error;
            QMimeData* mime = build(fields, &error);
            if (!mime) {
                reply("error " + error.toUtf8());
                continue;
            }
            const qint64 t = monotonicNs();
            QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
            reply("ok " + QByteArray::number(t));
        }
    });
    reply("ready");
    return app.exec();
}
