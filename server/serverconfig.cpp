/*
 * Fills the struct from the INI file, starting from the member defaults. Every key is read through
 * one of two lambdas: text() trims the value and rejoins a comma-split list, while number()
 * refuses negatives and non-integers by noting an error, keeping the default and carrying on.
 * Several defaults are built from values read earlier (the data folder for the TLS, database and
 * outbox paths, the listen port for the public URL, the public URL for the web URL, the web URL
 * for the download URL), so the order of the assignments matters. Port or database-scheme errors
 * end load() at once; otherwise it returns whether every number parsed.
 */
#include "server/serverconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

namespace server {

QString defaultDataDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/nubo-server");
}

bool ServerConfig::load(const QString& file, QString* error)
{
    // Set before any early return, so dataDir holds the default even when the file is refused.
    dataDir = defaultDataDir();
    if (!file.isEmpty() && !QFileInfo(file).isReadable()) {
        *error = QStringLiteral("configuration file not readable: %1").arg(file);
        return false;
    }
    // With no file named, the same code reads an empty /dev/null and every key falls back to its
    // default.
    QSettings ini(file.isEmpty() ? QStringLiteral("/dev/null") : file, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        *error = QStringLiteral("configuration file malformed: %1").arg(file);
        return false;
    }
    // An INI value with an unquoted comma reads back as a list; a command line or a URL may hold
    // commas, so take such a value as the text it was written as.
    auto text = [&](const char* key, const QString& def) {
        const QVariant v = ini.value(QLatin1String(key), def);
        const QString t = v.typeId() == QMetaType::QStringList ? v.toStringList().join(QLatin1Char(',')) : v.toString();
        return t.trimmed();
    };
    bool allOk = true;
    auto number = [&](const char* key, qint64 def) -> qint64 {
        const QVariant v = ini.value(QLatin1String(key));
        if (!v.isValid())
            return def;
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        // For example "-5" or "12abc" is refused; with several bad keys, `error` names the last
        // one, and load() continues so every other value is still read.
        if (!ok || n < 0) {
            *error = QStringLiteral("setting %1 is not a non-negative integer").arg(QLatin1String(key));
            allOk = false;
            return def;
        }
        return n;
    };

    // cleanPath drops a trailing slash and "." parts, so the derived paths such as dataDir +
    // "/tls/server.crt" get exactly one separator.
    dataDir = QDir::cleanPath(text("server/data_dir", dataDir));
    listenAddress = text("server/listen_address", listenAddress);
    listenPort = int(number("server/listen_port", listenPort));
    developerPort = int(number("server/developer_port", developerPort));
    tls = ini.value(QStringLiteral("server/tls"), true).toBool();
    tlsCert = text("server/tls_cert", dataDir + QStringLiteral("/tls/server.crt"));
    tlsKey = text("server/tls_key", dataDir + QStringLiteral("/tls/server.key"));
    publicBaseUrl = text("server/public_base_url", QStringLiteral("https://localhost:%1/").arg(listenPort));
    if (!publicBaseUrl.endsWith(QLatin1Char('/')))
        publicBaseUrl += QLatin1Char('/');
    webBaseUrl = text("server/web_base_url", publicBaseUrl);
    // publicBaseUrl keeps one trailing slash, while webBaseUrl loses all of them, so webBaseUrl +
    // "/download/" ends up with a single slash.
    while (webBaseUrl.endsWith(QLatin1Char('/')))
        webBaseUrl.chop(1);
    // Out-of-range values are clamped, not refused: threads=0 becomes 1 and threads=1000 becomes
    // 256.
    threads = int(qBound(qint64(1), number("server/threads", threads), qint64(256)));
    maxConnections = int(qBound(qint64(1), number("server/max_connections", maxConnections), qint64(60000)));
    connectionsPerAddress
        = int(qBound(qint64(1), number("server/connections_per_address", connectionsPerAddress), qint64(60000)));
    idleTimeout = int(qBound(qint64(1), number("server/idle_timeout", idleTimeout), qint64(3600)));
    headerLimit = qBound(qint64(4096), number("server/header_limit", headerLimit), qint64(1024 * 1024));
    bodyMemoryLimit = number("server/body_memory_limit", bodyMemoryLimit);
    trustedProxies.clear();
    // The list is read through text(), so a quoted and an unquoted comma-separated value give the
    // same entries; empty entries are skipped.
    for (const QString& a : text("server/trusted_proxy", QString()).split(QLatin1Char(','), Qt::SkipEmptyParts))
        trustedProxies << a.trimmed();
    uploadLimit = number("server/upload_limit", uploadLimit);
    jsonLimit = number("server/json_limit", jsonLimit);
    tokenLifetime = number("server/token_lifetime", tokenLifetime);
    tokenGrace = number("server/token_grace", tokenGrace);

    databaseUrl = text("database/url", QStringLiteral("sqlite://") + dataDir + QStringLiteral("/nubo.db"));

    brokerHost = text("broker/host", brokerHost);
    brokerPort = int(number("broker/port", brokerPort));
    brokerUser = text("broker/user", brokerUser);
    brokerPassword = ini.value(QStringLiteral("broker/password")).toString();
    if (brokerPassword.isEmpty()) {
        // scripts/server.sh keeps the password it gave the broker here: without a configuration
        // the server logs in to the broker that script started.
        QFile f(dataDir + QStringLiteral("/broker/server.password"));
        if (f.open(QIODevice::ReadOnly))
            brokerPassword = QString::fromUtf8(f.readAll()).trimmed();
    }

    mailCommand = text("mail/command", QString());
    mailFrom = text("mail/from", mailFrom);
    mailOutbox = text("mail/outbox", dataDir + QStringLiteral("/outbox"));

    // These two fall back to 0, not to the member's current value.
    pwhashOps = number("security/password_opslimit", 0);
    pwhashMem = number("security/password_memlimit", 0);
    loginLimitAccount = int(number("security/login_limit_account", loginLimitAccount));
    loginLimitAddress = int(number("security/login_limit_address", loginLimitAddress));
    loginWindow = int(number("security/login_window", loginWindow));
    // Only the exact word "closed" (after trimming) closes registration; any other value leaves it
    // open.
    registrationOpen = ini.value(QStringLiteral("security/registration"), QStringLiteral("open")).toString().trimmed()
        != QLatin1String("closed");
    accountQuota = number("security/account_quota", accountQuota);

    latestVersion = text("version/latest", latestVersion);
    downloadUrl = text("version/download_url", webBaseUrl + QStringLiteral("/download/"));
    updateInfo = text("version/update_info", QString());

    // Listen port 0 passes this check, but broker port 0 does not.
    if (listenPort < 0 || listenPort > 65535 || brokerPort <= 0 || brokerPort > 65535) {
        *error = QStringLiteral("port out of range");
        return false;
    }
    if (!isPostgres() && sqlitePath().isEmpty()) {
        *error = QStringLiteral("database/url must start with sqlite:// or postgresql://");
        return false;
    }
    // Even when this is false, every setting that parsed has already been stored.
    return allOk;
}

QString ServerConfig::sqlitePath() const
{
    static const QString prefix = QStringLiteral("sqlite://");
    if (!databaseUrl.startsWith(prefix))
        return {};
    return databaseUrl.mid(prefix.size());
}

bool ServerConfig::isPostgres() const
{
    // Both scheme spellings count as PostgreSQL.
    return databaseUrl.startsWith(QStringLiteral("postgresql://"))
        || databaseUrl.startsWith(QStringLiteral("postgres://"));
}

} // namespace server
