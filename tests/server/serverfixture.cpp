/*
 * Runs a private copy of the server for the contract tests. start picks free loopback ports, has
 * scripts/server.sh make TLS certificates and a broker configuration, optionally starts PostgreSQL
 * through a helper script, writes server.ini, then starts mosquitto and the server binary and
 * waits for each to be reachable. Requests go through callAt, which builds the client's query
 * string, and raw, which trusts the generated CA and blocks in a local event loop. Account, key
 * and sealing helpers use libsodium; MqttDevice wraps a libmosquitto client whose network-thread
 * callbacks fill mutex-guarded state that waitUntil polls. start must succeed before any request,
 * upload or sql call.
 */
#include "tests/server/serverfixture.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <chrono>
#include <mosquitto.h>
#include <sodium.h>

namespace servertest {

namespace {

// Binding port 0 lets the system choose a free loopback port; the listener closes when `s` goes
// out of scope, leaving the number for the process that will bind it.
int freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Readiness probe: a connect attempt limited to 500 ms, polled through waitUntil.
bool portOpen(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    return s.waitForConnected(500);
}

QString sourceDir() { return qEnvironmentVariable("NUBO_SOURCE_DIR"); }
QString buildDir() { return qEnvironmentVariable("NUBO_BUILD_DIR"); }

// Lowercase hex via toHex: 32 bytes become 64 characters.
QString hex(const unsigned char* p, size_t n)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(p), int(n)).toHex());
}

// Little-endian: byte i holds bits 8i to 8i+7, so 1 gives 01 00 00 00 00 00 00 00 and 256 gives 00
// 01 00 …; the quint64 cast writes negatives in two's complement.
QByteArray le64(qint64 v)
{
    QByteArray b(8, '\0');
    for (int i = 0; i < 8; ++i)
        b[i] = char((quint64(v) >> (8 * i)) & 0xff);
    return b;
}

// Keyed BLAKE2b (crypto_generichash) with a 32-byte output, returned as 64 hex characters.
QString keyedHash(const QByteArray& data, const QByteArray& key)
{
    unsigned char out[32];
    crypto_generichash(out, 32, reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()),
        reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()));
    return hex(out, 32);
}

// The key dictionary stored with PUT key/. key_hash covers the key followed by its timestamp and
// cipher_hash covers the cipher followed by its timestamp, both keyed with the key itself; the
// cipher travels in base64.
QJsonObject dictOf(const KeyMaterial& k, const QByteArray& cipher, qint64 cipherTs)
{
    return QJsonObject{
        {QStringLiteral("key_timestamp"), k.keyTimestamp},
        {QStringLiteral("key_hash"), keyedHash(k.key + le64(k.keyTimestamp), k.key)},
        {QStringLiteral("cipher"), QString::fromLatin1(cipher.toBase64())},
        {QStringLiteral("cipher_timestamp"), cipherTs},
        {QStringLiteral("cipher_hash"), keyedHash(cipher + le64(cipherTs), k.key)},
        {QStringLiteral("version"), QStringLiteral("1.0")},
        {QStringLiteral("platform"), QStringLiteral("windows_10.0")},
    };
}

// Unkeyed 32-byte BLAKE2b of the UTF-8 PIN; it is both the secretbox key and, in base64, pinHash.
QByteArray pinDigest(const QString& pin)
{
    const QByteArray p = pin.toUtf8();
    QByteArray d(32, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(d.data()), 32,
        reinterpret_cast<const unsigned char*>(p.constData()), size_t(p.size()), nullptr, 0);
    return d;
}

// Produces 48 bytes: the 32-byte key plus libsodium's 16-byte authentication tag. The digest is
// passed both as nonce and as key, so the same key and PIN always give the same cipher.
QByteArray secretbox(const QByteArray& key, const QByteArray& digest)
{
    QByteArray c(48, '\0');
    const auto* d = reinterpret_cast<const unsigned char*>(digest.constData());
    crypto_secretbox_easy(
        reinterpret_cast<unsigned char*>(c.data()), reinterpret_cast<const unsigned char*>(key.constData()), 32, d, d);
    return c;
}

} // namespace

