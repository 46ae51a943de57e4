/*
 * Runs nubo-server's administration commands against the configured database and services. `check`
 * prints one ok/FAIL line per dependency (TLS files, database, broker and its ACL plug-in) and
 * exits 1 if any line failed. The `user` verbs list, add, remove or reset accounts. Passwords come
 * from readPassword and are stored in the same form the server uses: the hex MD5 of the UTF-8
 * text, hashed with the configured cost. Exit code 2 comes from usage for an unrecognised command.
 */
#include "server/admin.h"

#include "server/blobstore.h"
#include "server/publisher.h"
#include "server/serverconfig.h"
#include "server/servercrypto.h"
#include "server/store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <cstdio>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace server {

namespace {

// Echo is turned off only when stdin is a terminal, so piped input still works, and the old
// terminal settings are restored as soon as the line is read. The prompt goes to stderr so stdout
// carries only results. The std::string buffer is overwritten with zeros before returning.
QString readPassword(const char* prompt)
{
    const bool tty = isatty(STDIN_FILENO);
    termios old{};
    if (tty) {
        fprintf(stderr, "%s", prompt);
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
        fprintf(stderr, "\n");
    }
    QString pw = QString::fromStdString(line);
    std::fill(line.begin(), line.end(), '\0');
    return pw;
}

// Produces the same stored form as resetPassword in accountroutes.cpp, so a password set here
// verifies against the client's proof at login; the intermediate hex digest is wiped after
// hashing.
QString passwordHash(const ServerConfig& cfg, const QString& password)
{
    QByteArray md5 = QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex();
    const QString hash = crypto::hashPassword(md5, cfg.pwhashOps, cfg.pwhashMem);
    md5.fill('\0');
    return hash;
}

int usage()
{
    fprintf(stderr, "nubo-server: unknown command; see nubo-server --help\n");
    return 2;
}

int check(const ServerConfig& cfg)
{
    int failures = 0;
    // Prints a fixed-width "ok  " or "FAIL" prefix and counts each failure; the count alone
    // decides the exit code.
    auto line = [&](bool ok, const QString& what) {
        fprintf(stdout, "%s %s\n", ok ? "ok  " : "FAIL", qPrintable(what));
        if (!ok)
            ++failures;
    };
    line(true, QStringLiteral("configuration read; data folder %1").arg(cfg.dataDir));
    if (cfg.tls) {
        line(QFileInfo(cfg.tlsCert).isReadable(), QStringLiteral("TLS certificate %1").arg(cfg.tlsCert));
        line(QFileInfo(cfg.tlsKey).isReadable(), QStringLiteral("TLS key %1").arg(cfg.tlsKey));
    }
    SqlStore store(cfg.databaseUrl);
    QString error;
    const bool dbOk = store.open(&error);
    // When the database cannot be opened, the error text from open replaces the description on the
    // FAIL line.
    line(dbOk, dbOk ? QStringLiteral("database %1 (schema current)").arg(store.describe()) : error);
    Publisher pub(cfg.brokerHost, cfg.brokerPort, cfg.brokerUser, cfg.brokerPassword);
    const bool brokerOk = pub.start(5000);
    line(brokerOk, QStringLiteral("broker %1:%2 as %3").arg(cfg.brokerHost).arg(cfg.brokerPort).arg(cfg.brokerUser));
    // The ACL probe runs only on a broker that accepted the connection; an unreachable broker
    // yields a single FAIL line.
    if (brokerOk) {
        // Any broker would take our connection; only one running our plug-in keeps accounts apart.
        const int granted = pub.probeAcl(5000);
        // Only a probe result of exactly 128 passes; any other value prints the warning about
        // accounts not being kept apart.
        line(granted == 128,
            granted == 128 ? QStringLiteral("broker runs the nubo_mqtt_acl plug-in")
                           : QStringLiteral("the broker on %1:%2 does not run the nubo_mqtt_acl plug-in: accounts are "
                                            "not kept apart (another mosquitto on this port?)")
                                 .arg(cfg.brokerHost)
                                 .arg(cfg.brokerPort));
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

int runAdmin(const ServerConfig& cfg, const QStringList& args)
{
    if (args.value(0) == QLatin1String("check"))
        return check(cfg);
    // `check` takes no further arguments; anything else must be `user` followed by a verb.
    if (args.value(0) != QLatin1String("user") || args.size() < 2)
        return usage();
    SqlStore store(cfg.databaseUrl);
    QString error;
    if (!store.open(&error)) {
        fprintf(stderr, "nubo-server: %s\n", qPrintable(error));
        return 1;
    }
    const QString verb = args.value(1);
    const QString email = args.value(2);
    if (verb == QLatin1String("list")) {
        // One tab-separated line per account: id, e-mail, creation time as UTC ISO text, and
        // whether a key dictionary is stored.
        for (const Account& a : store.accounts())
            fprintf(stdout, "%lld\t%s\t%s\tkey:%s\n", a.id, qPrintable(a.email),
                qPrintable(QDateTime::fromSecsSinceEpoch(a.createdAt, Qt::UTC).toString(Qt::ISODate)),
                a.keyDict.isEmpty() ? "no" : "yes");
        return 0;
    }
    // Every verb except list needs an e-mail address as its third argument.
    if (email.isEmpty())
        return usage();
    if (verb == QLatin1String("add")) {
        if (!validate::isEmail(email)) {
            fprintf(stderr, "nubo-server: not an e-mail address the client accepts\n");
            return 1;
        }
        const QString pw = readPassword("password: ");
        if (pw.size() < 6) {
            fprintf(stderr, "nubo-server: the password must have at least 6 characters\n");
            return 1;
        }
        const qint64 id = store.createAccount(email, passwordHash(cfg, pw), QDateTime::currentSecsSinceEpoch());
        // Judging by the messages, createAccount returns 0 for a duplicate e-mail and a negative
        // value for a database error.
        if (id <= 0) {
            fprintf(stderr, "nubo-server: %s\n", id == 0 ? "e-mail already registered" : "database error");
            return 1;
        }
        fprintf(stdout, "%lld\n", id);
        return 0;
    }
    const auto account = store.accountByEmail(email);
    if (!account) {
        fprintf(stderr, "nubo-server: no such user\n");
        return 1;
    }
    if (verb == QLatin1String("remove")) {
        if (!store.removeAccount(account->id))
            return 1;
        // Blobs are removed only after the account row is gone, and the blob removal's result does
        // not change the exit code of 0.
        LocalBlobStore(cfg.dataDir + QStringLiteral("/blobs")).removeAll(account->id);
        return 0;
    }
    if (verb == QLatin1String("reset-password")) {
        const QString pw = readPassword("new password: ");
        if (pw.size() < 6) {
            fprintf(stderr, "nubo-server: the password must have at least 6 characters\n");
            return 1;
        }
        return store.setPassword(account->id, passwordHash(cfg, pw)) ? 0 : 1;
    }
    return usage();
}

} // namespace server
