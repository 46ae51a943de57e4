/*
 * Builds the route table over a single ApiContext. init loads or creates the server's box key pair
 * and upload HMAC secret in the store, and must succeed before install registers the routes that
 * use them.
 */
#include "server/api.h"

namespace server {

Api::Api(const ServerConfig& config, Store& store, BlobStore& blobs, Publisher* publisher, Mailer& mailer)
    : ctx_(config, store, blobs, publisher, mailer)
{
}

bool Api::init(QString* error)
{
    // store.secret returns the stored value and uses the lambda only to create it on first use.
    // The pair is kept as 32 bytes of public key followed by 32 bytes of secret key, split below.
    const QByteArray pair = ctx_.store.secret(QStringLiteral("box_keypair"), [] {
        const crypto::BoxKeyPair kp = crypto::newBoxKeyPair();
        return kp.publicKey + kp.secretKey;
    });
    ctx_.uploadSecret = ctx_.store.secret(QStringLiteral("upload_hmac"), [] { return crypto::randomBytes(32); });
    if (pair.size() != 64 || ctx_.uploadSecret.size() != 32) {
        *error = QStringLiteral("cannot read the server keys from the database");
        return false;
    }
    // A hash of random bytes gives unknown-account logins something to verify against that no real
    // proof matches.
    ctx_.decoyHash = crypto::hashPassword(crypto::randomBytes(16).toHex(), ctx_.cfg.pwhashOps, ctx_.cfg.pwhashMem);
    ctx_.keys.publicKey = pair.left(32);
    ctx_.keys.secretKey = pair.mid(32);
    return true;
}

void Api::installPages(http::Router& router) { installPageRoutes(router); }

void Api::install(http::Router& router)
{
    installPageRoutes(router);
    installAccountRoutes(ctx_, router);
    installItemRoutes(ctx_, router);
    installKeyRoutes(ctx_, router);
    installFavouriteRoutes(ctx_, router);
    installFileRoutes(ctx_, router);
}

} // namespace server