// Checks the condition before every wait, so a condition already true returns at once, even with a
// zero timeout. Between checks it runs this thread's events for up to 20 ms, which lets network
// replies and process signals make progress, then sleeps 20 ms. It returns false only after the
// timeout has passed with the condition still false.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

// The folder name is a template whose X's become a unique suffix. Only a negative sodium_init
// result is a failure; a repeat call succeeds.
ServerFixture::ServerFixture(const QString& database, const QString& extraIni)
    : database_(database), extraIni_(extraIni), dir_(QDir::tempPath() + QStringLiteral("/nubo-server-test-XXXXXX"))
{
    if (sodium_init() < 0)
        qFatal("libsodium failed to start");
    mosquitto_lib_init();
}

// Teardown order: the network manager goes first, then the second server, then the main server,
// which is killed outright. The broker is then terminated. PostgreSQL is stopped only when start
// got far enough to launch it, and the script's output and errors are discarded.
ServerFixture::~ServerFixture()
{
    nam_.reset();
    stopSecondServer();
    killServer();
    if (broker_) {
        broker_->terminate();
        broker_->waitForFinished(5000);
    }
    if (pgStarted_) {
        QString out, error;
        runScript({sourceDir() + QStringLiteral("/scripts/server-test-services.sh"), QStringLiteral("pg-stop"),
                      dir_.path() + QStringLiteral("/pg")},
            &out, &error);
    }
}

// Runs bash with the given arguments for at most 120 s. A timeout, a crash or a nonzero exit
// becomes an error holding the command line and its standard error; on success the trimmed
// standard output goes to `out`.
bool ServerFixture::runScript(const QStringList& args, QString* out, QString* error, const QProcessEnvironment& env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("bash"), args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("%1 failed: %2")
                     .arg(args.join(QLatin1Char(' ')), QString::fromUtf8(p.readAllStandardError()));
        return false;
    }
    *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    return true;
}

