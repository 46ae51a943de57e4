// File endpoints: upload tokens (a signed policy), the object-store upload form and downloads.
#include "server/apicontext.h"
#include "server/blobstore.h"
#include "server/validate.h"

#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>

namespace server {

namespace {

// The live item the query's file_id and file_hash name in the account; answers 400 or 404 and
// returns nothing when the query is malformed or names no such item.
std::optional<Item> namedFile(const ApiContext& ctx, const http::Request& req, http::Response& res, const Call& c)
{
    // The id must parse and be non-zero and the hash must be well formed, else 400; a deleted item
    // or a hash that differs from the stored one answers 404 just like an unknown id.
    const auto id = validate::parseId(req.query.value(QStringLiteral("file_id")));
    const QString hash = req.query.value(QStringLiteral("file_hash"));
    if (!id || *id == 0 || !validate::isFileHash(hash)) {
        refuse(req, res, 400, kBadRequest, QStringLiteral("bad file_id or file_hash"));
        return std::nullopt;
    }
    auto item = ctx.store.itemById(c.account.id, *id);
    if (!item || item->deleted != Live || item->fileHash != hash) {
        refuse(req, res, 404, kNotFound, QStringLiteral("no such item in this account"));
        return std::nullopt;
    }
    return item;
}

// Hands out a signed policy for one item's file. It checks the sign-in but not the query's key. An
// encrypted item sealed with a key other than the account's current one answers 404.
void uploadToken(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    Call c = ctx.parse(req);
    if (!ctx.signedIn(req, res, c))
        return;
    const auto item = namedFile(ctx, req, res, c);
    if (!item)
        return;
    if (isEncrypted(item->type) && item->keyHash != c.account.keyHash())
        return refuse(req, res, 404, kNotFound, QStringLiteral("item sealed with another key"));
    // upload() trusts only these fields. expiry is an hour ahead, e.g. now 1000 gives 4600, and
    // max_size is the limit at issue time.
    const QJsonObject policy{
        {QStringLiteral("expiry"), now() + 3600},
        {QStringLiteral("account"), c.account.id},
        {QStringLiteral("file_id"), item->id},
        {QStringLiteral("file_hash"), item->fileHash},
        {QStringLiteral("key_hash"), item->keyHash},
        {QStringLiteral("max_size"), ctx.cfg.uploadLimit},
        {QStringLiteral("device_token"), c.deviceToken},
    };
    // The HMAC covers the base64 text, not the JSON, so upload() can verify the policy form part
    // exactly as the client sends it back.
    const QByteArray policyB64 = QJsonDocument(policy).toJson(QJsonDocument::Compact).toBase64();
    const QByteArray signature = crypto::hmacSha256(ctx.uploadSecret, policyB64).toBase64();
    const QString host = ctx.cfg.publicBaseUrl + QStringLiteral("upload/");
    // key follows the blob store's account/file id layout, and callback is host again, as base64
    // JSON under callbackUrl.
    reply(res, 200,
        QJsonObject{
            {QStringLiteral("code"), kOk},
            {QStringLiteral("host"), host},
            {QStringLiteral("key"), QStringLiteral("%1/%2").arg(c.account.id).arg(item->id)},
            {QStringLiteral("file_name"), item->fileHash},
            {QStringLiteral("policy"), QString::fromLatin1(policyB64)},
            {QStringLiteral("callback"),
                QString::fromLatin1(QJsonDocument(QJsonObject{{QStringLiteral("callbackUrl"), host}})
                                        .toJson(QJsonDocument::Compact)
                                        .toBase64())},
            {QStringLiteral("accessid"), QStringLiteral("nubo-server")},
            {QStringLiteral("signature"), QString::fromLatin1(signature)},
        });
}

// The object-store form: no user token, the signed policy is the authority.
void upload(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    if (!req.multipart)
        return refuse(req, res, 400, kBadRequest, QStringLiteral("not a multipart form"));
    // A multipart form with policy, Signature and file parts is required; each missing part
    // answers 400.
    if (!req.form.contains(QStringLiteral("policy")) || !req.form.contains(QStringLiteral("Signature"))
        || !req.form.contains(QStringLiteral("file")))
        return refuse(req, res, 400, kBadRequest, QStringLiteral("form parts missing"));
    const QByteArray policyB64 = req.form.value(QStringLiteral("policy"));
    QByteArray signature;
    // A signature that is not base64 or does not match the policy bytes answers 403 with code -1.
    if (!crypto::decodeBase64(QString::fromLatin1(req.form.value(QStringLiteral("Signature"))), &signature)
        || !crypto::hmacSha256Verify(ctx.uploadSecret, policyB64, signature))
        return refuse(req, res, 403, kBadRequest, QStringLiteral("bad policy signature"));
    // The policy is parsed only after its signature holds. A missing expiry reads as 0 and is
    // refused while now() is positive.
    const QJsonObject policy = QJsonDocument::fromJson(QByteArray::fromBase64(policyB64)).object();
    if (policy.value(QStringLiteral("expiry")).toInteger() < now())
        return refuse(req, res, 403, kBadRequest, QStringLiteral("policy expired"));
    const qint64 account = policy.value(QStringLiteral("account")).toInteger();
    const qint64 fileId = policy.value(QStringLiteral("file_id")).toInteger();
    const QString hash = policy.value(QStringLiteral("file_hash")).toString();
    const QByteArray data = req.form.value(QStringLiteral("file"));
    // Size is checked against the policy's max_size, so a limit changed after the token was issued
    // does not apply to it.
    if (qint64(data.size()) > policy.value(QStringLiteral("max_size")).toInteger())
        return refuse(req, res, 413, kTooLarge, QStringLiteral("file larger than the policy allows"));
    // The item is checked again. One deleted, re-hashed or re-keyed since the token was issued
    // answers 404.
    const auto item = ctx.store.itemById(account, fileId);
    if (!item || item->deleted != Live || item->fileHash != hash
        || item->keyHash != policy.value(QStringLiteral("key_hash")).toString())
        return refuse(req, res, 404, kNotFound, QStringLiteral("the item of this policy is gone"));
    // A policy is good for one finished upload: a finished file is never replaced through it.
    if (item->fileReady)
        return refuse(req, res, 409, kFileExists, QStringLiteral("the file of this policy is already uploaded"));
    // Only a positive quota is enforced. With quota 1000 and usage 900, 200 bytes are refused, and
    // 100 bytes, reaching exactly 1000, pass.
    if (ctx.cfg.accountQuota > 0 && ctx.blobs.usage(account) + data.size() > ctx.cfg.accountQuota)
        return refuse(req, res, 413, kQuotaExceeded, QStringLiteral("the account's storage quota is used up"));
    // The blob is written before the item is marked ready, so download never finds a ready item
    // without its file.
    if (!ctx.blobs.put(account, fileId, data))
        return replyCode(res, 500, kServerError);
    Item ready;
    if (ctx.store.markFileReady(account, fileId, hash, &ready) != Result::Ok) {
        // Drops the blob just written, so no file is left for an item deleted meanwhile.
        ctx.blobs.remove(account, fileId);
        return refuse(req, res, 404, kNotFound, QStringLiteral("the item was deleted during the upload"));
    }
    // The uploader's device token comes from the policy, since this request has none; history_id
    // and file_id carry the same number.
    ctx.publish(account, "history_upload_file",
        QJsonObject{{QStringLiteral("device_token"), policy.value(QStringLiteral("device_token")).toString()},
            {QStringLiteral("file_hash"), hash}, {QStringLiteral("history_id"), fileId},
            {QStringLiteral("file_id"), fileId}});
    replyCode(res, 200, kOk);
}

// Checks the sign-in but not the key. A named item whose file is not uploaded yet, or whose blob
// cannot be opened, answers 404.
void download(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    Call c = ctx.parse(req);
    if (!ctx.signedIn(req, res, c))
        return;
    const auto item = namedFile(ctx, req, res, c);
    if (!item)
        return;
    if (!item->fileReady)
        return refuse(req, res, 404, kNotFound, QStringLiteral("file not uploaded yet"));
    // Ownership moves from the store's unique_ptr to a shared_ptr held by the response.
    std::shared_ptr<QIODevice> file(ctx.blobs.open(c.account.id, item->id).release());
    if (!file)
        return refuse(req, res, 404, kNotFound, QStringLiteral("file missing on disk"));
    res.status = 200;
    res.contentType = "application/octet-stream";
    res.fileSize = file->size();
    res.file = file;
}

} // namespace

void installFileRoutes(ApiContext& ctx, http::Router& router)
{
    router.get(
        "/get_upload_token/", [&ctx](const http::Request& req, http::Response& res) { uploadToken(ctx, req, res); });
    // The upload route goes through add() with http::Body::Upload, unlike the two GET routes.
    router.add("POST", "/upload/", http::Body::Upload,
        [&ctx](const http::Request& req, http::Response& res) { upload(ctx, req, res); });
    router.get("/download_file/", [&ctx](const http::Request& req, http::Response& res) { download(ctx, req, res); });
}

} // namespace server
