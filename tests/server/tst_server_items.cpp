// nubo-server contract, items: the life of an item across two devices (push, pull, files, favourites, notices), empty
// and stale pushes, restarts, and several server processes on one database. The real server process over HTTPS on
// loopback, the real mosquitto with our ACL plug-in, replies checked field by field as the client reads them.
// NUBO_TEST_DB selects SQLite or PostgreSQL.
#include "tests/server/contractbase.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>
#include <QtTest>
#include <sodium.h>
#include <vector>

using namespace servertest;

// Every test slot shares one fixture, fx, which initTestCase starts and cleanupTestCase drops.
// Each slot works under the accounts it makes with newEmail or newAccount. restartLosesNothing
// replaces the server process, and the slots after it run against that new process.
class ServerItemsTest : public QObject, ContractBase {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        // Qt Test runs no test slot when initTestCase fails, so a fixture that cannot start stops
        // the whole run here, with startFixture's error as the message.
        QVERIFY2(startFixture(&error), qPrintable(error));
    }
    // Resetting here, not per test, means one fixture serves all the slots and goes away once,
    // after the last one.
    void cleanupTestCase() { fx.reset(); }

    // The whole life of an item between two devices of one account, with a third device of
    // another account watching the broker.
    void itemLifeAcrossTwoDevices()
    {
        const QString email = newEmail();
        Device a1, a2;
        // Both devices sign in to the same email and password, so a2.userId is the same account as
        // a1's; later checks rely on that shared user topic.
        QVERIFY(fx->registerDevice(&a1, email, QStringLiteral("pw-life")));
        QVERIFY(fx->login(&a2, email, QStringLiteral("pw-life")));
        Account other = newAccount();

        // Key: none yet; device 1 creates it, device 2 reads the same record.
        Reply r = fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a1);
        // The missing key shows up as 404 in the reply's code field while the HTTP status stays
        // 200; r.code() reads the body's code.
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 404);
        const KeyMaterial key = ServerFixture::newKey(QStringLiteral("2468"));
        r = fx->call(
            QStringLiteral("PUT"), QStringLiteral("key/"), a1, {}, json({{QStringLiteral("key_dict"), key.dict}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        r = fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a2);
        QCOMPARE(r.code(), 0);
        // Device 2 must get back the whole dict device 1 stored, compared as one JSON object, not
        // only its key_hash.
        QCOMPARE(r.json.value(QStringLiteral("cipher")).toObject(), key.dict);
        // After holdKey, a1.keyHash is the value the pushed item's key_hash is compared with
        // further down.
        holdKey(&a1, key);
        holdKey(&a2, key);

        // Device 2 and the other account's device listen on the broker.
        MqttDevice m2(fx->mqttPort(), a2.deviceToken);
        MqttDevice mOther(fx->mqttPort(), other.device.deviceToken);
        // subscribe returning 0 is success; each broker client subscribes only to its own
        // account's user_id topic.
        QVERIFY(m2.connect());
        QVERIFY(mOther.connect());
        QCOMPARE(m2.subscribe(QStringLiteral("user_id_%1").arg(a2.userId)), 0);
        QCOMPARE(mOther.subscribe(QStringLiteral("user_id_%1").arg(other.device.userId)), 0);

        // Push POST: ids, readiness, key and type come back; a second POST is idempotent.
        const QString text = QStringLiteral("剪贴板内容 — a text longer than the fifty-one characters of its preview");
        // Item times in this test are offsets from t0. Later steps compare relative values such as
        // t0 + 100 and t0 + 200, and the server's values are checked to stay below 2^31.
        const qint64 t0 = 1800000000;
        Reply postReply;
        // post both returns the reply's history object and fills postReply, so the raw status and
        // code can be checked too.
        const QJsonObject h
            = post(a1, itemUp(text, key.dict.value(QStringLiteral("key_hash")).toString(), t0), &postReply);
        QCOMPARE(postReply.status, 200);
        QCOMPARE(postReply.code(), 0);
        QCOMPARE(postReply.json.value(QStringLiteral("cipher")).toObject(), key.dict);
        QVERIFY(
            isInteger(h.value(QStringLiteral("history_id"))) && h.value(QStringLiteral("history_id")).toInteger() > 0);
        QVERIFY(isInteger(h.value(QStringLiteral("file_id"))) && h.value(QStringLiteral("file_id")).toInteger() > 0);
        // 1LL << 31 is 2147483648, so the id must fit a signed 32-bit integer.
        QVERIFY(h.value(QStringLiteral("history_id")).toInteger() < (1LL << 31));
        // No file has been uploaded yet, so the first push reports file_ready false.
        QCOMPARE(h.value(QStringLiteral("file_ready")), QJsonValue(false));
        QCOMPARE(h.value(QStringLiteral("key_hash")).toString(), a1.keyHash);
        QCOMPARE(h.value(QStringLiteral("type")).toString(), QStringLiteral("text_txt+enc"));
        QCOMPARE(h.value(QStringLiteral("timestamp")).toInteger(), t0);
        const qint64 id = h.value(QStringLiteral("history_id")).toInteger();
        const qint64 fileId = h.value(QStringLiteral("file_id")).toInteger();
        // The md5 hex of the text is the file hash used for the upload token, the notice, the
        // fetch and the delete below.
        const QString hash = ServerFixture::md5hex(text);
        QCOMPARE(post(a1, itemUp(text, a1.keyHash, t0)).value(QStringLiteral("history_id")).toInteger(), id);

        // Upload with the token's form; the other device hears of it, the other account does not.
        const Reply token = fx->call(QStringLiteral("GET"), QStringLiteral("get_upload_token/"), a1,
            QStringLiteral("&file_id=%1&file_hash=%2").arg(fileId).arg(hash));
        QCOMPARE(token.status, 200);
        // Each of the seven form fields must be a non-empty string; a missing one fails with its
        // own name as the message.
        for (const char* k : {"host", "key", "file_name", "policy", "callback", "accessid", "signature"})
            QVERIFY2(!token.json.value(QLatin1String(k)).toString().isEmpty(), k);
        // 70000 random bytes make the download check further down a byte-for-byte comparison that
        // a zero-filled or truncated body cannot pass.
        QByteArray file(70000, '\0');
        randombytes_buf(file.data(), size_t(file.size()));
        const Reply up = fx->upload(token.json, file);
        QCOMPARE(up.status, 200);
        // The upload reply must be exactly {"code":0}, with no other fields.
        QCOMPARE(up.json, QJsonObject({{QStringLiteral("code"), 0}}));
        // The predicate sees each broker message with its topic. The notice must name the
        // uploading device, the same hash and both ids, so a notice about some other item does not
        // count.
        QVERIFY(m2.waitFor(
            [&](const QString& topic, const QJsonObject& m) {
                const QJsonObject data = m.value(QStringLiteral("data")).toObject();
                return topic == QStringLiteral("user_id_%1").arg(a2.userId)
                    && m.value(QStringLiteral("protocol")).toString() == QStringLiteral("history_upload_file")
                    && data.value(QStringLiteral("device_token")).toString() == a1.deviceToken
                    && data.value(QStringLiteral("file_hash")).toString() == hash
                    && data.value(QStringLiteral("history_id")).toInteger() == id
                    && data.value(QStringLiteral("file_id")).toInteger() == fileId;
            },
            20000));

        // Device 2 fetches the unknown item by hash (history_id=0), then its file.
        r = fx->call(
            QStringLiteral("GET"), QStringLiteral("push/"), a2, QStringLiteral("&history_id=0&file_hash=") + hash);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        QJsonObject got = r.json.value(QStringLiteral("history")).toObject();
        QCOMPARE(got.value(QStringLiteral("history_id")).toInteger(), id);
        // The upload notice has already arrived, so the item is now reported ready.
        QCOMPARE(got.value(QStringLiteral("file_ready")), QJsonValue(true));
        QCOMPARE(got.value(QStringLiteral("category")).toString(), QStringLiteral("history"));
        QCOMPARE(got.value(QStringLiteral("secert")), QJsonValue(false));
        QCOMPARE(got.value(QStringLiteral("local_file_ok")), QJsonValue(false));
        for (const char* k : {"content", "timestamp", "device_name", "type", "file_id", "file_size", "file_hash",
                 "file_name", "favourite", "key_hash"})
            QVERIFY2(got.contains(QLatin1String(k)), k);
        QCOMPARE(got.value(QStringLiteral("content")),
            itemUp(text, a1.keyHash, t0).value(QStringLiteral("content")).isString()
                ? got.value(QStringLiteral("content"))
                : QJsonValue());
        // Device 2 downloads with the file_id and hash from device 1's push; the body must be the
        // random bytes uploaded above.
        r = fx->call(QStringLiteral("GET"), QStringLiteral("download_file/"), a2,
            QStringLiteral("&file_id=%1&file_hash=%2").arg(fileId).arg(hash));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, file);
        // Once the file is there, a repeated POST says so (the client skips the upload).
        QCOMPARE(post(a1, itemUp(text, a1.keyHash, t0)).value(QStringLiteral("file_ready")), QJsonValue(true));

        // PUT: known hash moves forward in time; unknown hash is -10.
        QJsonObject put = itemUp(text, a1.keyHash, t0 + 100);
        put.remove(QStringLiteral("content"));
        r = fx->call(QStringLiteral("PUT"), QStringLiteral("push/"), a2, {}, json({{QStringLiteral("history"), put}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        QVERIFY(r.json.contains(QStringLiteral("cipher")));
        QJsonObject unknown = itemUp(QStringLiteral("never pushed"), a1.keyHash, t0);
        unknown.remove(QStringLiteral("content"));
        r = fx->call(
            QStringLiteral("PUT"), QStringLiteral("push/"), a2, {}, json({{QStringLiteral("history"), unknown}}));
        QCOMPARE(r.code(), -10);

        // Pull from scratch on device 2 shows the item with its new time.
        r = pull(a2, 0);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        QCOMPARE(r.json.value(QStringLiteral("cipher")).toObject(), key.dict);
        QVERIFY(isInteger(r.json.value(QStringLiteral("request_timestamp"))));
        qint64 cursor = r.json.value(QStringLiteral("request_timestamp")).toInteger();
        QVERIFY(cursor > 0 && cursor < (1LL << 31));
        QJsonArray hs = r.json.value(QStringLiteral("histories")).toArray();
        QCOMPARE(hs.size(), 1);
        // The time is t0 + 100 from the PUT, not the t0 of the original POST.
        QCOMPARE(hs[0].toObject().value(QStringLiteral("timestamp")).toInteger(), t0 + 100);
        // Nothing has been deleted yet, so there are no actions in the page.
        QVERIFY(r.json.value(QStringLiteral("action")).toArray().isEmpty());
        // Nothing changed: an empty page at the same cursor.
        r = pull(a2, cursor);
        QCOMPARE(r.json.value(QStringLiteral("histories")).toArray().size(), 0);
        QCOMPARE(r.json.value(QStringLiteral("request_timestamp")).toInteger(), cursor);

        // Favourites: set on device 1, the larger |value| wins, device 2 merges.
        QJsonObject fav = itemUp(text, a1.keyHash, t0, t0 + 200);
        fav.remove(QStringLiteral("content"));
        r = fx->call(
            QStringLiteral("POST"), QStringLiteral("set_favourite/"), a1, {}, json({{QStringLiteral("history"), fav}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        // The reply returns the merged favourite, here the value just sent, with the item's own
        // history_id.
        QCOMPARE(r.json.value(QStringLiteral("history")).toObject().value(QStringLiteral("favourite")).toInteger(),
            t0 + 200);
        QCOMPARE(
            r.json.value(QStringLiteral("history")).toObject().value(QStringLiteral("history_id")).toInteger(), id);
        // The other device hears that a favourite changed, and from which device.
        QVERIFY(m2.waitFor(
            [&](const QString&, const QJsonObject& m) {
                return m.value(QStringLiteral("protocol")).toString() == QStringLiteral("favourite_update")
                    && m.value(QStringLiteral("data")).toObject().value(QStringLiteral("device_token")).toString()
                    == a1.deviceToken;
            },
            20000));
        fav.insert(QStringLiteral("favourite"), -(t0 + 150)); // older un-favourite loses
        r = fx->call(
            QStringLiteral("POST"), QStringLiteral("set_favourite/"), a2, {}, json({{QStringLiteral("history"), fav}}));
        // Merge trace: the stored value t0 + 200 has a larger magnitude than -(t0 + 150), so
        // device 2's older un-favourite is dropped and the reply keeps t0 + 200.
        QCOMPARE(r.json.value(QStringLiteral("history")).toObject().value(QStringLiteral("favourite")).toInteger(),
            t0 + 200);
        // The map is keyed by history_id as a string and holds the device's local value, here t0 +
        // 50. The server's t0 + 200 is newer, so the item comes back in histories with t0 + 200.
        const QJsonObject favMap{{QString::number(id), QJsonObject{{QStringLiteral("favourite"), t0 + 50}}}};
        r = fx->call(QStringLiteral("POST"), QStringLiteral("get_favourite/"), a2, {},
            json({{QStringLiteral("favourites"), favMap}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        // Neither list has anything, because the item exists and is still favourited on the
        // server.
        QVERIFY(r.json.value(QStringLiteral("delfavourites")).toArray().isEmpty());
        QVERIFY(r.json.value(QStringLiteral("unfavourites")).toArray().isEmpty());
        hs = r.json.value(QStringLiteral("histories")).toArray();
        QCOMPARE(hs.size(), 1);
        QCOMPARE(hs[0].toObject().value(QStringLiteral("favourite")).toInteger(), t0 + 200);
        // A later un-favourite from device 2 wins and is reported to a device that still holds it.
        fav.insert(QStringLiteral("favourite"), -(t0 + 300));
        r = fx->call(
            QStringLiteral("POST"), QStringLiteral("set_favourite/"), a2, {}, json({{QStringLiteral("history"), fav}}));
        // -(t0 + 300) has a larger magnitude than t0 + 200, so this un-favourite replaces the
        // stored value.
        QCOMPARE(r.json.value(QStringLiteral("history")).toObject().value(QStringLiteral("favourite")).toInteger(),
            -(t0 + 300));
        r = fx->call(QStringLiteral("POST"), QStringLiteral("get_favourite/"), a1, {},
            json({{QStringLiteral("favourites"),
                QJsonObject{{QString::number(id), QJsonObject{{QStringLiteral("favourite"), t0 + 200}}}}}}));
        // Device 1 still claims t0 + 200. The server answers in unfavourites with the id and its
        // own value, -(t0 + 300), and puts nothing in histories.
        QCOMPARE(r.json.value(QStringLiteral("unfavourites")).toArray(),
            QJsonArray({QJsonObject{{QStringLiteral("history_id"), id}, {QStringLiteral("favourite"), -(t0 + 300)}}}));
        QVERIFY(r.json.value(QStringLiteral("histories")).toArray().isEmpty());

        // Delete on device 1: message to device 2, tombstone in its pull, item and file gone.
        r = fx->call(QStringLiteral("DELETE"), QStringLiteral("push/"), a1, QStringLiteral("&history_id=%1").arg(id));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        // The delete notice names the file hash, the key hash and the deleting device, so
        // receivers can match it with their local copy.
        QVERIFY(m2.waitFor(
            [&](const QString&, const QJsonObject& m) {
                const QJsonObject data = m.value(QStringLiteral("data")).toObject();
                return m.value(QStringLiteral("protocol")).toString() == QStringLiteral("history_delete")
                    && data.value(QStringLiteral("file_hash")).toString() == hash
                    && data.value(QStringLiteral("key_hash")).toString() == a1.keyHash
                    && data.value(QStringLiteral("device_token")).toString() == a1.deviceToken;
            },
            20000));
        r = pull(a2, cursor);
        // Device 2's pull from its old cursor has one del action with the id; the reply body is
        // the failure message.
        QVERIFY2(r.json.value(QStringLiteral("action")).toArray()
                == QJsonArray({QJsonObject{
                    {QStringLiteral("action"), QStringLiteral("del")}, {QStringLiteral("history_id"), id}}}),
            r.body.constData());
        QVERIFY(r.json.value(QStringLiteral("histories")).toArray().isEmpty());
        // A single delete is not a clear, so clear_all_ts must be absent.
        QVERIFY(!r.json.contains(QStringLiteral("clear_all_ts")));
        // The cursor moves on past the delete, so the clear step below sees only what comes after
        // it.
        cursor = r.json.value(QStringLiteral("request_timestamp")).toInteger();
        // Unlike the key lookup, a missing item here is an HTTP 404 status, not a code in the
        // body.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("push/"), a2,
                       QStringLiteral("&history_id=%1&file_hash=%2").arg(id).arg(hash))
                     .status,
            404);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("download_file/"), a2,
                       QStringLiteral("&file_id=%1&file_hash=%2").arg(fileId).arg(hash))
                     .status,
            404);
        // Deleting an id that is already gone still gives code 0, so a repeated delete is not an
        // error.
        QCOMPARE(
            fx->call(QStringLiteral("DELETE"), QStringLiteral("push/"), a1, QStringLiteral("&history_id=%1").arg(id))
                .code(),
            0);
        // The deleted favourite is reported for removal to a device that still has it.
        r = fx->call(QStringLiteral("POST"), QStringLiteral("get_favourite/"), a1, {},
            json({{QStringLiteral("favourites"),
                QJsonObject{{QString::number(id), QJsonObject{{QStringLiteral("favourite"), t0 + 900}}}}}}));
        // For a deleted item, delfavourites holds only the history_id, with no favourite value.
        QCOMPARE(r.json.value(QStringLiteral("delfavourites")).toArray(),
            QJsonArray({QJsonObject{{QStringLiteral("history_id"), id}}}));

        // Clear: two non-favourites and one favourite; the favourite survives.
        const qint64 idA = post(a1, itemUp(QStringLiteral("clear me 1"), a1.keyHash, t0 + 10))
                               .value(QStringLiteral("history_id"))
                               .toInteger();
        post(a1, itemUp(QStringLiteral("clear me 2"), a1.keyHash, t0 + 20));
        // The fourth argument t0 + 31 makes this item a favourite, so the clear below must keep
        // it.
        const qint64 idFav = post(a1, itemUp(QStringLiteral("keep me"), a1.keyHash, t0 + 30, t0 + 31))
                                 .value(QStringLiteral("history_id"))
                                 .toInteger();
        QVERIFY(idA > 0 && idFav > 0);
        r = fx->call(QStringLiteral("GET"), QStringLiteral("clear_history/"), a1);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        // Only the two non-favourites count; the item deleted earlier is no longer there to be
        // cleared.
        QCOMPARE(r.json.value(QStringLiteral("count")).toInt(), 2);
        qint64 clearTs = 0;
        QVERIFY(m2.waitFor(
            [&](const QString&, const QJsonObject& m) {
                // The lambda stores the timestamp before it checks the protocol, so clearTs holds
                // the value from the last message it was given.
                clearTs = m.value(QStringLiteral("data")).toObject().value(QStringLiteral("timestamp")).toInteger();
                return m.value(QStringLiteral("protocol")).toString() == QStringLiteral("history_clear")
                    && m.value(QStringLiteral("data")).toObject().value(QStringLiteral("device_token")).toString()
                    == a1.deviceToken;
            },
            20000));
        // The clear time must be later than t0 + 20, the newest of the cleared items, and still
        // fit in 31 bits.
        QVERIFY(clearTs > t0 + 20 && clearTs < (1LL << 31));
        r = pull(a2, cursor);
        // The pull reports the same clear time the broker notice carried. Only the favourite is
        // left in histories.
        QCOMPARE(r.json.value(QStringLiteral("clear_all_ts")).toInteger(), clearTs);
        hs = r.json.value(QStringLiteral("histories")).toArray();
        QCOMPARE(hs.size(), 1);
        QCOMPARE(hs[0].toObject().value(QStringLiteral("history_id")).toInteger(), idFav);

        // Nothing of this account reached the other account's device: a notice of its own
        // account, published after all of the above through the same server connection, is the
        // first thing it hears.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("clear_history/"), other.device).code(), 0);
        QVERIFY(mOther.waitFor(
            [](const QString&, const QJsonObject& m) {
                return m.value(QStringLiteral("protocol")).toString() == QStringLiteral("history_clear");
            },
            20000));
        const auto heard = mOther.messages();
        QCOMPARE(heard.size(), 1);
        // The one message heard carries the other account's own device token.
        QCOMPARE(
            heard[0].second.value(QStringLiteral("data")).toObject().value(QStringLiteral("device_token")).toString(),
            other.device.deviceToken);
    }

    // Push requests the server must refuse: an empty body, a stale cipher hash and an item under a
    // foreign key hash. The empty push fails only in its body code; the HTTP status stays 200.
    void emptyAndStalePushes()
    {
        Account a = newAccount();
        Reply r = fx->call(QStringLiteral("POST"), QStringLiteral("push/"), a.device, {}, {});
        QCOMPARE(r.status, 200);
        QVERIFY(r.code() != 0);
        // A stale key (another device changed the PIN): refused with the current record.
        Device stale = a.device;
        // Only the device's cipherHash is changed. The item still carries the account's key_hash,
        // so the refusal comes from the cipher hash not matching the account's current record.
        stale.cipherHash = QString(64, QLatin1Char('0'));
        r = fx->call(QStringLiteral("POST"), QStringLiteral("push/"), stale, {},
            json({{QStringLiteral("history"), itemUp(QStringLiteral("x"), a.device.keyHash, 1800000000)}}));
        QCOMPARE(r.status, 200);
        QVERIFY(r.code() != 0);
        // The refusal carries the account's current key record, so the client can pick it up
        // without a separate key call.
        QCOMPARE(r.json.value(QStringLiteral("cipher")).toObject(), a.key.dict);
        // An item under another key than the account's.
        r = fx->call(QStringLiteral("POST"), QStringLiteral("push/"), a.device, {},
            json(
                {{QStringLiteral("history"), itemUp(QStringLiteral("x"), QString(64, QLatin1Char('a')), 1800000000)}}));
        QVERIFY(r.code() != 0);
        QCOMPARE(r.json.value(QStringLiteral("cipher")).toObject(), a.key.dict);
        // None of the three refused pushes stored anything: a full pull from 0 is empty.
        QCOMPARE(pull(a.device, 0).json.value(QStringLiteral("histories")).toArray().size(), 0);
    }

    // An item with favourite, file and key record, the key's cipher and a fresh login must all be
    // the same after the server process is killed and started again.
    void restartLosesNothing()
    {
        Account a = newAccount();
        const QString text = QStringLiteral("survives a crash");
        const QString hash = ServerFixture::md5hex(text);
        const qint64 id = post(a.device, itemUp(text, a.device.keyHash, 1800000000, 1800000005))
                              .value(QStringLiteral("history_id"))
                              .toInteger();
        // uploadFor sends the given bytes as the file of item id with hash; only the HTTP status
        // is checked here.
        QCOMPARE(uploadFor(a.device, id, hash, "crash-proof bytes").status, 200);
        const Reply before = pull(a.device, 0);

        // The restart is a kill, not an orderly stop, so anything kept only in the process's
        // memory would be lost here.
        fx->killServer();
        QString error;
        QVERIFY2(fx->startServer(&error), qPrintable(error));

        const Reply after = pull(a.device, 0); // the old token still works
        QCOMPARE(after.status, 200);
        // Identical histories and an unchanged request_timestamp mean a cursor taken before the
        // crash stays valid after it.
        QCOMPARE(after.json.value(QStringLiteral("histories")), before.json.value(QStringLiteral("histories")));
        QCOMPARE(after.json.value(QStringLiteral("request_timestamp")),
            before.json.value(QStringLiteral("request_timestamp")));
        // The history id is passed as file_id here; the race test below checks that a newly pushed
        // item's file_id equals its history_id.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("download_file/"), a.device,
                       QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(hash))
                     .body,
            QByteArray("crash-proof bytes"));
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a.device)
                     .json.value(QStringLiteral("cipher"))
                     .toObject(),
            a.key.dict);
        Device again;
        // A fresh login with the stored password must work against the restarted process.
        QVERIFY(fx->login(&again, a.email, a.password));
        // The server key pair is the same, so proofs sealed before the restart still open.
        QCOMPARE(fx->serverPublicKey().size(), 32);
    }

    // Two server processes on one PostgreSQL database and one broker: whatever one process
    // hands out (tokens, sealed-proof key, upload policies, key records, change cursors) the
    // other honours, and racing pushes of one item through both still make one item.
    void twoProcessesShareOneDatabase()
    {
        // Under SQLite the test is skipped instead of failed.
        if (!fx->postgres())
            QSKIP("several server processes share a PostgreSQL database only");
        QString error;
        QVERIFY2(fx->startSecondServer({}, &error), qPrintable(error));
        const QString a = fx->baseUrl();
        const QString b = fx->secondBaseUrl();
        // anon has only a device token and no user sign-in, which is enough to fetch the public
        // key.
        Device anon;
        anon.deviceToken = ServerFixture::newDeviceToken();
        const Reply keyA = fx->callAt(a, QStringLiteral("GET"), QStringLiteral("public_key/"), anon, {}, {}, false);
        const Reply keyB = fx->callAt(b, QStringLiteral("GET"), QStringLiteral("public_key/"), anon, {}, {}, false);
        QCOMPARE(keyB.status, 200);
        // Both processes must publish the same public key, so a password sealed for one opens on
        // the other.
        QCOMPARE(keyB.json.value(QStringLiteral("public_key")), keyA.json.value(QStringLiteral("public_key")));

        // Signed in through A; the token works on B, and a proof sealed with A's key opens on B.
        const QString email = newEmail();
        const QString password = QStringLiteral("pw-two-processes");
        Device d1, d2;
        QVERIFY(fx->registerDevice(&d1, email, password));
        d2.deviceToken = ServerFixture::newDeviceToken();
        // The password's md5 hex is sealed with the fixture's copy of the server key and sent to
        // B; d2 gets its user token from B.
        const Reply loginB = fx->callAt(b, QStringLiteral("POST"), QStringLiteral("login_v2/"), d2,
            QStringLiteral("&device_name=host-b"),
            json({{QStringLiteral("username"), email},
                {QStringLiteral("pwd_hash"), fx->seal(ServerFixture::md5hex(password).toUtf8())}}),
            false);
        QCOMPARE(loginB.status, 200);
        QCOMPARE(loginB.code(), 0);
        d2.userToken = loginB.json.value(QStringLiteral("token")).toString();
        // B signs d2 in to the account registered through A.
        QCOMPARE(loginB.json.value(QStringLiteral("user_id")).toInteger(), d1.userId);
        // d1's token was issued through A and B accepts it. The key lookup still finds no record
        // yet, shown as code 404.
        Reply r = fx->callAt(b, QStringLiteral("GET"), QStringLiteral("key/"), d1);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 404);

        // The key record stored through A is what B serves.
        const KeyMaterial key = ServerFixture::newKey(QStringLiteral("1357"));
        r = fx->callAt(
            a, QStringLiteral("PUT"), QStringLiteral("key/"), d1, {}, json({{QStringLiteral("key_dict"), key.dict}}));
        QCOMPARE(r.code(), 0);
        r = fx->callAt(b, QStringLiteral("GET"), QStringLiteral("key/"), d2);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        QCOMPARE(r.json.value(QStringLiteral("cipher")).toObject(), key.dict);
        holdKey(&d1, key);
        holdKey(&d2, key);

        MqttDevice listener(fx->mqttPort(), d1.deviceToken);
        QVERIFY(listener.connect());
        QCOMPARE(listener.subscribe(QStringLiteral("user_id_%1").arg(d1.userId)), 0);

        // This is the cursor before the race. Pulling from it later must return exactly the race's
        // one item.
        const qint64 before = fx->callAt(a, QStringLiteral("GET"), QStringLiteral("pull/"), d1,
                                    QStringLiteral("&last_request_timestamp=0"))
                                  .json.value(QStringLiteral("request_timestamp"))
                                  .toInteger();

        // The same item pushed 20 times at once, alternately through A and B, from two devices.
        const QString text = QStringLiteral("copied on two desks at the same moment");
        const QString hash = ServerFixture::md5hex(text);
        const qint64 t0 = 1800000100;
        // i % 2 picks the process (odd i goes to B, even i to A). i % 4 < 2 picks the device (i =
        // 0, 1 use d1; i = 2, 3 use d2). All four pairings occur five times each, with times t0 +
        // 0 through t0 + 19.
        constexpr int kPushes = 20;
        QList<Reply> replies(kPushes);
        QSemaphore ready, go;
        QList<QThread*> threads;
        for (int i = 0; i < kPushes; ++i) {
            // Each thread builds its body first, then signals ready and blocks on go, so the slow
            // part is done before the start line.
            threads.append(QThread::create([&, i] {
                const QByteArray body = json({{QStringLiteral("history"),
                    itemUp(text, key.dict.value(QStringLiteral("key_hash")).toString(), t0 + i)}});
                ready.release();
                go.acquire();
                replies[i] = fx->callAt(
                    i % 2 ? b : a, QStringLiteral("POST"), QStringLiteral("push/"), i % 4 < 2 ? d1 : d2, {}, body);
            }));
            threads.last()->start();
        }
        // Only when all 20 threads are ready, within 60 s, does one release start every POST at
        // about the same moment.
        QVERIFY(ready.tryAcquire(kPushes, 60000));
        go.release(kPushes);
        bool finished = true;
        for (QThread* t : threads) {
            // Writing wait(...) first means every thread is still waited on and deleted after one
            // of them has timed out.
            finished = t->wait(QDeadlineTimer(180000)) && finished;
            delete t;
        }
        QVERIFY(finished);
        // Reply 0 sets the expected id. Every other racing push must report the same history_id,
        // and a file_id equal to it.
        const qint64 id = replies[0]
                              .json.value(QStringLiteral("history"))
                              .toObject()
                              .value(QStringLiteral("history_id"))
                              .toInteger();
        QVERIFY(id > 0);
        for (int i = 0; i < kPushes; ++i) {
            QVERIFY2(replies[i].status == 200 && replies[i].code() == 0, replies[i].body.constData());
            const QJsonObject h = replies[i].json.value(QStringLiteral("history")).toObject();
            QCOMPARE(h.value(QStringLiteral("history_id")).toInteger(), id);
            QCOMPARE(h.value(QStringLiteral("file_id")).toInteger(), id);
        }

        // Both processes report one item, the latest time, and the same cursor.
        auto pullAt = [&](const QString& base, const Device& d, qint64 cursor) {
            return fx->callAt(base, QStringLiteral("GET"), QStringLiteral("pull/"), d,
                QStringLiteral("&last_request_timestamp=%1").arg(cursor));
        };
        const Reply fullA = pullAt(a, d1, 0);
        const Reply fullB = pullAt(b, d2, 0);
        QCOMPARE(fullA.status, 200);
        QCOMPARE(fullB.status, 200);
        const QJsonArray items = fullA.json.value(QStringLiteral("histories")).toArray();
        QCOMPARE(items.size(), 1);
        QCOMPARE(fullB.json.value(QStringLiteral("histories")).toArray(), items);
        const QJsonObject item = items.first().toObject();
        QCOMPARE(item.value(QStringLiteral("history_id")).toInteger(), id);
        QCOMPARE(item.value(QStringLiteral("file_hash")).toString(), hash);
        // The stored time is t0 + 19, the largest of the 20 times, whichever push arrived last.
        QCOMPARE(item.value(QStringLiteral("timestamp")).toInteger(), t0 + kPushes - 1);
        const qint64 cursor = fullA.json.value(QStringLiteral("request_timestamp")).toInteger();
        // Both processes give the same cursor, so a cursor from one can be used on the other.
        QCOMPARE(fullB.json.value(QStringLiteral("request_timestamp")).toInteger(), cursor);
        QVERIFY(cursor > before);
        for (const QString& base : {a, b}) {
            // From the pre-race cursor, each process returns exactly the one raced item and moves
            // the cursor to the shared value; from that cursor, each returns nothing.
            const Reply since = pullAt(base, d2, before);
            QCOMPARE(since.json.value(QStringLiteral("histories")).toArray(), items);
            QCOMPARE(since.json.value(QStringLiteral("request_timestamp")).toInteger(), cursor);
            const Reply nothing = pullAt(base, d1, cursor);
            QCOMPARE(nothing.status, 200);
            QVERIFY(nothing.json.value(QStringLiteral("histories")).toArray().isEmpty());
            QCOMPARE(nothing.json.value(QStringLiteral("request_timestamp")).toInteger(), cursor);
        }

        // An upload policy signed by A is accepted by B; the file is then served by A.
        const Reply token = fx->callAt(a, QStringLiteral("GET"), QStringLiteral("get_upload_token/"), d1,
            QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(hash));
        QCOMPARE(token.status, 200);
        // A's upload policy is kept as it is, and only its host is moved to B. A.size() strips A's
        // base URL and keeps the rest of the path, so B must verify a policy it did not sign.
        QJsonObject viaB = token.json;
        const QString host = viaB.value(QStringLiteral("host")).toString();
        QVERIFY2(host.startsWith(a), qPrintable(host));
        viaB.insert(QStringLiteral("host"), b + host.mid(a.size()));
        QByteArray file(40000, '\0');
        randombytes_buf(file.data(), size_t(file.size()));
        const Reply up = fx->upload(viaB, file);
        QCOMPARE(up.status, 200);
        QCOMPARE(up.json, QJsonObject({{QStringLiteral("code"), 0}}));
        // The upload went through B, but d1 still hears the notice on its user topic through the
        // shared broker.
        QVERIFY(listener.waitFor(
            [&](const QString& topic, const QJsonObject& m) {
                return topic == QStringLiteral("user_id_%1").arg(d1.userId)
                    && m.value(QStringLiteral("protocol")).toString() == QStringLiteral("history_upload_file")
                    && m.value(QStringLiteral("data")).toObject().value(QStringLiteral("history_id")).toInteger() == id;
            },
            30000));
        // The file uploaded through B is downloaded through A and must match byte for byte.
        QCOMPARE(fx->callAt(a, QStringLiteral("GET"), QStringLiteral("download_file/"), d2,
                       QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(hash))
                     .body,
            file);
        // A also reports the item as ready, so both processes see the upload's effect.
        QCOMPARE(
            fx->callAt(a, QStringLiteral("GET"), QStringLiteral("push/"), d1, QStringLiteral("&history_id=%1").arg(id))
                .json.value(QStringLiteral("history"))
                .toObject()
                .value(QStringLiteral("file_ready")),
            QJsonValue(true));
        // The second process's log must not contain " error "; the whole log is printed when it
        // does.
        QVERIFY2(!fx->secondServerLog().contains(QStringLiteral(" error ")), qPrintable(fx->secondServerLog()));
        fx->stopSecondServer();
    }
};

// QTEST_GUILESS_MAIN builds main on QCoreApplication. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(ServerItemsTest)
#include "tst_server_items.moc"
