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
#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSocketNotifier>
#include <QUrl>
#include <QWindow>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>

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

xcb_connection_t* xcbConnection()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Whether the X server names a window of this program as the clipboard's owner. Qt's own
// ownsClipboard() only says that Qt asked for it: the server ignores a claim whose time stamp is
// older than the current owner's, which happens when the command is read before the news of the
// last owner's claim.
bool holdsClipboard()
{
    xcb_connection_t* c = xcbConnection();
    if (!c)
        return QGuiApplication::clipboard()->ownsClipboard();
    static const xcb_atom_t clipboardAtom = [c] {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
        const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return atom;
    }();
    xcb_get_selection_owner_reply_t* r
        = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboardAtom), nullptr);
    const xcb_window_t owner = r ? r->owner : XCB_NONE;
    free(r);
    const xcb_setup_t* setup = xcb_get_setup(c);
    return owner != XCB_NONE && (owner & ~setup->resource_id_mask) == setup->resource_id_base;
}

// Moves Qt's idea of the X server's time past the claim of the program that owns the clipboard
// now. Qt claims with the time of the last event it heard of: the same time stamp the current
// owner claimed with when both last heard of the same event. The server takes such a claim,
// but the loser's Qt ignores a selection clear that is not later than its own claim, and never
// says that the clipboard changed. A property change on a window of ours comes back with the
// server's present time, which Qt takes as its own; two such stamps in a row that differ are
// later than anything the other program can have claimed with before this command was sent.
class ServerTime : public QAbstractNativeEventFilter {
public:
    ServerTime()
    {
        m_window.create();
        xcb_connection_t* c = xcbConnection();
        if (!c)
            return;
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NUBO_STAMP"), nullptr);
        m_atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        qGuiApp->installNativeEventFilter(this);
    }
    ~ServerTime() override { qGuiApp->removeNativeEventFilter(this); }

    void advance()
    {
        xcb_connection_t* c = xcbConnection();
        if (!c || m_atom == XCB_ATOM_NONE)
            return;
        const xcb_timestamp_t first = stamp(c);
        QElapsedTimer waited;
        waited.start();
        while (stamp(c) == first && waited.elapsed() < 1000) { }
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if (notify->window == xcb_window_t(m_window.winId()) && notify->atom == m_atom) {
                m_time = notify->time;
                m_seen = true;
            }
        }
        return false; // Qt takes the time from the event too
    }

private:
    xcb_timestamp_t stamp(xcb_connection_t* c)
    {
        m_seen = false;
        xcb_change_property(
            c, XCB_PROP_MODE_APPEND, xcb_window_t(m_window.winId()), m_atom, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(c);
        QElapsedTimer waited;
        waited.start();
        while (!m_seen && waited.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return m_time;
    }

    QWindow m_window;
    xcb_atom_t m_atom = XCB_ATOM_NONE;
    xcb_timestamp_t m_time = 0;
    bool m_seen = false;
};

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
    ServerTime serverTime;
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
            serverTime.advance();
            const qint64 t = monotonicNs();
            QClipboard* clipboard = QGuiApplication::clipboard();
            clipboard->setMimeData(mime, QClipboard::Clipboard);
            // Should the server still have ignored the claim, claim again until it says the
            // clipboard is ours.
            QElapsedTimer claiming;
            claiming.start();
            while (!holdsClipboard() && claiming.elapsed() < 10000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                clipboard->setMimeData(build(fields, &error), QClipboard::Clipboard);
            }
            if (!holdsClipboard()) {
                reply("error the clipboard could not be taken");
                continue;
            }
            reply("ok " + QByteArray::number(t));
        }
    });
    reply("ready");
    return app.exec();
}