bool ServerFixture::start(QString* error)
{
    if (!dir_.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    // Owner read, write and enter, plus read and enter for others (0705); the group gets nothing.
    QFile::setPermissions(
        dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    // All four ports are fixed before any configuration is written, because the certificates step,
    // the broker configuration and server.ini all embed them.
    httpsPort_ = freePort();
    pagesPort_ = freePort();
    mqttPort_ = freePort();
    mqttTlsPort_ = freePort();
    const QString data = dataDir();
    QDir().mkpath(data);
    QString out;
    const QString serverSh = sourceDir() + QStringLiteral("/scripts/server.sh");
    // Certificates come first: the broker configuration and the server both point at data/tls.
    if (!runScript({serverSh, QStringLiteral("certs"), data + QStringLiteral("/tls")}, &out, error))
        return false;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (postgres()) {
        pgPort_ = freePort();
        if (!runScript({sourceDir() + QStringLiteral("/scripts/server-test-services.sh"), QStringLiteral("pg-start"),
                           dir_.path() + QStringLiteral("/pg"), QString::number(pgPort_)},
                &out, error))
            return false;
        pgStarted_ = true;
        // Only the last line of pg-start's output is taken as the database URL; earlier lines are
        // ignored.
        dbUrl_ = out.split(QLatin1Char('\n')).last();
        env.insert(QStringLiteral("DB_POSTGRES"), dbUrl_);
    } else {
        dbUrl_ = QStringLiteral("sqlite://") + data + QStringLiteral("/nubo.db");
        env.insert(QStringLiteral("DB_SQLITE"), data + QStringLiteral("/nubo.db"));
    }
    // 32 hex digits with no braces. The same value reaches the broker configuration through the
    // environment and server.ini through writeConfig.
    brokerPassword_ = QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128));
    env.insert(QStringLiteral("MQTT_PORT"), QString::number(mqttPort_));
    env.insert(QStringLiteral("MQTT_TLS_PORT"), QString::number(mqttTlsPort_));
    env.insert(QStringLiteral("TLS_DIR"), data + QStringLiteral("/tls"));
    env.insert(QStringLiteral("ACL_PLUGIN"), buildDir() + QStringLiteral("/server/nubo_mqtt_acl.so"));
    env.insert(QStringLiteral("SERVER_BROKER_PASSWORD"), brokerPassword_);
    // The script receives the ports, the TLS folder, the ACL plug-in path, the broker password and
    // exactly one of DB_POSTGRES or DB_SQLITE.
    if (!runScript({serverSh, QStringLiteral("broker-config"), data + QStringLiteral("/broker")}, &out, error, env))
        return false;

    // The server creates its SQLite file on start; the broker's plug-in opens it lazily.
    if (!writeConfig(dir_.path() + QStringLiteral("/server.ini"), httpsPort_, pagesPort_, extraIni_)) {
        *error = QStringLiteral("cannot write the server configuration");
        return false;
    }

    // Both broker streams go to one log. The broker counts as up once its process starts within 10
    // s and its MQTT port accepts a connection within 20 s; otherwise the log text becomes the
    // error.
    broker_ = std::make_unique<QProcess>();
    broker_->setStandardOutputFile(dir_.path() + QStringLiteral("/broker.log"));
    broker_->setStandardErrorFile(dir_.path() + QStringLiteral("/broker.log"));
    broker_->start(
        QStringLiteral("mosquitto"), {QStringLiteral("-c"), data + QStringLiteral("/broker/mosquitto.conf")});
    if (!broker_->waitForStarted(10000) || !waitUntil([&] { return portOpen(mqttPort_); }, 20000)) {
        QFile log(dir_.path() + QStringLiteral("/broker.log"));
        log.open(QIODevice::ReadOnly);
        *error = QStringLiteral("broker did not start: ") + QString::fromUtf8(log.readAll());
        return false;
    }

    // Created on the calling thread; raw compares threads against this manager's thread.
    nam_ = std::make_unique<QNetworkAccessManager>();
    return startServer(error);
}

// The arguments fill the markers in order: %1 is the HTTPS port, %2 the pages port, then the
// three-argument call fills %3 (data_dir and outbox), %4 with an empty string (a blank line in
// [server]) and %5 with the database URL; %6 and %7 are the broker port and password. Password
// hashing limits are set low. `extra` is appended after [mail], so its sections come later in the
// file; the default adds a second [security] section.
bool ServerFixture::writeConfig(const QString& file, int httpsPort, int pagesPort, const QString& extra)
{
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(QStringLiteral("[server]\nlisten_address=127.0.0.1\nlisten_port=%1\ndeveloper_port=%2\ndata_dir=%3\n"
                           "threads=8\n%4\n[database]\nurl=%5\n[broker]\nhost=127.0.0.1\nport=%6\nuser=nubo-server\n"
                           "password=%7\n[security]\npassword_opslimit=1\npassword_memlimit=8192\n"
                           "login_limit_address=100000\n[mail]\noutbox=%3/outbox\n")
                .arg(httpsPort)
                .arg(pagesPort)
                .arg(dataDir(), QString(), dbUrl_)
                .arg(mqttPort_)
                .arg(brokerPassword_)
                .toUtf8());
    f.write(extra.toUtf8());
    f.close();
    // Checked after close so failed writes are reported too.
    return f.error() == QFile::NoError;
}

