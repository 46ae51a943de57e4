// ContractBase: what the server contract programs share — one private server (SQLite or, with
// NUBO_TEST_DB=postgres, PostgreSQL) with its broker, new accounts that hold a key, and requests
// shaped exactly as nubo-desk sends them. Each program tests one area against it.
#pragma once

#include "tests/support/serverfixture.h"
#include "tests/support/waits.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <memory>

namespace servertest {
// Serializes an object as indented JSON, the form every request body built in these tests takes.
inline QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Indented); }

// Builds one push item. The content is random bytes sized from the first 51 characters, so the
// server never sees the text. The timestamp gets +0.25 so it travels as a fractional number.
// file_hash is the MD5 of the whole text and file_size its character count. An empty keyHash
// leaves key_hash out of the item altogether.
inline QJsonObject itemUp(const QString& text, const QString& keyHash, qint64 ts, qint64 favourite = 0)
{
    QJsonObject o{{QStringLiteral("content"), ServerFixture::encryptedPreview(text.left(51))},
        {QStringLiteral("timestamp"), double(ts) + 0.25}, {QStringLiteral("device_name"), QStringLiteral("desk-1")},
        {QStringLiteral("file_hash"), ServerFixture::md5hex(text)}, {QStringLiteral("file_name"), QString()},
        {QStringLiteral("file_size"), text.size()}, {QStringLiteral("type"), QStringLiteral("text_txt+enc")},
        {QStringLiteral("favourite"), favourite}};
    if (!keyHash.isEmpty())
        o.insert(QStringLiteral("key_hash"), keyHash);
    return o;
}

// True only for a JSON number equal to its integer conversion: 3.0 passes, 3.25 fails, and a
// numeric string fails because isDouble is false.
inline bool isInteger(const QJsonValue& v) { return v.isDouble() && v.toDouble() == double(v.toInteger()); }

class ContractBase {
protected:
    // Starts the fixture; `extraIni` is appended to the server's configuration.
    bool startFixture(QString* error, const QString& extraIni = QStringLiteral("[security]\nlogin_limit_account=5\n"))
    {
        // An unset NUBO_TEST_DB means SQLite; any other value is handed to the fixture unchanged.
        const QString db = qEnvironmentVariable("NUBO_TEST_DB", QStringLiteral("sqlite"));
        fx = std::make_unique<ServerFixture>(db, extraIni);
        return fx->start(error);
    }

    std::unique_ptr<ServerFixture> fx;
    // Raised by newEmail, so each address in one program is unique; newAccount reads it after the
    // raise to pair the password with the same number.
    int accountCounter = 0;

    // The third call gives "user3+tag@…"; the "+" checks that the unencoded query keeps it.
    QString newEmail() { return QStringLiteral("user%1+tag@example.org").arg(++accountCounter); }

    // A signed-in device of a new account that holds a key already on the server.
    struct Account {
        QString email;
        QString password;
        KeyMaterial key;
        Device device;
    };
    // Registers, makes a key for PIN 1234, stores its dictionary with PUT key/, then copies its
    // hashes into the device so later calls carry them. Any failure ends the whole program through
    // qFatal instead of failing one test.
    Account newAccount()
    {
        Account a;
        a.email = newEmail();
        a.password = QStringLiteral("pass-%1").arg(accountCounter);
        if (!fx->registerDevice(&a.device, a.email, a.password))
            qFatal("register failed");
        a.key = ServerFixture::newKey(QStringLiteral("1234"));
        const Reply r = fx->call(QStringLiteral("PUT"), QStringLiteral("key/"), a.device, {},
            json({{QStringLiteral("key_dict"), a.key.dict}}));
        if (r.code() != 0)
            qFatal("key put failed");
        holdKey(&a.device, a.key);
        return a;
    }
    // callAt appends key_hash and cipher_hash to every URL once keyHash is non-empty.
    static void holdKey(Device* d, const KeyMaterial& k)
    {
        d->keyHash = k.dict.value(QStringLiteral("key_hash")).toString();
        d->cipherHash = k.dict.value(QStringLiteral("cipher_hash")).toString();
    }
    // Wraps the item under "history" and returns the reply's "history" object, which is empty when
    // the server sent none; the full reply goes to `out` when given.
    QJsonObject post(const Device& d, const QJsonObject& item, Reply* out = nullptr)
    {
        const Reply r = fx->call(
            QStringLiteral("POST"), QStringLiteral("push/"), d, {}, json({{QStringLiteral("history"), item}}));
        if (out)
            *out = r;
        return r.json.value(QStringLiteral("history")).toObject();
    }
    Reply pull(const Device& d, qint64 cursor)
    {
        return fx->call(QStringLiteral("GET"), QStringLiteral("pull/"), d,
            QStringLiteral("&last_request_timestamp=%1").arg(cursor));
    }
    // Asks for an upload token first. A refusal (not 200) is returned as it came, so callers see
    // the server's answer; otherwise the token's fields drive the multipart upload.
    Reply uploadFor(const Device& d, qint64 fileId, const QString& hash, const QByteArray& bytes)
    {
        const Reply token = fx->call(QStringLiteral("GET"), QStringLiteral("get_upload_token/"), d,
            QStringLiteral("&file_id=%1&file_hash=%2").arg(fileId).arg(hash));
        if (token.status != 200)
            return token;
        return fx->upload(token.json, bytes);
    }
};

} // namespace servertest
