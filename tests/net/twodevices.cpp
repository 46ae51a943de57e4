/*
 * Builds the two-device environment. start checks the test HOME and wipes it, then starts a server
 * fixture on SQLite. It registers one account from device A, logs B in with the same credentials,
 * and stores a new content key on the server. It then starts both device drivers and has B pull
 * once. copyOnA and pullOnB drive the devices through command calls, while serverItems and
 * blobPath read the server's database file and blob folder directly. stop releases the devices
 * before the server.
 */
#include "tests/net/twodevices.h"

#include "tests/support/testhome.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>

using namespace servertest;

// Returns lower-case hex from toHex, always 32 characters, which the tests compare directly with
// file_hash values.
QString TwoDevices::md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// The result is the marker, a space and 300 'x' characters, so the text still begins with the
// marker's first 20 characters.
QString TwoDevices::longText(const QString& marker)
{
    return marker + QStringLiteral(" ") + QString(300, QLatin1Char('x'));
}

// Each device gets the fixture's URL and CA file and its own tokens and user id, but the same PIN
// and key dictionary, so both open the same key.
QJsonObject TwoDevices::setupOf(const Device& d) const
{
    return {{QStringLiteral("service_url"), fx->baseUrl()},
        {QStringLiteral("ca"), fx->dataDir() + QStringLiteral("/tls/ca.crt")},
        {QStringLiteral("user_token"), d.userToken}, {QStringLiteral("user_id"), QString::number(d.userId)},
        {QStringLiteral("device_token"), d.deviceToken}, {QStringLiteral("pin"), QStringLiteral("4321")},
        {QStringLiteral("cipher"), key.dict}};
}

// The driver is created only the first time, so restartB reuses B's home folder. Setup succeeds
// only if the device reports the same key_hash as the stored key.
bool TwoDevices::startDevice(std::unique_ptr<DeviceDriver>& dev, const QString& name, const Device& d)
{
    if (!dev)
        dev = std::make_unique<DeviceDriver>(testsupport::home() + QLatin1Char('/') + name);
    if (!dev->start())
        return false;
    const QJsonObject r = dev->call(QStringLiteral("setup"), setupOf(d));
    return r.value(QStringLiteral("ok")).toBool()
        && r.value(QStringLiteral("key_hash")).toString() == key.dict.value(QStringLiteral("key_hash")).toString();
}

bool TwoDevices::start(QString* error)
{
    // The home is wiped only when HOME contains testhome, so a run outside the test environment
    // never deletes a real home.
    if (!qEnvironmentVariable("HOME").contains(QLatin1String("testhome"))) {
        *error = QStringLiteral("not running in a test home");
        return false;
    }
    testsupport::wipeHome();
    fx = std::make_unique<ServerFixture>(QStringLiteral("sqlite"));
    if (!fx->start(error))
        return false;
    // The millisecond timestamp gives each run a fresh account on the server.
    const QString email = QStringLiteral("sync-%1@example.org").arg(QDateTime::currentMSecsSinceEpoch());
    if (!fx->registerDevice(&devA, email, QStringLiteral("secret-pass"))
        || !fx->login(&devB, email, QStringLiteral("secret-pass"))) {
        *error = QStringLiteral("could not register the account");
        return false;
    }
    // The key is made for the same PIN, 4321, that setupOf hands to both devices.
    key = ServerFixture::newKey(QStringLiteral("4321"));
    const Reply put = fx->call(QStringLiteral("PUT"), QStringLiteral("key/"), devA, {},
        QJsonDocument(QJsonObject{{QStringLiteral("key_dict"), key.dict}}).toJson());
    // A code() of 0 is treated as success here.
    if (put.code() != 0) {
        *error = QStringLiteral("could not store the key");
        return false;
    }
    if (!startDevice(a, QStringLiteral("deviceA"), devA) || !startDevice(b, QStringLiteral("deviceB"), devB)) {
        *error = QStringLiteral("a device did not start");
        return false;
    }
    // This first pull is what makes B's later pulls fetch changes; if it fails, B's log goes into
    // the error.
    if (!pullOnB()) {
        *error = QStringLiteral("the first pull failed: ") + b->log();
        return false;
    }
    return true;
}

void TwoDevices::stop()
{
    // The devices are released first while the server still runs, and the fixture last.
    a.reset();
    b.reset();
    fx.reset();
}

QList<ServerItem> TwoDevices::serverItems()
{
    QList<ServerItem> items;
    {
        // Opens a named, read-only connection to the server's SQLite file. The QSqlDatabase object
        // lives in an inner block so it is gone before removeDatabase drops the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("serverdb"));
        db.setDatabaseName(fx->dataDir() + QStringLiteral("/nubo.db"));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("select id, file_hash, key_hash, type, content, deleted, file_ready, favourite "
                                     "from items where account_id = ?"));
            // Both devices share one account, so A's user id selects every item of that account.
            q.addBindValue(devA.userId);
            q.exec();
            while (q.next()) {
                ServerItem it;
                it.id = q.value(0).toLongLong();
                it.fileHash = q.value(1).toString();
                it.keyHash = q.value(2).toString();
                it.type = q.value(3).toString();
                it.content = q.value(4).toString();
                it.deleted = q.value(5).toInt() != 0;
                it.fileReady = q.value(6).toInt() != 0;
                it.favourite = q.value(7).toLongLong();
                items.append(it);
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("serverdb"));
    return items;
}

ServerItem TwoDevices::serverItem(const QString& hash)
{
    // Returns the first non-deleted item with the hash, in whatever row order the query produced.
    for (const ServerItem& it : serverItems())
        if (it.fileHash == hash && !it.deleted)
            return it;
    return {};
}

QString TwoDevices::blobPath(qint64 id) const
{
    // Blobs lie under the data folder as blobs/<user id>/<item id>; for example, user 7 and item
    // 12 give dataDir/blobs/7/12.
    return QStringLiteral("%1/blobs/%2/%3").arg(fx->dataDir()).arg(devA.userId).arg(id);
}

QString TwoDevices::copyOnA(const QString& command, const QJsonObject& args)
{
    // The hashes recorded before the command let the wait below pick the first row that is new. If
    // the command adds no row, the wait gives up after 10 seconds and an empty string is returned.
    QSet<QString> before;
    for (const QJsonValue& v : a->rows())
        before.insert(v.toObject().value(QStringLiteral("file_hash")).toString());
    if (!a->call(command, args).value(QStringLiteral("ok")).toBool())
        return {};
    // The capture runs off the GUI thread: wait for its row before waiting for the push.
    QString fresh;
    const bool captured = servertest::waitUntil(
        [&] {
            for (const QJsonValue& v : a->rows()) {
                const QString hash = v.toObject().value(QStringLiteral("file_hash")).toString();
                if (!before.contains(hash)) {
                    fresh = hash;
                    return true;
                }
            }
            return false;
        },
        10000);
    if (!captured)
        return {};
    // Only the ok flag of A's settle reply decides the result; on failure, the reply and A's log
    // are printed.
    const QJsonObject settled = a->call(QStringLiteral("settle"));
    if (!settled.value(QStringLiteral("ok")).toBool()) {
        qWarning() << "A did not settle:" << settled << a->log();
        return {};
    }
    return fresh;
}

bool TwoDevices::pullOnB() { return b->call(QStringLiteral("pull")).value(QStringLiteral("ok")).toBool(); }
