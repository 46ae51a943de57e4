// sync_device: one installation of the client without windows, for the sync tests. It runs
// the real capture (on the in-process clipboard of the offscreen platform), the real history,
// file and favourite services and the real requests, in its own HOME, and obeys one JSON
// command per line on standard input, answering one JSON line on standard output.
// Two of them, started with different HOMEs, are two devices of one account.
#include "app/singleton.h"
#include "app/updatehub.h"
#include "capture/boardwatcher.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "config/filemanager.h"
#include "crypto/zeromanager.h"
#include "net/accountrequests.h"
#include "net/favouriterequests.h"
#include "net/favouriteservice.h"
#include "net/fileservice.h"
#include "net/historyservice.h"
#include "net/pullrequest.h"
#include "net/pushrequests.h"
#include "store/dbfetcher.h"
#include "store/history.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QSocketNotifier>
#include <QSqlQuery>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

// Checks `done` before the deadline, so a condition that is already true returns true even with a
// zero timeout.
bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    int turns = 0;
    while (!done()) {
        if (deadline.hasExpired()) {
            if (qEnvironmentVariableIsSet("NUBO_DEVICE_TRACE"))
                qDebug("wait expired after %d turns", turns);
            return false;
        }
        ++turns;
        // Runs the loop for a moment: replies, timers and queued calls all get their turn.
        QEventLoop loop;
        // The single-shot quit makes each turn end after about 5 ms even when no event arrives, so
        // the deadline is checked again.
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Sends `request` and waits for its one outcome.
QVariant run(CBaseRequest* request, int* status = nullptr, bool* networkError = nullptr)
{
    bool done = false;
    QVariant result;
    // The request is the connection's context, so the connection ends when deleteLater destroys
    // it.
    QObject::connect(request, &CBaseRequest::responseData, request, [&](CBaseRequest* r, QVariant data) {
        result = data;
        if (status)
            *status = r->httpStatus();
        if (networkError)
            *networkError = r->hasNetworkError();
        done = true;
        r->deleteLater();
    });
    request->start();
    // The wait's result is not checked: on a timeout `result` stays a null QVariant and
    // `status`/`networkError` keep the caller's values.
    waitFor([&] { return done; }, 60000);
    return result;
}

QJsonArray allRows()
{
    QJsonArray rows;
    DBFetcher* db = Singleton<DBFetcher>::shared();
    // The lambda fills `rows` by reference with each History row, newest timeStamp first, with
    // change_timestamp added next to the fields of toMap().
    db->sync([&] {
        QSqlQuery q(db->database());
        q.exec(QStringLiteral("select * from History order by timeStamp desc"));
        while (q.next()) {
            const History h(q);
            QJsonObject o = QJsonObject::fromVariantMap(h.toMap());
            o.insert(QStringLiteral("change_timestamp"), h.change_timestamp);
            rows.append(o);
        }
    });
    return rows;
}

bool settled()
{
    HistoryService* push = Singleton<HistoryService>::shared();
    FileService* files = Singleton<FileService>::shared();
    // The device counts as settled only when both the history push and the file service are idle.
    return push->isIdle() && files->isIdle();
}

QJsonObject handle(const QJsonObject& cmd)
{
    const QString name = cmd.value(QStringLiteral("cmd")).toString();
    // Every answer starts as ok; branches that can fail overwrite the field.
    QJsonObject out{{QStringLiteral("ok"), true}};
    if (name == QLatin1String("setup")) {
        clipUtils::setValue(QStringLiteral("service_url"), cmd.value(QStringLiteral("service_url")).toString());
        clipUtils::setValue(QStringLiteral("extra_ca_file"), cmd.value(QStringLiteral("ca")).toString());
        clipUtils::setValue(QStringLiteral("deviceToken"), cmd.value(QStringLiteral("device_token")).toString());
        clipUtils::setValue(QStringLiteral("user_id"), cmd.value(QStringLiteral("user_id")).toString());
        clipUtils::setValue(QStringLiteral("user_token"), cmd.value(QStringLiteral("user_token")).toString());
        ZeroManager* keys = Singleton<ZeroManager>::shared();
        // A device that already has an active key keeps it, so a repeated setup only rewrites the
        // settings. "ok" then reports the activation's result.
        if (!keys->isActive()) {
            const QVariantMap dict = cmd.value(QStringLiteral("cipher")).toObject().toVariantMap();
            out.insert(QStringLiteral("ok"), keys->activate(cmd.value(QStringLiteral("pin")).toString(), dict));
        }
        out.insert(QStringLiteral("key_hash"), keys->keyHash());
    } else if (name == QLatin1String("copy_text")) {
        // Only the clipboard is set; capture happens later through boardWatcher, so the answer may
        // come before the row exists.
        QGuiApplication::clipboard()->setText(cmd.value(QStringLiteral("text")).toString());
    } else if (name == QLatin1String("copy_image")) {
        QGuiApplication::clipboard()->setImage(QImage(cmd.value(QStringLiteral("path")).toString()));
    } else if (name == QLatin1String("copy_file")) {
        auto* mime = new QMimeData;
        mime->setUrls({QUrl::fromLocalFile(cmd.value(QStringLiteral("path")).toString())});
        // QClipboard::setMimeData takes ownership of the QMimeData.
        QGuiApplication::clipboard()->setMimeData(mime);
    } else if (name == QLatin1String("copy_hinted")) {
        // A password manager's copy: text plus the hint that it is a secret.
        auto* mime = new QMimeData;
        mime->setText(cmd.value(QStringLiteral("text")).toString());
        mime->setData(boardWatcher::kPasswordHintFormat, QByteArrayLiteral("secret"));
        QGuiApplication::clipboard()->setMimeData(mime);
    } else if (name == QLatin1String("status")) {
        out.insert(QStringLiteral("pending_push"), HistoryService::pendingPush());
        out.insert(QStringLiteral("pending_files"), FileService::pendingFiles());
        out.insert(QStringLiteral("signed_in"), clipUtils::isLogin());
    } else if (name == QLatin1String("push")) {
        // In main this signal is connected to HistoryService::pushNext.
        emit Singleton<UpdateHub>::shared()->historyPushRequested();
    } else if (name == QLatin1String("settle")) {
        // Waits up to the given timeout (30000 ms by default) for both services to be idle; "ok"
        // is false if they were not.
        out.insert(QStringLiteral("ok"), waitFor(settled, cmd.value(QStringLiteral("timeout")).toInt(30000)));
        out.insert(QStringLiteral("pending_push"), HistoryService::pendingPush());
        out.insert(QStringLiteral("pending_files"), FileService::pendingFiles());
    } else if (name == QLatin1String("pull")) {
        int status = 0;
        QElapsedTimer clock;
        clock.start();
        const QVariant r = run(new CPullRequest, &status);
        out.insert(QStringLiteral("reply_ms"), clock.elapsed());
        // Success means a non-null reply whose integer value is 0; status is the HTTP status, 0 if
        // no reply came.
        out.insert(QStringLiteral("ok"), !r.isNull() && r.toInt() == 0);
        out.insert(QStringLiteral("status"), status);
        out.insert(QStringLiteral("settled"), waitFor(settled, cmd.value(QStringLiteral("timeout")).toInt(30000)));
        out.insert(QStringLiteral("push_idle"), Singleton<HistoryService>::shared()->isIdle());
        out.insert(QStringLiteral("files_idle"), Singleton<FileService>::shared()->isIdle());
        out.insert(QStringLiteral("files_busy"), Singleton<FileService>::shared()->isBusy());
    } else if (name == QLatin1String("syncfav")) {
        const QVariant r = run(new CRequestGetFavourite);
        out.insert(QStringLiteral("ok"), r.typeId() == QMetaType::QVariantMap);
        // Whether the favourite service became idle in time is not reported.
        waitFor([] { return !Singleton<FavouriteService>::shared()->isBusy(); }, 30000);
    } else if (name == QLatin1String("favourite")) {
        // What the tray's favourite toggle does while signed in, with the time given.
        History item;
        item.file_hash = cmd.value(QStringLiteral("hash")).toString();
        item.fetch();
        const qint64 now = cmd.value(QStringLiteral("time")).toInteger();
        if (cmd.value(QStringLiteral("on")).toBool()) {
            // A positive time marks the favourite and a negative one clears it: time 42 gives 42
            // when on and -42 when off. Only "on" also saves a copy in category "favourite" and
            // raises its change count.
            item.favourite = now;
            History copy = item;
            copy.category = QStringLiteral("favourite");
            copy.save();
            copy.increase_change_count();
        } else {
            item.favourite = -now;
        }
        auto* request = new CRequestSetFavourite;
        request->setHistory(item);
        out.insert(QStringLiteral("ok"), run(request).typeId() == QMetaType::QVariantMap);
    } else if (name == QLatin1String("delete")) {
        History item;
        item.file_hash = cmd.value(QStringLiteral("hash")).toString();
        item.fetch();
        auto* request = new CRequestPushDel;
        request->setHistory(item);
        const QVariant r = run(request);
        // Local rows and files are removed only after the server answers code 0; a reply without
        // "code" reads as -1 and keeps them.
        const bool deleted = r.toMap().value(QStringLiteral("code"), -1).toInt() == 0;
        if (deleted) {
            History::deleteHistoryWithFileHash(item.file_hash);
            History::removeFiles(item.file_hash, item.key_hash);
        }
        out.insert(QStringLiteral("ok"), deleted);
    } else if (name == QLatin1String("clear")) {
        const QVariant r = run(new CClearHistoryRequest);
        // The local history is cleared only when some reply came back.
        if (!r.isNull())
            History::removeUnusedFiles(History::cleanAllHistory());
        out.insert(QStringLiteral("ok"), !r.isNull());
    } else if (name == QLatin1String("rows")) {
        out.insert(QStringLiteral("rows"), allRows());
    } else if (name == QLatin1String("file")) {
        QFile f(CFileManager::filesDir() + cmd.value(QStringLiteral("hash")).toString());
        // "exists" is whether the file could be opened; "md5" is present only then.
        out.insert(QStringLiteral("exists"), f.open(QIODevice::ReadOnly));
        if (f.isOpen())
            out.insert(QStringLiteral("md5"),
                QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5).toHex()));
        out.insert(QStringLiteral("dir"), CFileManager::filesDir());
    } else if (name == QLatin1String("set")) {
        const QString key = cmd.value(QStringLiteral("key")).toString();
        // A JSON null value removes the key instead of storing it.
        if (cmd.value(QStringLiteral("value")).isNull())
            clipUtils::remove(key);
        else
            clipUtils::setValue(key, cmd.value(QStringLiteral("value")).toString());
    } else if (name == QLatin1String("get")) {
        out.insert(QStringLiteral("value"), clipUtils::text(cmd.value(QStringLiteral("key")).toString()));
    } else if (name == QLatin1String("quit")) {
        // exit() only ends app.exec() later, so this answer is still written by the stdin handler.
        QCoreApplication::exit(0);
    } else {
        // Also reached for lines that were not a JSON object, since they parse to an empty command
        // name.
        out.insert(QStringLiteral("ok"), false);
        out.insert(QStringLiteral("error"), QStringLiteral("unknown command"));
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const QByteArray home = qgetenv("HOME");
    // Refuses to run when HOME does not contain "testhome", with exit code 2.
    if (!home.contains("testhome")) {
        std::fprintf(stderr, "sync_device runs only in a test home, not in %s\n", home.constData());
        return 2;
    }
    // A QGuiApplication is needed for the clipboard used by the copy commands and by capture.
    QGuiApplication app(argc, argv);
    Singleton<DBFetcher>::shared();
    Singleton<ConfigureManager>::shared();
    Singleton<boardWatcher>::shared(); // captures clipboard changes on this thread
    HistoryService* push = Singleton<HistoryService>::shared();
    // This connection makes the "push" command reach the history service.
    QObject::connect(Singleton<UpdateHub>::shared(), &UpdateHub::historyPushRequested, push, &HistoryService::pushNext);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    // handle() runs nested event loops in waitFor, during which this handler can fire again. The
    // flag makes such a nested call only append bytes, so commands are answered one at a time and
    // in order.
    bool inCommand = false;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        // A command longer than the buffer arrives over several reads and waits in `pending` until
        // its newline.
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // End of input or a read error ends the device with exit code 0, so closing its stdin
        // stops it.
        if (n <= 0) {
            QCoreApplication::exit(0);
            return;
        }
        pending.append(buffer, int(n));
        if (inCommand)
            return; // the running command's loop picks the rest up afterwards
        inCommand = true;
        int eol;
        while ((eol = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(eol);
            pending.remove(0, eol + 1);
            const QJsonObject answer = handle(QJsonDocument::fromJson(line).object());
            const QByteArray text = QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n';
            // Flushing at once lets DeviceDriver::call see the answer line without waiting for the
            // buffer to fill.
            std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
            std::fflush(stdout);
        }
        inCommand = false;
    });
    return app.exec();
}
