// History endpoints: push (POST, PUT, DELETE, GET), pull and clear.
#include "server/apicontext.h"
#include "server/blobstore.h"
#include "server/validate.h"

#include <QJsonArray>
#include <QJsonObject>

namespace server {

namespace {

// Creates a new item (pushedItem is called with true). A failed postItem gives 500; otherwise the
// stored item is returned under "history", passed through withCipher.
void pushPost(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    Call c = ctx.parse(req);
    if (!ctx.signedIn(req, res, c) || !ctx.keyCurrent(req, res, c))
        return;
    validate::ItemIn in;
    if (!pushedItem(ctx, req, res, c, true, &in))
        return;
    const auto item = ctx.store.postItem(c.account.id, in);
    if (!item)
        return replyCode(res, 500, kServerError);
    reply(res, 200,
        ApiContext::withCipher(
            c.account, QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("history"), itemJson(*item)}}));
}

void pushPut(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    Call c = ctx.parse(req);
    if (!ctx.signedIn(req, res, c) || !ctx.keyCurrent(req, res, c))
        return;
    validate::ItemIn in;
    if (!pushedItem(ctx, req, res, c, false, &in))
        return;
    Item item;
    // Error gives 500. Any other non-Ok result is still HTTP 200, but with kUnknownItem as its
    // code.
    const Result r = ctx.store.putItem(c.account.id, in, &item);
    if (r == Result::Error)
        return replyCode(res, 500, kServerError);
    reply(res, 200,
        ApiContext::withCipher(c.account, QJsonObject{{QStringLiteral("code"), r == Result::Ok ? kOk : kUnknownItem}}));
}

void pushDelete(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    Call c = ctx.parse(req);
    // Only sign-in is checked here, with no keyCurrent, so a device whose key is not current can
    // still delete.
    if (!ctx.signedIn(req, res, c))
        return;
    const auto id = validate::parseId(req.query.value(QStringLiteral("history_id")));
    // A missing or unparsable history_id fails parseId; 0 is refused as well.
    if (!id || *id == 0)
        return refuse(req, res, 400, kBadRequest, QStringLiteral("bad history_id"));
    Item item;
    const Result r = ctx.store.deleteItem(c.account.id, *id, &item);
    if (r == Result::NotFound)
        return refuse(req, res, 404, kNotFound, QStringLiteral("no such item in this account"));
    if (r != Result::Ok)
        return replyCode(res, 500, kServerError);
    // The blob is removed and the event published only when the returned item is Live. Any other
    // state still ends in a 200 with kOk.
    if (item.deleted == Live) {
        ctx.blobs.remove(c.account.id, item.id);
        ctx.publish(c.account.id, "history_delete",
            QJsonObject{{QStringLiteral("device_token"), c.deviceToken}, {QStringLiteral("file_hash"), item.fileHash},
                {QStringLiteral("key_hash"), item.keyHash}});
    }
    replyCode(res, 200, kOk);
}

void pushGet(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    Call c = ctx.parse(req);
    if (!ctx.signedIn(req, res, c) || !ctx.keyCurrent(req, res, c))
        return;
    // history_id defaults to "0". Either a positive id or a valid file_hash is required; when both
    // are given, the id chooses the item and the hash must match it.
    const auto id = validate::parseId(req.query.value(QStringLiteral("history_id"), QStringLiteral("0")));
    const QString hash = req.query.value(QStringLiteral("file_hash"));
    if (!id || (!hash.isEmpty() && !validate::isFileHash(hash)) || (*id == 0 && hash.isEmpty()))
        return refuse(req, res, 400, kBadRequest, QStringLiteral("bad history_id or file_hash"));
    std::optional<Item> item = *id > 0 ? ctx.store.itemById(c.account.id, *id)
                                       : ctx.store.itemByHash(c.account.id, hash, c.account.keyHash());
    if (!item || item->deleted != Live || (!hash.isEmpty() && item->fileHash != hash))
        return refuse(req, res, 404, kNotFound, QStringLiteral("no such item in this account"));
    QJsonObject h = itemJson(*item);
    h.insert(QStringLiteral("category"), QStringLiteral("history"));
    h.insert(QStringLiteral("secert"), false); // the client's own spelling of the field
    h.insert(QStringLiteral("local_file_ok"), false);
    reply(res, 200,
        ApiContext::withCipher(c.account, QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("history"), h}}));
}

