// Favourite endpoints: merge the client's favourite marks and set one item's mark.
#include "server/apicontext.h"
#include "server/validate.h"

#include <QJsonArray>
#include <QJsonObject>

namespace server {

namespace {

// Merges the client's marks one entry at a time, then answers with three lists: items the client
// should delete, items whose stored negative mark wins over the sent one, and up to 60 favourites
// the account's current key can read.
void getFavourites(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    Call c = ctx.parse(req);
    if (!ctx.signedIn(req, res, c))
        return;
    QJsonObject body;
    // An empty body is allowed and merges nothing, so the reply carries only the favourites list.
    if (!req.body.empty() && !jsonBody(req, res, ctx.cfg.jsonLimit, &body))
        return;
    const QJsonValue favs = body.value(QStringLiteral("favourites"));
    if (!favs.isUndefined() && !favs.isObject())
        return refuse(req, res, 400, kBadRequest, QStringLiteral("favourites is not an object"));
    const QJsonObject map = favs.toObject();
    // More than 1000 entries is refused as a whole, before any entry is merged.
    if (map.size() > 1000)
        return refuse(req, res, 413, kTooLarge, QStringLiteral("too many favourites"));
    QJsonArray del, unfav, histories;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const auto id = validate::parseId(it.key());
        const auto value = validate::jsonInteger(
            it.value().toObject().value(QStringLiteral("favourite")), -validate::kMax32, validate::kMax32);
        // A bad entry, or id 0, is skipped on its own so the rest of the map still merges.
        if (!id || *id == 0 || !value) {
            qWarning("get_favourite: skipped a malformed entry");
            continue;
        }
        Item item;
        const Result r = ctx.store.mergeFavourite(c.account.id, *id, *value, &item);
        // A gone item is reported for deletion only when its state is DeletedOne or Reverted;
        // other gone states add nothing to either list.
        if (r == Result::Gone && (item.deleted == DeletedOne || item.deleted == Reverted))
            del.append(QJsonObject{{QStringLiteral("history_id"), item.id}});
        else if (r == Result::Ok && item.favourite < 0 && favouriteWins(item.favourite, *value))
            unfav.append(
                QJsonObject{{QStringLiteral("history_id"), item.id}, {QStringLiteral("favourite"), item.favourite}});
    }
    const QString key = c.account.keyHash();
    // Items sealed with another key are left out, so the list can hold fewer than 60.
    for (const Item& it : ctx.store.favourites(c.account.id, 60))
        if (readableWith(it, key))
            histories.append(itemJson(it));
    reply(res, 200,
        ApiContext::withCipher(c.account,
            QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("delfavourites"), del},
                {QStringLiteral("unfavourites"), unfav}, {QStringLiteral("histories"), histories}}));
}

void setFavourite(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    Call c = ctx.parse(req);
    // Unlike the merge, this endpoint needs the current key, and it checks the key before the body
    // is read.
    if (!ctx.signedIn(req, res, c) || !ctx.keyCurrent(req, res, c))
        return;
    validate::ItemIn in;
    if (!pushedItem(ctx, req, res, c, false, &in))
        return;
    // Encrypted content must decode from base64 to at least 41 bytes; shorter content is refused
    // before the store sees it.
    if (in.hasContent && isEncrypted(in.type)) {
        QByteArray raw;
        if (!crypto::decodeBase64(in.content, &raw) || raw.size() < 41)
            return refuse(req, res, 400, kBadRequest, QStringLiteral("bad field content"));
    }
    Item item;
    const Result r = ctx.store.favouriteByHash(c.account.id, in, &item);
    if (r == Result::Gone)
        return reply(
            res, 200, ApiContext::withCipher(c.account, QJsonObject{{QStringLiteral("code"), kFavouriteGone}}));
    if (r == Result::NotFound) {
        // Never known here and nothing to store (an un-favourite or no preview): the client's
        // state stands; answering -4 would delete its local rows.
        Item echo;
        // The echo carries only the sent fields; no id is set on it.
        echo.fileHash = in.fileHash;
        echo.keyHash = in.keyHash;
        echo.type = in.type;
        echo.timestamp = in.timestamp;
        echo.favourite = in.favourite;
        echo.fileSize = in.fileSize;
        echo.fileName = in.fileName;
        echo.deviceName = in.deviceName;
        return reply(res, 200,
            ApiContext::withCipher(
                c.account, QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("history"), itemJson(echo)}}));
    }
    // Any other store result answers 500, and nothing is published.
    if (r != Result::Ok)
        return replyCode(res, 500, kServerError);
    // The account's other devices fetch their favourites when they hear of a change.
    ctx.publish(c.account.id, "favourite_update", QJsonObject{{QStringLiteral("device_token"), c.deviceToken}});
    // The answer carries the stored item, not the sent one.
    reply(res, 200,
        ApiContext::withCipher(
            c.account, QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("history"), itemJson(item)}}));
}

} // namespace

// Both endpoints are POST; ctx is captured by reference, so it must outlive the router.
void installFavouriteRoutes(ApiContext& ctx, http::Router& router)
{
    router.post(
        "/get_favourite/", [&ctx](const http::Request& req, http::Response& res) { getFavourites(ctx, req, res); });
    router.post(
        "/set_favourite/", [&ctx](const http::Request& req, http::Response& res) { setFavourite(ctx, req, res); });
}

} // namespace server
