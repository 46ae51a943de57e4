/*
 * Runs a private nubo-server, with its mosquitto and database, for tests and tears it all down
 * again. start() must come first: it takes free ports, makes certificates, starts PostgreSQL
 * through a script or picks a SQLite path, has a script write the broker configuration from
 * environment values, writes server.ini, then starts the broker and the server and waits until
 * each is ready. A second server reuses the same settings with ports of its own, and runCommand()
 * and sql() reach the same configuration and database. The destructor stops every process in turn.
 */
#include "tests/support/serverfixture.h"

#include "tests/support/waits.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>
#include <mosquitto.h>
#include <sodium.h>

namespace servertest {

using testsupport::freePort;

namespace {

QString sourceDir() { return qEnvironmentVariable("NUBO_SOURCE_DIR"); }
QString buildDir() { return qEnvironmentVariable("NUBO_BUILD_DIR"); }

} // namespace

// Only forwards to testsupport::waitFor, so both names behave the same.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    return testsupport::waitFor(condition, timeoutMs);
}

// QTemporaryDir replaces the XXXXXX with random characters, so parallel fixtures get separate
// folders.
ServerFixture::ServerFixture(const QString& database, const QString& extraIni)
    : database_(database), extraIni_(extraIni), dir_(QDir::tempPath() + QStringLiteral("/nubo-server-test-XXXXXX"))
{
    // libsodium must be initialised before newKey(), seal() and the other crypto helpers run; a
    // negative result aborts the program.
    if (sodium_init() < 0)
        qFatal("libsodium failed to start");
    mosquitto_lib_init();
}

ServerFixture::~ServerFixture()
{
    // Teardown order: the network manager, the second server (SIGTERM, then SIGKILL), the main
    // server (SIGKILL), the broker (SIGTERM, up to 5 s), and last the PostgreSQL cluster, only if
    // pg-start succeeded.
    nam_.reset();
    stopSecondServer();
    killServer();
    if (broker_) {
        broker_->terminate();
        broker_->waitForFinished(5000);
    }
    if (pgStarted_) {
        QString out, error;
        // The stop script's output and errors are ignored; a destructor has no way to report them.
        runScript({sourceDir() + QStringLiteral("/scripts/server-test-services.sh"), QStringLiteral("pg-stop"),
                      dir_.path() + QStringLiteral("/pg")},
            &out, &error);
    }
}

// Runs a script through bash for at most 120 s. A timeout, a crash or a non-zero exit all give
// false, with the command line and standard error in *error; on success *out holds trimmed
// standard output.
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
    // Adds read and enter rights for other users to the temporary folder, which QTemporaryDir
    // creates for its owner only.
    QFile::setPermissions(
        dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    // Each port comes from freePort() separately; pagesPort_ ends up as developer_port in
    // server.ini.
    httpsPort_ = freePort();
    pagesPort_ = freePort();
    mqttPort_ = freePort();
    mqttTlsPort_ = freePort();
    const QString data = dataDir();
    QDir().mkpath(data);
    QString out;
    const QString serverSh = sourceDir() + QStringLiteral("/scripts/server.sh");
    if (!runScript({serverSh, QStringLiteral("certs"), data + QStringLiteral("/tls")}, &out, error))
        return false;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // PostgreSQL gets a port and cluster of its own under the folder; SQLite needs only a file
    // path, which the server creates on start.
    if (postgres()) {
        pgPort_ = freePort();
        if (!runScript({sourceDir() + QStringLiteral("/scripts/server-test-services.sh"), QStringLiteral("pg-start"),
                           dir_.path() + QStringLiteral("/pg"), QString::number(pgPort_)},
                &out, error))
            return false;
        pgStarted_ = true;
        // The script's last line of output is taken as the database URL; any earlier lines are
        // ignored.
        dbUrl_ = out.split(QLatin1Char('\n')).last();
        env.insert(QStringLiteral("DB_POSTGRES"), dbUrl_);
    } else {
        dbUrl_ = QStringLiteral("sqlite://") + data + QStringLiteral("/nubo.db");
        env.insert(QStringLiteral("DB_SQLITE"), data + QStringLiteral("/nubo.db"));
    }
    // A fresh random 32-hex password per fixture, shared by the broker configuration (through the
    // environment) and server.ini.
    brokerPassword_ = QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128));
    env.insert(QStringLiteral("MQTT_PORT"), QString::number(mqttPort_));
    env.insert(QStringLiteral("MQTT_TLS_PORT"), QString::number(mqttTlsPort_));
    env.insert(QStringLiteral("TLS_DIR"), data + QStringLiteral("/tls"));
    env.insert(QStringLiteral("ACL_PLUGIN"), buildDir() + QStringLiteral("/server/nubo_mqtt_acl.so"));
    env.insert(QStringLiteral("SERVER_BROKER_PASSWORD"), brokerPassword_);
    // SHARED_DEVICES reaches the broker script only when setSharedDevices() gave a rule, so the
    // script's default applies otherwise.
    if (!sharedDevices_.isEmpty())
        env.insert(QStringLiteral("SHARED_DEVICES"), sharedDevices_);
    if (!runScript({serverSh, QStringLiteral("broker-config"), data + QStringLiteral("/broker")}, &out, error, env))
        return false;

    // The server creates its SQLite file on start; the broker's plug-in opens it lazily.
    if (!writeConfig(dir_.path() + QStringLiteral("/server.ini"), httpsPort_, pagesPort_, extraIni_)) {
        *error = QStringLiteral("cannot write the server configuration");
        return false;
    }

    // The broker starts before the server.
    if (!startBroker(error))
        return false;

    // The shared network manager is made on the calling thread; raw() compares threads against it.
    nam_ = std::make_unique<QNetworkAccessManager>();
    return startServer(error);
}