// Deletes the old log first, so a "listening on" line from an earlier run cannot count. It then
// waits up to 60 s for that text to appear or for the process to exit, rereading the whole log
// file on each poll. The server counts as started only if the process is still running at that
// point, so one that printed the line and then exited fails, with its log as the error.
bool ServerFixture::launch(std::unique_ptr<QProcess>* process, const QString& ini, const QString& log, QString* error)
{
    QFile::remove(log);
    *process = std::make_unique<QProcess>();
    QProcess* p = process->get();
    p->setStandardOutputFile(log);
    p->setStandardErrorFile(log);
    p->start(buildDir() + QStringLiteral("/server/nubo-server"), {QStringLiteral("--config"), ini});
    QString text;
    auto readLog = [&] {
        QFile f(log);
        f.open(QIODevice::ReadOnly);
        text = QString::fromUtf8(f.readAll());
        return text;
    };
    const bool up = waitUntil(
        [&] { return readLog().contains(QStringLiteral("listening on")) || p->state() == QProcess::NotRunning; },
        60000);
    if (!up || p->state() != QProcess::Running) {
        *error = QStringLiteral("nubo-server did not start: ") + readLog();
        return false;
    }
    return true;
}

bool ServerFixture::startServer(QString* error)
{
    if (!launch(
            &server_, dir_.path() + QStringLiteral("/server.ini"), dir_.path() + QStringLiteral("/server.log"), error))
        return false;
    // Clears the cached public key so the next seal fetches it from this process.
    serverKey_.clear();
    return true;
}

// The second server shares the data folder and the database URL with the first, gets its own HTTPS
// port and a throwaway pages port, and has no broker of its own. Its extra lines follow the
// fixture's own, so sections can appear twice. Any earlier second server is stopped first.
bool ServerFixture::startSecondServer(const QString& extraIni, QString* error)
{
    stopSecondServer();
    secondHttpsPort_ = freePort();
    const QString ini = dir_.path() + QStringLiteral("/server2.ini");
    if (!writeConfig(ini, secondHttpsPort_, freePort(), extraIni_ + QLatin1Char('\n') + extraIni)) {
        *error = QStringLiteral("cannot write the second server's configuration");
        return false;
    }
    return launch(&secondServer_, ini, dir_.path() + QStringLiteral("/server2.log"), error);
}

// A polite terminate with 15 s to finish, then a kill with 10 s more.
void ServerFixture::stopSecondServer()
{
    if (secondServer_ && secondServer_->state() != QProcess::NotRunning) {
        secondServer_->terminate();
        if (!secondServer_->waitForFinished(15000)) {
            secondServer_->kill();
            secondServer_->waitForFinished(10000);
        }
    }
}