void pull(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    Call c = ctx.parse(req);
    if (!ctx.signedIn(req, res, c) || !ctx.keyCurrent(req, res, c))
        return;
    // The client sends its stored cursor as a signed 32-bit number; anything else reads as 0.
    qint64 cursor = 0;
    {
        bool ok = false;
        const qint64 v = req.query.value(QStringLiteral("last_request_timestamp")).toLongLong(&ok);
        // "-5", "abc", or anything above kMax32 leaves the cursor at 0, which starts a first pull.
        if (ok && v > 0 && v <= validate::kMax32)
            cursor = v;
    }
    // A cursor from the future (another server, a restored database) starts over.
    if (cursor > c.account.seq)
        cursor = 0;
    constexpr int kFirstPull = 60; // the client keeps 60 items
    constexpr int kPage = 500;
    QJsonArray histories;
    QJsonArray actions;
    qint64 next = c.account.seq;
    const QString key = c.account.keyHash();
    // A first pull returns up to the 60 latest items readable with the current key and no delete
    // actions; request_timestamp is then the account's seq.
    if (cursor == 0) {
        for (const Item& it : ctx.store.latest(c.account.id, kFirstPull))
            if (readableWith(it, key))
                histories.append(itemJson(it));
    } else {
        const QList<Item> changed = ctx.store.changes(c.account.id, cursor, kPage);
        // A full page sets next to the last change's seq so the client continues from there. For
        // example, 500 changes return the seq of the 500th; fewer return the account's seq.
        if (changed.size() == kPage)
            next = changed.last().seq;
        for (const Item& it : changed) {
            if (it.deleted == DeletedOne)
                actions.append(QJsonObject{
                    {QStringLiteral("action"), QStringLiteral("del")}, {QStringLiteral("history_id"), it.id}});
            else if (readableWith(it, key))
                histories.append(itemJson(it));
        }
    }
    QJsonObject out{{QStringLiteral("code"), kOk}, {QStringLiteral("request_timestamp"), next},
        {QStringLiteral("action"), actions}, {QStringLiteral("histories"), histories}};
    // clear_all_ts is sent only when a clear happened after the client's cursor.
    if (cursor > 0 && c.account.clearSeq > cursor)
        out.insert(QStringLiteral("clear_all_ts"), c.account.clearTs);
    reply(res, 200, ApiContext::withCipher(c.account, out));
}

void clearHistory(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    Call c = ctx.parse(req);
    if (!ctx.signedIn(req, res, c))
        return;
    qint64 clearTs = 0;
    QList<qint64> ids;
    const int count = ctx.store.clearItems(c.account.id, now(), &clearTs, &ids);
    // A negative count means the store failed. Blobs are removed only after the clear succeeds,
    // one for each returned id.
    if (count < 0)
        return replyCode(res, 500, kServerError);
    for (qint64 id : ids)
        ctx.blobs.remove(c.account.id, id);
    ctx.publish(c.account.id, "history_clear",
        QJsonObject{{QStringLiteral("device_token"), c.deviceToken}, {QStringLiteral("timestamp"), clearTs}});
    // Unlike the other replies in this file, this one is not passed through withCipher.
    reply(res, 200, QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("count"), count}});
}

} // namespace

void installItemRoutes(ApiContext& ctx, http::Router& router)
{
    // The handlers capture ctx by reference, so it must outlive the router. Four methods share
    // /push/, and each GET route also answers HEAD.
    router.post("/push/", [&ctx](const http::Request& req, http::Response& res) { pushPost(ctx, req, res); });
    router.put("/push/", [&ctx](const http::Request& req, http::Response& res) { pushPut(ctx, req, res); });
    router.del("/push/", [&ctx](const http::Request& req, http::Response& res) { pushDelete(ctx, req, res); });
    router.get("/push/", [&ctx](const http::Request& req, http::Response& res) { pushGet(ctx, req, res); });
    router.get("/pull/", [&ctx](const http::Request& req, http::Response& res) { pull(ctx, req, res); });
    router.get(
        "/clear_history/", [&ctx](const http::Request& req, http::Response& res) { clearHistory(ctx, req, res); });
}

} // namespace server
