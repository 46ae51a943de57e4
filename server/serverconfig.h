// ServerConfig: every setting of nubo-server, read once from the INI file given with --config
// (or the defaults alone). Defaults must keep `nubo-server` with no arguments working on this
// machine: loopback, SQLite in the per-user data folder, the local CA's certificate.
// Never log the values of secrets held here (broker password).
#pragma once

#include <QString>
#include <QStringList>

namespace server {

struct ServerConfig {
    QString dataDir; // content files, SQLite database, TLS files, mail outbox
    QString listenAddress = QStringLiteral("127.0.0.1");
    int listenPort = 8443;
    int developerPort = 8888; // small static page set; 0 disables
    bool tls = true; // false only behind a reverse proxy that terminates TLS
    QString tlsCert;
    QString tlsKey;
    QString publicBaseUrl; // what clients use; upload host is built from it
    QString webBaseUrl; // home page, help pages, password reset links
    QString databaseUrl; // sqlite:///abs/path or postgresql://user:pw@host:port/db
    QString brokerHost = QStringLiteral("localhost");
    int brokerPort = 1883;
    QString brokerUser = QStringLiteral("nubo-server");
    QString brokerPassword;
    QStringList trustedProxies; // peers whose X-Real-IP header names the client's address
    qint64 uploadLimit = 20 * 1024 * 1024; // largest accepted upload body, bytes
    qint64 jsonLimit = 1024 * 1024; // largest accepted JSON body, bytes
    qint64 tokenLifetime = 30LL * 24 * 3600; // seconds; extended on use
    qint64 tokenGrace = 90LL * 24 * 3600; // expired tokens remembered this long (token_expire=1)
    int threads = 8; // request threads; each serves many connections (an idle one holds none)
    int maxConnections = 2048; // open connections, all addresses together
    int connectionsPerAddress = 64; // open connections from one client address
    int idleTimeout = 15; // seconds a connection may send nothing before it is closed
    qint64 headerLimit = 32 * 1024; // request line and header block of one connection, bytes
    qint64 bodyMemoryLimit = 256LL * 1024 * 1024; // request bodies buffered by all connections
    QString mailCommand; // sendmail-style command reading the message on stdin
    QString mailFrom = QStringLiteral("nubo-server@localhost");
    QString mailOutbox; // .eml files when no command is set
    unsigned long long pwhashOps = 0; // 0 = libsodium's interactive limits
    unsigned long long pwhashMem = 0;
    int loginLimitAccount = 10; // failed logins per window, account and client address
    int loginLimitAddress = 50; // failed logins/registrations per window and address
    int loginWindow = 900; // seconds
    bool registrationOpen = true; // false: accounts only through `nubo-server user add`
    qint64 accountQuota = 1024LL * 1024 * 1024; // stored file bytes per account; 0 = no limit
    QString latestVersion = QStringLiteral(NUBO_SERVER_VERSION);
    QString downloadUrl;
    QString updateInfo;

    // Reads `file` (INI); an empty name means defaults only. Returns false with `error` set
    // when the file is named but unreadable or a value is malformed.
    bool load(const QString& file, QString* error);
    QString sqlitePath() const; // empty unless the database is SQLite
    bool isPostgres() const;
};

// The default data folder: GenericDataLocation + "/nubo-server".
QString defaultDataDir();

} // namespace server