// A missing log yields an empty string: the failed open leaves readAll empty.
QString ServerFixture::secondServerLog() const
{
    QFile f(dir_.path() + QStringLiteral("/server2.log"));
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

QString ServerFixture::serverLog() const
{
    QFile f(dir_.path() + QStringLiteral("/server.log"));
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

// Unlike the second server, the main server is killed without a terminate first.
void ServerFixture::killServer()
{
    if (server_ && server_->state() != QProcess::NotRunning) {
        server_->kill();
        server_->waitForFinished(10000);
    }
}

// Adds the generated CA to the default roots and requires peer verification. The fixed User-Agent
// is set before the caller's headers, which may replace it. Any method other than GET, DELETE or
// PUT is sent as POST. A 120 s timer also ends the wait; the status is then read as it stands and
// is 0 when no HTTP status came. `json` is filled only when the body parses as a JSON object.
Reply ServerFixture::raw(const QString& method, const QString& url, const QByteArray& body,
    const QList<QPair<QByteArray, QByteArray>>& headers)
{
    QNetworkRequest req(QUrl(url, QUrl::TolerantMode));
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(ssl.caCertificates() + QSslCertificate::fromPath(dataDir() + QStringLiteral("/tls/ca.crt")));
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    req.setSslConfiguration(ssl);
    req.setRawHeader("User-Agent", "Windows Nubo-desk 1.0");
    for (const auto& h : headers)
        req.setRawHeader(h.first, h.second);
    // A network manager belongs to one thread: requests from worker threads bring their own.
    std::unique_ptr<QNetworkAccessManager> own;
    QNetworkAccessManager* nam = nam_.get();
    if (QThread::currentThread() != nam->thread()) {
        own = std::make_unique<QNetworkAccessManager>();
        nam = own.get();
    }
    QNetworkReply* r = nullptr;
    if (method == QLatin1String("GET"))
        r = nam->get(req);
    else if (method == QLatin1String("DELETE"))
        r = nam->deleteResource(req);
    else if (method == QLatin1String("PUT"))
        r = nam->put(req, body);
    else
        r = nam->post(req, body);
    QEventLoop loop;
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    // Skips the loop when the reply finished before the connection, so no finished signal is
    // waited for in vain.
    if (!r->isFinished())
        loop.exec();
    Reply out;
    out.status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = r->readAll();
    const QJsonDocument doc = QJsonDocument::fromJson(out.body);
    if (doc.isObject())
        out.json = doc.object();
    // A reply from a local manager is deleted now because its manager is destroyed on return; one
    // from the shared manager is left to deleteLater.
    if (own)
        delete r;
    else
        r->deleteLater();
    return out;
}

Reply ServerFixture::call(const QString& method, const QString& path, const Device& d, const QString& extra,
    const QByteArray& body, bool withUserToken)
{
    return callAt(baseUrl(), method, path, d, extra, body, withUserToken);
}

// The query order is fixed: version, device token, device type and encrypt, then the key hashes,
// then the user token, then `extra`. Because `extra` is appended raw, callers begin it with "&".
// POST bodies are sent as application/octet-stream.
Reply ServerFixture::callAt(const QString& base, const QString& method, const QString& path, const Device& d,
    const QString& extra, const QByteArray& body, bool withUserToken)
{
    // Exactly the client's URL: unencoded common query, key hashes while a key is held.
    QString url = base + path + QStringLiteral("?version=2.2.1&device_token=") + d.deviceToken
        + QStringLiteral("&device_type=windows_10.0.19045&encrypt=1");
    if (!d.keyHash.isEmpty())
        url += QStringLiteral("&key_hash=") + d.keyHash + QStringLiteral("&cipher_hash=") + d.cipherHash;
    if (withUserToken)
        url += QStringLiteral("&user_token=") + d.userToken;
    url += extra;
    QList<QPair<QByteArray, QByteArray>> headers;
    if (method == QLatin1String("POST"))
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    return raw(method, url, body, headers);
}

// The boundary is the 32-hex MD5 of a random UUID. The header declares "--" + boundary, and each
// part starts with "----" + boundary, which is "--" followed by the declared boundary. The form
// fields are taken from the token's key, policy, callback, accessid and signature, then
// success_action_status 200, then the file named by file_name. The form is posted to the token's
// "host" URL.
Reply ServerFixture::upload(const QJsonObject& token, const QByteArray& file)
{
    // The client's form: its boundary, its part order, its (misspelt) content type.
    const QByteArray boundary
        = QCryptographicHash::hash(QUuid::createUuid().toString().toUtf8(), QCryptographicHash::Md5).toHex();
    QByteArray body;
    auto part = [&](const QByteArray& disposition, const QByteArray& value, const QByteArray& type = {}) {
        body += "----" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n";
        if (!type.isEmpty())
            body += "Content-Type: " + type + "\r\n";
        body += "\r\n" + value + "\r\n";
    };
    auto field = [&](const char* name) { return token.value(QLatin1String(name)).toString().toUtf8(); };
    part("form-data; name=\"key\"", field("key"));
    part("form-data; name=\"policy\"", field("policy"));
    part("form-data; name=\"callback\"", field("callback"));
    part("form-data; name=\"OSSAccessKeyId\"", field("accessid"));
    part("form-data; name=\"Signature\"", field("signature"));
    part("form-data; name=\"success_action_status\"", "200");
    part("form-data; name=\"file\"; filename=\"" + field("file_name") + "\"", file, "application/octst-stream");
    body += "----" + boundary + "--\r\n";
    return raw(QStringLiteral("POST"), token.value(QStringLiteral("host")).toString(), body,
        {{"Accept", "*/*"}, {"Content-Type", "multipart/form-data; boundary=--" + boundary}});
}

// Runs the server binary with server.ini and the given arguments, with both output streams merged.
// `input` is written and standard input then closed, so a command reading a password sees end of
// input. The result is -1 on a 60 s timeout (leaving `output` untouched) or a crash, and the exit
// code otherwise.
int ServerFixture::runCommand(const QStringList& args, const QByteArray& input, QString* output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(buildDir() + QStringLiteral("/server/nubo-server"),
        QStringList{QStringLiteral("--config"), dir_.path() + QStringLiteral("/server.ini")} + args);
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000))
        return -1;
    *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Opens a named connection per call, runs one prepared statement with positional binds, and closes
// it. The inner block destroys the database handle before removeDatabase, as Qt requires for a
// connection still in use. PostgreSQL settings come from dbUrl_ with no password. SQLite waits up
// to 15 s on the server's locks. The result is false when opening or executing fails; execution
// errors are also logged.
bool ServerFixture::sql(const QString& statement, const QVariantList& binds)
{
    const QString name = QStringLiteral("fixture-sql");
    bool ok = false;
    {
        QSqlDatabase db;
        if (postgres()) {
            db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            const QUrl u(dbUrl_);
            db.setHostName(u.host());
            db.setPort(u.port());
            db.setUserName(u.userName());
            db.setDatabaseName(u.path().mid(1));
        } else {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(dataDir() + QStringLiteral("/nubo.db"));
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
        }
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(statement);
            for (const QVariant& v : binds)
                q.addBindValue(v);
            ok = q.exec();
            if (!ok)
                qWarning("fixture sql: %s", qPrintable(q.lastError().text()));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// 32 hex digits, no braces.
QString ServerFixture::newDeviceToken() { return QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128)); }

// Lowercase hex MD5 of the UTF-8 text: what register/ sends as pwd_hash and what login seals.
QString ServerFixture::md5hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Fetched once through public_key/ with a fresh device token and no user token. A reply without a
// key leaves the cache empty, so the next call asks again.
QByteArray ServerFixture::serverPublicKey()
{
    if (serverKey_.isEmpty()) {
        Device anon;
        anon.deviceToken = newDeviceToken();
        const Reply r = call(QStringLiteral("GET"), QStringLiteral("public_key/"), anon, {}, {}, false);
        serverKey_ = QByteArray::fromBase64(r.json.value(QStringLiteral("public_key")).toString().toLatin1());
    }
    return serverKey_;
}

// An anonymous sealed box for the server's key: the output is the input plus crypto_box_SEALBYTES
// (48) bytes, in base64. A key that is not 32 bytes yields an empty string.
QString ServerFixture::seal(const QByteArray& plain)
{
    const QByteArray pk = serverPublicKey();
    QByteArray out(plain.size() + int(crypto_box_SEALBYTES), '\0');
    if (pk.size() != 32)
        return {};
    crypto_box_seal(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(plain.constData()), size_t(plain.size()),
        reinterpret_cast<const unsigned char*>(pk.constData()));
    return QString::fromLatin1(out.toBase64());
}

// Gives the device a token if it has none. Credentials travel in the query, and the device name is
// "host-" plus the token's first 6 characters. Success requires both HTTP 200 and code 0; only
// then are the user token and id stored.
bool ServerFixture::registerDevice(Device* d, const QString& email, const QString& password)
{
    if (d->deviceToken.isEmpty())
        d->deviceToken = newDeviceToken();
    const Reply r = call(QStringLiteral("GET"), QStringLiteral("register/"), *d,
        QStringLiteral("&username=%1&pwd_hash=%2&device_name=host-%3")
            .arg(email, md5hex(password), d->deviceToken.left(6)),
        {}, false);
    if (r.status != 200 || r.code() != 0)
        return false;
    d->userToken = r.json.value(QStringLiteral("token")).toString();
    d->userId = r.json.value(QStringLiteral("user_id")).toInteger();
    return true;
}

// Same success rule as registerDevice, but the MD5 password is sealed to the server's key and sent
// in a JSON body with POST.
bool ServerFixture::login(Device* d, const QString& email, const QString& password)
{
    if (d->deviceToken.isEmpty())
        d->deviceToken = newDeviceToken();
    const QJsonObject body{
        {QStringLiteral("username"), email}, {QStringLiteral("pwd_hash"), seal(md5hex(password).toUtf8())}};
    const Reply r = call(QStringLiteral("POST"), QStringLiteral("login_v2/"), *d,
        QStringLiteral("&device_name=host-") + d->deviceToken.left(6),
        QJsonDocument(body).toJson(QJsonDocument::Indented), false);
    if (r.status != 200 || r.code() != 0)
        return false;
    d->userToken = r.json.value(QStringLiteral("token")).toString();
    d->userId = r.json.value(QStringLiteral("user_id")).toInteger();
    return true;
}

// A random 32-byte key stamped with the current second. The cipher timestamp equals the key
// timestamp.
KeyMaterial ServerFixture::newKey(const QString& pin)
{
    KeyMaterial k;
    k.key = QByteArray(32, '\0');
    crypto_secretstream_xchacha20poly1305_keygen(reinterpret_cast<unsigned char*>(k.key.data()));
    k.keyTimestamp = QDateTime::currentSecsSinceEpoch();
    k.pinDigest = pinDigest(pin);
    k.dict = dictOf(k, secretbox(k.key, k.pinDigest), k.keyTimestamp);
    return k;
}

// Keeps the key and its timestamp, so key_hash stays the same while the cipher and cipher_hash
// change. The cipher timestamp is now + 1, so it is later than that of a key made in the same
// second.
KeyMaterial ServerFixture::changePin(const KeyMaterial& old, const QString& newPin)
{
    KeyMaterial k = old;
    k.pinDigest = pinDigest(newPin);
    k.dict = dictOf(k, secretbox(k.key, k.pinDigest), QDateTime::currentSecsSinceEpoch() + 1);
    return k;
}

// Base64 of the 32-byte digest: 44 characters.
QString ServerFixture::pinHash(const QString& pin) { return QString::fromLatin1(pinDigest(pin).toBase64()); }

// Random bytes only, sized 24 + the UTF-8 length + 17: "hello" gives 46 bytes, 64 base64
// characters. Nothing of the text is kept except its length.
QString ServerFixture::encryptedPreview(const QString& text)
{
    const QByteArray plain = text.toUtf8();
    QByteArray out(24 + plain.size() + 17, '\0');
    randombytes_buf(out.data(), size_t(out.size()));
    return QString::fromLatin1(out.toBase64());
}

// ---- MqttDevice ----

MqttDevice::MqttDevice(int port, const QString& clientId, const QString& password) : port_(port), password_(password)
{
    // Clean session, with `this` as user data so the static callbacks can reach the object; each
    // client signs in as "pubclient".
    mosq_ = mosquitto_new(clientId.toUtf8().constData(), true, this);
    mosquitto_connect_callback_set(mosq_, &MqttDevice::onConnect);
    mosquitto_subscribe_callback_set(mosq_, &MqttDevice::onSubscribe);
    mosquitto_message_callback_set(mosq_, &MqttDevice::onMessage);
    mosquitto_username_pw_set(mosq_, "pubclient", password_.toUtf8().constData());
}

// Disconnects, stops the network thread (forced), then frees the client; the callbacks no longer
// run once the loop has stopped.
MqttDevice::~MqttDevice()
{
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

// The callbacks run on libmosquitto's network thread, hence the lock around every shared field.
void MqttDevice::onConnect(struct mosquitto*, void* self, int rc)
{
    auto* d = static_cast<MqttDevice*>(self);
    QMutexLocker lock(&d->mutex_);
    d->connected_ = rc == 0;
}

void MqttDevice::onSubscribe(struct mosquitto*, void* self, int, int count, const int* qos)
{
    auto* d = static_cast<MqttDevice*>(self);
    QMutexLocker lock(&d->mutex_);
    // Records the first granted QoS; an empty list records 128, which differs from the -1 that
    // subscribe waits to see replaced.
    d->granted_ = count > 0 ? qos[0] : 128;
}

void MqttDevice::onMessage(struct mosquitto*, void* self, const struct mosquitto_message* m)
{
    auto* d = static_cast<MqttDevice*>(self);
    // The arrival time is taken before parsing and locking; a payload that is not a JSON object
    // becomes an empty object. Both lists grow together, so equal indexes match.
    const qint64 at
        = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
    const QJsonObject msg
        = QJsonDocument::fromJson(QByteArray(static_cast<const char*>(m->payload), m->payloadlen)).object();
    QMutexLocker lock(&d->mutex_);
    d->arrivals_.append(at);
    d->messages_.append(qMakePair(QString::fromUtf8(m->topic), msg));
}

bool MqttDevice::connect()
{
    // The connect result is not checked here: success shows only through onConnect setting
    // connected_ within 20 s, after the network thread has started.
    mosquitto_connect(mosq_, "127.0.0.1", port_, 60);
    mosquitto_loop_start(mosq_);
    return waitUntil(
        [&] {
            QMutexLocker lock(&mutex_);
            return connected_;
        },
        20000);
}

int MqttDevice::subscribe(const QString& topic)
{
    {
        QMutexLocker lock(&mutex_);
        // Reset before subscribing so a grant from an earlier subscription cannot end the wait.
        granted_ = -1;
    }
    mosquitto_subscribe(mosq_, nullptr, topic.toUtf8().constData(), 0);
    int result = -1;
    waitUntil(
        [&] {
            QMutexLocker lock(&mutex_);
            result = granted_;
            return granted_ != -1;
        },
        20000);
    // -1 when no grant arrives within 20 s.
    return result;
}

bool MqttDevice::publish(const QString& topic, const QByteArray& payload)
{
    // QoS 0, not retained; true only when the library accepted the message.
    return mosquitto_publish(
               mosq_, nullptr, topic.toUtf8().constData(), int(payload.size()), payload.constData(), 0, false)
        == MOSQ_ERR_SUCCESS;
}

bool MqttDevice::waitFor(const std::function<bool(const QString&, const QJsonObject&)>& match, int timeoutMs)
{
    // Every poll rescans all messages received so far, including those that came before the call.
    return waitUntil(
        [&] {
            QMutexLocker lock(&mutex_);
            for (const auto& m : messages_)
                if (match(m.first, m.second))
                    return true;
            return false;
        },
        timeoutMs);
}

// The arrival time of the first matching message; 0 when none matches.
qint64 MqttDevice::arrivalNs(const std::function<bool(const QString&, const QJsonObject&)>& match)
{
    QMutexLocker lock(&mutex_);
    for (int i = 0; i < messages_.size(); ++i)
        if (match(messages_[i].first, messages_[i].second))
            return arrivals_.value(i);
    return 0;
}

QList<QPair<QString, QJsonObject>> MqttDevice::messages()
{
    QMutexLocker lock(&mutex_);
    // A copy taken under the lock, so the caller can read it while callbacks keep appending.
    return messages_;
}

} // namespace servertest
