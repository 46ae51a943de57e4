/*
 * Answers each command of the local command socket inside the running client, with the JSON
 * answers that the protocol helpers build. `handle` reads the "command" string and sends it to one
 * handler. `status`, `list`, `read` and `copy` answer at once from the history store. `delete`,
 * `favourite`, `clear`, `add` and `sync` answer later, either by polling the store or by waiting
 * for the update hub or the service. Each delayed answer goes through a shared `OnceReply`, and a
 * helper `QObject` owns the timers that belong to that wait. Deleting that helper stops its
 * polling once the request has been answered.
 */
#include "cli/commandhandlers.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "capture/cliputils_capture.h"
#include "cli/protocol.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "store/history.h"
#include "store/historyqueries.h"

#include <algorithm>

#include <QBuffer>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <algorithm>

#include <QJsonArray>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <optional>

namespace cli {

namespace {

// Category names used both for store queries and for the `category` of a `History` row.
const QString kHistory = QStringLiteral("history");
const QString kFavourite = QStringLiteral("favourite");
// Times are in milliseconds: `add` waits up to 5 s for the capture, polls run every 250 ms, and a
// store change gets up to 10 s. A password or PIN may have at most 1024 characters.
constexpr int kCaptureWaitMs = 5000;
constexpr int kSettledPollMs = 250;
constexpr int kChangeWaitMs = 10000;
constexpr int kMaxSecretChars = 1024;

// A command the start-up code gave no hook or service for. The answer is a failure, not a usage
// error.
QJsonObject notAvailable(const QString& command)
{
    return errorAnswer(kExitFailed, QStringLiteral("%1: not available in this build").arg(command));
}

// A malformed request. It carries the usage exit code, the same code the command line gives for
// bad arguments.
QJsonObject badRequest(const QString& what) { return errorAnswer(kExitUsage, QStringLiteral("bad request: ") + what); }

// A string field of at most `maxChars` characters; empty when absent, of another type or too
// long (then `error` holds the answer).
std::optional<QString> stringField(
    const QJsonObject& request, const QString& key, int maxChars, QJsonObject* error, bool allowEmpty = false)
{
    // An absent key yields an undefined value, which fails `isString`, so a missing field is
    // refused in the same way as a wrong type.
    const QJsonValue value = request.value(key);
    if (!value.isString()) {
        *error = badRequest(QStringLiteral("\"%1\" must be a string").arg(key));
        return std::nullopt;
    }
    const QString text = value.toString();
    // The length is counted in UTF-16 code units. An empty string passes only when `allowEmpty` is
    // set, and no caller here sets it.
    if (text.size() > maxChars || (!allowEmpty && text.isEmpty())) {
        *error = badRequest(QStringLiteral("\"%1\" is empty or too long").arg(key));
        return std::nullopt;
    }
    return text;
}

// An integer field in [min, max], `fallback` when absent.
std::optional<int> intField(
    const QJsonObject& request, const QString& key, int min, int max, int fallback, QJsonObject* error)
{
    // Only an absent key takes the fallback. A present null or a string such as "30" fails the
    // type check below.
    if (!request.contains(key))
        return fallback;
    const QJsonValue value = request.value(key);
    // The test for a whole number casts to `qint64` and back. For example, 2.5 becomes 2 and then
    // 2.0, which differs from 2.5, so it is refused. The cast happens before the range check,
    // which then rejects large magnitudes.
    const double number = value.toDouble(-1e300);
    if (!value.isDouble() || number != double(qint64(number)) || number < min || number > max) {
        *error = badRequest(QStringLiteral("\"%1\" must be a whole number from %2 to %3").arg(key).arg(min).arg(max));
        return std::nullopt;
    }
    return int(number);
}

// Only a JSON boolean is accepted. The string "true" or the number 1 is a bad request.
std::optional<bool> boolField(const QJsonObject& request, const QString& key, bool fallback, QJsonObject* error)
{
    if (!request.contains(key))
        return fallback;
    if (!request.value(key).isBool()) {
        *error = badRequest(QStringLiteral("\"%1\" must be true or false").arg(key));
        return std::nullopt;
    }
    return request.value(key).toBool();
}

// Matches the stored type by prefix, in the order text, image, file. A type beginning with "image"
// is reported as image, and anything else is "other".
QString kindOf(const History& item)
{
    for (const QString& kind : {QStringLiteral("text"), QStringLiteral("image"), QStringLiteral("file")})
        if (item.type.startsWith(kind))
            return kind;
    return QStringLiteral("other");
}

QString contentPath(const History& item) { return CFileManager::filesDir() + item.file_hash; }

// A locked secret shows a fixed marker instead of its content. An image shows its pixel size, such
// as "640x480", or just "image" when the header cannot be read. A file item shows its name, and
// everything else shows the stored content.
QString previewOf(const History& item)
{
    if (item.secert)
        return QStringLiteral("[*机密*]");
    const QString kind = kindOf(item);
    if (kind == QLatin1String("image")) {
        const QSize size = QImageReader(contentPath(item)).size(); // reads the header only
        return size.isValid() ? QStringLiteral("%1x%2").arg(size.width()).arg(size.height()) : QStringLiteral("image");
    }
    if (kind == QLatin1String("file"))
        return item.file_name;
    return item.content;
}

bool isFavourite(const QString& hash) { return History::exist(hash, kFavourite); }

// An item counts as a favourite when the row itself is in the favourite category or a favourite
// row exists for the same hash. It counts as synced when it has a server history id and no local
// change is waiting.
QJsonObject itemJson(const History& item)
{
    // `timeStamp` is read as seconds since the epoch and printed in UTC.
    const QDateTime time = QDateTime::fromSecsSinceEpoch(qint64(item.timeStamp), Qt::UTC);
    return {{QStringLiteral("id"), item.file_hash}, {QStringLiteral("type"), kindOf(item)},
        {QStringLiteral("time"), time.toString(Qt::ISODate)}, {QStringLiteral("preview"), previewOf(item)},
        {QStringLiteral("favourite"), item.category == kFavourite || isFavourite(item.file_hash)},
        {QStringLiteral("secret"), item.secert},
        {QStringLiteral("synced"), item.history_id > 0 && item.change_timestamp == 0}};
}

// The item named by the request's "id" (a file_hash or a unique prefix of one): its "history"
// row, else its "favourite" row.
std::optional<History> findItem(const QJsonObject& request, QJsonObject* error)
{
    // At most 32 characters, the length of a full hash. `isIdPrefix` then requires 4 to 32
    // lower-case hex digits.
    const std::optional<QString> id = stringField(request, QStringLiteral("id"), 32, error);
    if (!id)
        return std::nullopt;
    if (!historyqueries::isIdPrefix(*id)) {
        *error = badRequest(QStringLiteral("\"id\" must be 4 to 32 lower-case hexadecimal digits"));
        return std::nullopt;
    }
    // The result is only tested for none, one or more than one. A short prefix shared by two
    // hashes gets the "give more of it" answer.
    const QStringList hashes = historyqueries::hashesWithPrefix(*id, 2);
    if (hashes.isEmpty()) {
        *error = errorAnswer(kExitFailed, QStringLiteral("no item with id %1").arg(*id));
        return std::nullopt;
    }
    if (hashes.size() > 1) {
        *error = errorAnswer(kExitFailed, QStringLiteral("id %1 names more than one item; give more of it").arg(*id));
        return std::nullopt;
    }
    // Only the hash and category are set first. `exist` then chooses between the history row and
    // the favourite row, and `fetch` fills in the rest from the store.
    History item;
    item.file_hash = hashes.first();
    item.category = kHistory;
    if (!item.exist())
        item.category = kFavourite;
    item.fetch();
    return item;
}

QJsonObject lockedSecret(const History& item)
{
    return errorAnswer(kExitFailed,
        QStringLiteral("item %1 is secret: unlock it in the tray menu (\"解除机密并同步\") first").arg(item.file_hash));
}

QJsonObject contentMissing(const History& item)
{
    return errorAnswer(
        kExitFailed, QStringLiteral("the content of item %1 is not on this machine").arg(item.file_hash));
}

// Answers once: the first call wins, later ones are dropped.
class OnceReply {
public:
    // Shared through a `shared_ptr` by the poll, the time-out and service callbacks. Whichever
    // fires first answers, and later firings become no-ops.
    explicit OnceReply(CommandHandlers::Reply reply) : m_reply(std::move(reply)) { }
    void operator()(const QJsonObject& answer)
    {
        if (m_done)
            return;
        m_done = true;
        m_reply(answer);
    }
    bool done() const { return m_done; }

private:
    CommandHandlers::Reply m_reply;
    bool m_done = false;
};

// Turns a service's completion into one answer. A failure with an empty message still reports
// "failed", so the command line always has a reason to print.
ServiceCommands::Done doneReply(const std::shared_ptr<OnceReply>& reply)
{
    return [reply](bool ok, const QString& error) {
        (*reply)(ok ? okAnswer() : errorAnswer(kExitFailed, error.isEmpty() ? QStringLiteral("failed") : error));
    };
}

} // namespace

CommandHandlers::CommandHandlers(ClientHooks hooks, QObject* parent) : QObject(parent), m_hooks(std::move(hooks)) { }

// Each branch answers exactly once, either through `now` or by handing `reply` to a handler that
// answers later. A command that matches no branch falls through to "unknown command".
void CommandHandlers::handle(const QJsonObject& request, const Reply& reply)
{
    const QString command = request.value(QStringLiteral("command")).toString();
    auto now = [&](const QJsonObject& answer) { reply(answer); };
    // Used for hooks that show something and return no result. A missing hook answers "not
    // available"; otherwise the hook runs and the answer is ok at once.
    auto hook = [&](const std::function<void()>& fn) {
        if (!fn)
            return now(notAvailable(command));
        fn();
        now(okAnswer());
    };

    if (command == QLatin1String("status"))
        return now(resultAnswer(status()));
    if (command == QLatin1String("list"))
        return now(list(request));
    if (command == QLatin1String("read"))
        return now(read(request));
    if (command == QLatin1String("copy"))
        return now(copy(request));
    if (command == QLatin1String("delete"))
        return remove(request, reply);
    if (command == QLatin1String("favourite"))
        return favourite(request, reply);
    if (command == QLatin1String("clear")) {
        // The hook clears through the menu's own path. The predicate below inspects only the 1000
        // newest history rows and is satisfied when each of them is a favourite's row.
        if (!m_hooks.clearHistory)
            return now(notAvailable(command));
        m_hooks.clearHistory();
        // Done once no history item is left but the favourites' own rows.
        return awaitChange(
            [] {
                const QList<History> left = historyqueries::newestInCategory(kHistory, 1000);
                return std::all_of(left.begin(), left.end(), [](const History& h) { return h.favourite > 0; });
            },
            QStringLiteral("the history was not cleared (the sync service did not confirm it)"), reply);
    }
    if (command == QLatin1String("add"))
        return add(request, reply);
    if (command == QLatin1String("menu"))
        return hook(m_hooks.popUpMenu);
    if (command == QLatin1String("settings"))
        return hook(m_hooks.showSettings);
    if (command == QLatin1String("sync"))
        return sync(request, reply);
    if (command == QLatin1String("login") || command == QLatin1String("register") || command == QLatin1String("logout"))
        return account(command, request, reply);
    if (command == QLatin1String("encryption"))
        return encryption(request, reply);
    // The answer is sent before quitting. The quit is queued for the next event-loop turn so that
    // the reply can still be written. The lambda keeps its own copy of the hook.
    if (command == QLatin1String("quit")) {
        if (!m_hooks.quit)
            return now(notAvailable(command));
        now(okAnswer());
        // After the answer has gone out: the quit ends the process.
        QTimer::singleShot(0, this, [quit = m_hooks.quit] { quit(); });
        return;
    }
    now(badRequest(QStringLiteral("unknown command")));
}

QJsonObject CommandHandlers::status() const
{
    ServiceCommands* service = m_hooks.service;
    // With no service, every service field is false, `user` is empty, and both pending counts are
    // 0.
    const bool signedIn = service && service->signedIn();
    const bool syncBuilt = service && service->canPull();
    return {{QStringLiteral("version"), clipUtils::appVersion()}, {QStringLiteral("signed_in"), signedIn},
        {QStringLiteral("user"), signedIn ? service->user() : QString()},
        {QStringLiteral("key_active"), service && service->keyActive()},
        {QStringLiteral("channel_connected"), service && service->channelConnected()},
        // Without history sync nothing is ever sent, so nothing counts as waiting.
        {QStringLiteral("pending_push"), syncBuilt ? historyqueries::countPendingPush() : 0},
        {QStringLiteral("pending_files"), syncBuilt ? historyqueries::countPendingFiles() : 0},
        {QStringLiteral("history_count"), historyqueries::countInCategory(kHistory)},
        {QStringLiteral("favourite_count"), historyqueries::countInCategory(kFavourite)},
        {QStringLiteral("sync_available"), syncBuilt}, {QStringLiteral("account_available"), service != nullptr},
        {QStringLiteral("tray_available"), m_hooks.trayAvailable && m_hooks.trayAvailable()}};
}

QJsonObject CommandHandlers::list(const QJsonObject& request) const
{
    QJsonObject error;
    // The limit is 1 to 1000 with a default of 30, the same range the command line enforces. The
    // store query returns the newest rows first.
    const std::optional<int> limit = intField(request, QStringLiteral("limit"), 1, 1000, 30, &error);
    if (!limit)
        return error;
    const std::optional<bool> favourites = boolField(request, QStringLiteral("favourites"), false, &error);
    if (!favourites)
        return error;
    QJsonArray items;
    for (const History& item : historyqueries::newestInCategory(*favourites ? kFavourite : kHistory, *limit))
        items.append(itemJson(item));
    return resultAnswer(items);
}

QJsonObject CommandHandlers::read(const QJsonObject& request) const
{
    QJsonObject error;
    const std::optional<History> item = findItem(request, &error);
    if (!item)
        return error;
    // The secret check comes before any file access, so a locked item is refused even when its
    // content is missing.
    if (item->secert)
        return lockedSecret(*item);
    const QString kind = kindOf(*item);
    // The existence check comes before the kind test, so an item of kind "other" without content
    // gets the "not on this machine" answer.
    if (!QFile::exists(contentPath(*item)))
        return contentMissing(*item);
    if (kind == QLatin1String("text"))
        return textAnswer(QString::fromUtf8(CFileManager::loadContent(item->file_hash)));
    if (kind == QLatin1String("file"))
        return textAnswer(contentPath(*item) + QLatin1Char('\n'));
    // The image is decoded and encoded again as PNG in memory, so the answer is PNG whatever
    // format was stored. A decode or encode failure gives a failure answer.
    if (kind == QLatin1String("image")) {
        QImageReader reader(contentPath(*item));
        const QImage image = reader.read();
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (image.isNull() || !image.save(&buffer, "PNG"))
            return errorAnswer(kExitFailed, QStringLiteral("the image of item %1 cannot be read").arg(item->file_hash));
        return dataAnswer(png);
    }
    return errorAnswer(kExitFailed, QStringLiteral("item %1 has a type this client cannot show").arg(item->file_hash));
}

// Only text and image items are accepted. The item is placed on the clipboard, and the answer is
// ok as soon as `setClipboardItem` returns.
QJsonObject CommandHandlers::copy(const QJsonObject& request) const
{
    QJsonObject error;
    const std::optional<History> item = findItem(request, &error);
    if (!item)
        return error;
    const QString kind = kindOf(*item);
    if (kind != QLatin1String("text") && kind != QLatin1String("image"))
        return errorAnswer(kExitFailed, QStringLiteral("only text and image items can be put back on the clipboard"));
    if (!QFile::exists(contentPath(*item)))
        return contentMissing(*item);
    clipUtils::setClipboardItem(*item);
    return okAnswer();
}

void CommandHandlers::awaitChange(std::function<bool()> done, const QString& failure, const Reply& reply)
{
    // The menu's handlers may finish later (a service reply first): the answer waits until the
    // store shows the change, or says that it did not happen.
    if (done())
        return reply(okAnswer());
    // The waiter is a child of this object and is the context of both timers. Deleting it ends the
    // poll and the time-out. For example, a change that shows after 600 ms is answered by the
    // third poll at 750 ms.
    auto once = std::make_shared<OnceReply>(reply);
    auto* waiter = new QObject(this);
    auto* poll = new QTimer(waiter);
    // A poll that finds the predicate false does nothing. Only the 10-second time-out reports the
    // failure.
    connect(poll, &QTimer::timeout, waiter, [once, waiter, done] {
        if (done()) {
            (*once)(okAnswer());
            waiter->deleteLater();
        }
    });
    poll->start(kSettledPollMs);
    // After the final check, the answer is ok or `failure`, depending on what the store shows at
    // that moment.
    QTimer::singleShot(kChangeWaitMs, waiter, [once, waiter, done, failure] {
        (*once)(done() ? okAnswer() : errorAnswer(kExitFailed, failure));
        waiter->deleteLater();
    });
}

// The hook takes the found row, and the answer waits until `History::exist` no longer reports the
// hash.
void CommandHandlers::remove(const QJsonObject& request, const Reply& reply)
{
    if (!m_hooks.deleteItem)
        return reply(notAvailable(QStringLiteral("delete")));
    QJsonObject error;
    const std::optional<History> item = findItem(request, &error);
    if (!item)
        return reply(error);
    m_hooks.deleteItem(*item);
    const QString hash = item->file_hash;
    awaitChange([hash] { return !History::exist(hash); },
        QStringLiteral("item %1 was not deleted (the sync service did not confirm it)").arg(hash), reply);
}

void CommandHandlers::favourite(const QJsonObject& request, const Reply& reply)
{
    if (!m_hooks.setFavourite)
        return reply(notAvailable(QStringLiteral("favourite")));
    QJsonObject error;
    const std::optional<bool> on = boolField(request, QStringLiteral("on"), false, &error);
    // `boolField` defaults to false, so "on" must also be present. With `{}`, `on` holds false and
    // the answer is "missing". With `{"on": "yes"}`, `on` is empty and the type error is sent
    // instead.
    if (!on || !request.contains(QStringLiteral("on")))
        return reply(on ? badRequest(QStringLiteral("\"on\" is missing")) : error);
    const std::optional<History> item = findItem(request, &error);
    if (!item)
        return reply(error);
    // A favourite is an item with a row in the "favourite" category; the menu's toggle acts on
    // the row it is given: the history entry to add one, the favourite entry to remove it.
    const QString hash = item->file_hash;
    const bool wanted = *on;
    // An item already in the wanted state skips the toggle. `awaitChange` then sees the state at
    // once and answers ok.
    if (isFavourite(hash) != wanted) {
        History target = *item;
        target.category = wanted ? kHistory : kFavourite;
        // When the row the toggle needs is missing, the toggle gets the row that `findItem` found.
        if (!target.exist())
            target.category = item->category;
        target.fetch();
        m_hooks.setFavourite(target, wanted);
    }
    awaitChange([hash, wanted] { return isFavourite(hash) == wanted; },
        QStringLiteral("item %1 did not change (the sync service did not confirm it)").arg(hash), reply);
}

// The text goes onto the clipboard, and the normal capture records it. The answer comes once a
// history row with the text's hash exists, or fails after 5 s.
void CommandHandlers::add(const QJsonObject& request, const Reply& reply)
{
    QJsonObject error;
    // The character limit is checked first as a cheap bound. UTF-8 can be longer than the
    // character count, for example 3 bytes per CJK character, so the byte size is checked again
    // below.
    const std::optional<QString> text = stringField(request, QStringLiteral("text"), int(kMaxAddBytes), &error);
    if (!text)
        return reply(error);
    const QByteArray utf8 = text->toUtf8();
    if (utf8.size() > kMaxAddBytes)
        return reply(errorAnswer(kExitFailed, QStringLiteral("the text is larger than %1 bytes").arg(kMaxAddBytes)));

    // Answered once the capture has stored the text, so that a `list` right after shows it. The
    // capture drops a copy of the newest item, which is then already where it belongs.
    const QString hash = clipUtils::dataMd5(utf8);
    // Compared before the clipboard write. When the text is already the newest item, the capture
    // drops it, so no menu update may come and the check is made directly below.
    const std::shared_ptr<std::string> newest = History::lastHash();
    const bool alreadyNewest = newest && *newest == hash.toStdString();
    auto once = std::make_shared<OnceReply>(reply);
    auto* waiter = new QObject(this);
    // On each call, the row is checked. If it is missing and the wait has not timed out, nothing
    // is answered and the wait goes on. Once answered, the waiter is deleted, which also drops the
    // hub connection and the 5-second timer.
    auto finish = [once, waiter, hash](bool timedOut) {
        if (History::exist(hash, kHistory))
            (*once)(okAnswer());
        else if (timedOut)
            (*once)(errorAnswer(kExitFailed, QStringLiteral("the clipboard did not record the text")));
        if (once->done())
            waiter->deleteLater();
    };
    // Connected before the clipboard write, so a menu update raised during that write is not
    // missed.
    connect(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested, waiter, [finish] { finish(false); });
    QTimer::singleShot(kCaptureWaitMs, waiter, [finish] { finish(true); });
    clipUtils::setClipboardPlainText(*text);
    if (alreadyNewest)
        finish(false);
}

// The timeout is 1 to 86400 seconds with a default of 60. Sync needs a service that can pull and a
// signed-in user. Success means the pull succeeded and then both pending counts reached zero
// within the timeout.
void CommandHandlers::sync(const QJsonObject& request, const Reply& reply)
{
    QJsonObject error;
    const std::optional<int> timeout = intField(request, QStringLiteral("timeout"), 1, 86400, 60, &error);
    if (!timeout)
        return reply(error);
    ServiceCommands* service = m_hooks.service;
    if (!service || !service->canPull())
        return reply(notAvailable(QStringLiteral("sync")));
    if (!service->signedIn())
        return reply(errorAnswer(kExitFailed, QStringLiteral("sync: not signed in")));

    auto once = std::make_shared<OnceReply>(reply);
    // The waiter owns the time-out and the poll; the pull may still report after it is gone.
    QPointer<QObject> waiter = new QObject(this);
    // The deadline starts before the pull, so the time the pull takes is counted within the
    // timeout.
    const QDeadlineTimer deadline(qint64(*timeout) * 1000);
    auto settled = [] { return historyqueries::countPendingPush() == 0 && historyqueries::countPendingFiles() == 0; };
    auto answer = [once, waiter](const QJsonObject& a) {
        (*once)(a);
        if (waiter)
            waiter->deleteLater();
    };
    // The time-out runs in the waiter's context. Once an answer deletes the waiter, this timer no
    // longer fires. Its message reports the counts at the moment it fires.
    QTimer::singleShot(qMax<qint64>(0, deadline.remainingTime()), waiter, [answer] {
        answer(errorAnswer(kExitFailed,
            QStringLiteral("sync: timed out with %1 items to send and %2 files waiting")
                .arg(historyqueries::countPendingPush())
                .arg(historyqueries::countPendingFiles())));
    });
    service->pull([waiter, answer, settled](bool ok, const QString& pullError) {
        // The `QPointer` becomes null when the waiter is deleted. A pull that reports after the
        // time-out then returns without touching anything.
        if (!waiter)
            return; // already answered (timed out)
        if (!ok)
            return answer(errorAnswer(kExitFailed, QStringLiteral("sync: the pull failed: ") + pullError));
        emit Singleton<UpdateHub>::shared()->historyPushRequested();
        // The push and the file transfers run on their own; done when nothing waits any more.
        auto* poll = new QTimer(waiter);
        QObject::connect(poll, &QTimer::timeout, waiter, [answer, settled] {
            if (settled())
                answer(okAnswer());
        });
        poll->start(kSettledPollMs);
        // Checked once right away, so a state that is already settled answers without waiting 250
        // ms. The poll timer is a child of the waiter and ends with it.
        if (settled())
            answer(okAnswer());
    });
}

// `logout` needs no fields. `login` and `register` need an e-mail address of at most 254
// characters and a password of at most 1024. The answer comes from the service's completion
// callback through `doneReply`.
void CommandHandlers::account(const QString& command, const QJsonObject& request, const Reply& reply)
{
    ServiceCommands* service = m_hooks.service;
    if (!service)
        return reply(notAvailable(command));
    auto once = std::make_shared<OnceReply>(reply);
    if (command == QLatin1String("logout"))
        return service->logout(doneReply(once));
    QJsonObject error;
    const std::optional<QString> email = stringField(request, QStringLiteral("email"), 254, &error);
    // The password is read only when the e-mail address passed, so `error` always describes the
    // first field that failed.
    const std::optional<QString> password
        = email ? stringField(request, QStringLiteral("password"), kMaxSecretChars, &error) : std::nullopt;
    if (!email || !password)
        return (*once)(error);
    if (command == QLatin1String("login"))
        service->login(*email, *password, doneReply(once));
    else
        service->registerAccount(*email, *password, doneReply(once));
}

void CommandHandlers::encryption(const QJsonObject& request, const Reply& reply)
{
    ServiceCommands* service = m_hooks.service;
    if (!service)
        return reply(notAvailable(QStringLiteral("encryption")));
    auto once = std::make_shared<OnceReply>(reply);
    QJsonObject error;
    // Returns nothing once `error` is set, so a second field cannot overwrite the first failure.
    // Both fields of a pair are still read in order.
    auto secret = [&](const char* key) {
        return error.isEmpty() ? stringField(request, QLatin1String(key), kMaxSecretChars, &error) : std::nullopt;
    };
    const QString action = request.value(QStringLiteral("action")).toString();
    if (action == QLatin1String("activate")) {
        if (const auto pin = secret("pin"))
            return service->activateEncryption(*pin, doneReply(once));
    } else if (action == QLatin1String("change-pin")) {
        const auto current = secret("current_pin");
        const auto next = secret("new_pin");
        if (current && next)
            return service->changePin(*current, *next, doneReply(once));
    } else if (action == QLatin1String("reset")) {
        const auto password = secret("password");
        const auto pin = secret("new_pin");
        if (password && pin)
            return service->resetEncryption(*password, *pin, doneReply(once));
    } else {
        // An unknown or missing action is a bad request. Any failed secret falls through to the
        // same final answer with its own error.
        error = badRequest(QStringLiteral("\"action\" must be activate, change-pin or reset"));
    }
    (*once)(error);
}

} // namespace cli