bool ServerFixture::startBroker(QString* error)
{
    // The broker log is opened for appending, so output from before restartBroker() stays in the
    // file; readiness is judged by the MQTT port and the log file, with no log line to wait for.
    broker_ = std::make_unique<QProcess>();
    const QString brokerLog = dir_.path() + QStringLiteral("/broker.log");
    broker_->setStandardOutputFile(brokerLog, QIODevice::Append);
    broker_->setStandardErrorFile(brokerLog, QIODevice::Append);
    broker_->start(
        QStringLiteral("mosquitto"), {QStringLiteral("-c"), dataDir() + QStringLiteral("/broker/mosquitto.conf")});
    testsupport::ServiceReady ready;
    ready.ports = {mqttPort_};
    ready.logFile = brokerLog;
    ready.timeoutMs = 30000;
    return testsupport::waitForService(broker_.get(), ready, error);
}

bool ServerFixture::restartBroker(QString* error)
{
    if (broker_) {
        broker_->terminate();
        // SIGTERM first; only if the broker hasn't exited after 15 s is it killed.
        if (!broker_->waitForFinished(15000)) {
            broker_->kill();
            broker_->waitForFinished(5000);
        }
    }
    return startBroker(error);
}

bool ServerFixture::writeConfig(const QString& file, int httpsPort, int pagesPort, const QString& extra)
{
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // The three-argument arg() fills %3, %4 and %5 at once: %3 is the data folder (used twice), %4
    // is left empty and %5 is the database URL. The extra settings are written separately after
    // the [mail] section, so they need their own section headers, and their % signs are never
    // substituted.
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
    // Checked after close() so that failed writes also give false.
    return f.error() == QFile::NoError;
}

bool ServerFixture::launch(
    std::unique_ptr<QProcess>* process, const QString& ini, const QString& log, int port, QString* error)
{
    // The old log is removed so that only lines of this process, such as "listening on", are read
    // while waiting.
    QFile::remove(log);
    *process = std::make_unique<QProcess>();
    QProcess* p = process->get();
    p->setStandardOutputFile(log);
    p->setStandardErrorFile(log);
    p->start(buildDir() + QStringLiteral("/server/nubo-server"), {QStringLiteral("--config"), ini});
    testsupport::ServiceReady ready;
    ready.ports = {port};
    ready.logFile = log;
    ready.logLine = QStringLiteral("listening on");
    return testsupport::waitForService(p, ready, error);
}

bool ServerFixture::startServer(QString* error)
{
    if (!launch(&server_, dir_.path() + QStringLiteral("/server.ini"), dir_.path() + QStringLiteral("/server.log"),
            httpsPort_, error))
        return false;
    // Cleared so the next seal() fetches the key from the process now running rather than using a
    // cached one.
    serverKey_.clear();
    return true;
}

bool ServerFixture::startSecondServer(const QString& extraIni, QString* error)
{
    stopSecondServer();
    secondHttpsPort_ = freePort();
    const QString ini = dir_.path() + QStringLiteral("/server2.ini");
    // The second configuration has its own HTTPS port and a fresh pages port but the same data
    // folder, database URL and broker account; the fixture's extra settings come first, then the
    // given ones.
    if (!writeConfig(ini, secondHttpsPort_, freePort(), extraIni_ + QLatin1Char('\n') + extraIni)) {
        *error = QStringLiteral("cannot write the second server's configuration");
        return false;
    }
    return launch(&secondServer_, ini, dir_.path() + QStringLiteral("/server2.log"), secondHttpsPort_, error);
}

void ServerFixture::stopSecondServer()
{
    // A server that was never started or has already exited is left as it is.
    if (secondServer_ && secondServer_->state() != QProcess::NotRunning) {
        secondServer_->terminate();
        if (!secondServer_->waitForFinished(15000)) {
            secondServer_->kill();
            secondServer_->waitForFinished(10000);
        }
    }
}

QString ServerFixture::secondServerLog() const
{
    return testsupport::readFile(dir_.path() + QStringLiteral("/server2.log"));
}

QString ServerFixture::serverLog() const { return testsupport::readFile(dir_.path() + QStringLiteral("/server.log")); }

void ServerFixture::killServer()
{
    // Unlike the broker and the second server, the main server is killed at once with no SIGTERM.
    if (server_ && server_->state() != QProcess::NotRunning) {
        server_->kill();
        server_->waitForFinished(10000);
    }
}

int ServerFixture::runCommand(const QStringList& args, const QByteArray& input, QString* output)
{
    QProcess p;
    // Standard error is merged into *output. Closing standard input after writing lets the command
    // see end of input.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(buildDir() + QStringLiteral("/server/nubo-server"),
        QStringList{QStringLiteral("--config"), dir_.path() + QStringLiteral("/server.ini")} + args);
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000))
        return -1;
    *output = QString::fromUtf8(p.readAll());
    // -1 for a 60 s timeout or a crash; otherwise the command's own exit code.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool ServerFixture::sql(const QString& statement, const QVariantList& binds)
{
    // A named connection of its own so the application's default connection is never touched.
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
            // The database name is the URL path without its leading slash; the URL's password is
            // not set.
            db.setDatabaseName(u.path().mid(1));
        } else {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(dataDir() + QStringLiteral("/nubo.db"));
            // Waits up to 15 s for a lock held by the running server rather than failing at once.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
        }
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(statement);
            for (const QVariant& v : binds)
                q.addBindValue(v);
            // A statement that fails to prepare also fails here, and the error is logged.
            ok = q.exec();
            if (!ok)
                qWarning("fixture sql: %s", qPrintable(q.lastError().text()));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace servertest
