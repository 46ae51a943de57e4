// nubo-server: the self-hostable sync service of nubo-desk. Runs the HTTPS endpoints (and the
// small page set on the developer port) until SIGINT/SIGTERM; with a subcommand it administers
// accounts or checks the installation instead.
#include "server/admin.h"
#include "server/api.h"
#include "server/blobstore.h"
#include "server/httpserver.h"
#include "server/mailer.h"
#include "server/publisher.h"
#include "server/serverconfig.h"
#include "server/servercrypto.h"
#include "server/store.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <csignal>
#include <memory>
#include <pthread.h>

namespace {

// Debug messages are dropped; every other message becomes one stderr line of UTC ISO time, level
// and text, with critical and fatal both printed as "error".
void logHandler(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (type == QtDebugMsg)
        return;
    const char* level = type == QtInfoMsg ? "info" : type == QtWarningMsg ? "warning" : "error";
    fprintf(stderr, "%s %s %s\n", qPrintable(QDateTime::currentDateTimeUtc().toString(Qt::ISODate)), level,
        qPrintable(msg));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(logHandler);
    QCoreApplication::setApplicationName(QStringLiteral("nubo-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NUBO_SERVER_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The self-hostable sync service of nubo-desk.\n\n"
                       "Commands:\n"
                       "  serve                          run the service (the default)\n"
                       "  user add EMAIL                 create an account (password on standard input)\n"
                       "  user list                      list the accounts\n"
                       "  user remove EMAIL              remove an account and its data\n"
                       "  user reset-password EMAIL      set a new password (on standard input)\n"
                       "  check                          check the configuration, database and broker"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption configOption(QStringList{QStringLiteral("c"), QStringLiteral("config")},
        QStringLiteral("Read the settings from <file> (INI)."), QStringLiteral("file"));
    parser.addOption(configOption);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("serve, user or check (see above)."),
        QStringLiteral("[command [arguments]]"));
    parser.process(app); // --help and --version answer here and exit 0
    const QStringList args = parser.positionalArguments();
    const QString configFile = parser.value(configOption);
    server::ServerConfig cfg;
    QString error;
    // Configuration errors exit with 2, all later startup failures with 1.
    if (!cfg.load(configFile, &error)) {
        fprintf(stderr, "nubo-server: %s\n", qPrintable(error));
        return 2;
    }
    if (!server::crypto::init()) {
        fprintf(stderr, "nubo-server: libsodium failed to start\n");
        return 1;
    }
    // The data folder is created and narrowed to owner-only before the admin branch, so admin
    // commands and the service both find it in place.
    QDir().mkpath(cfg.dataDir);
    QFile::setPermissions(cfg.dataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // No positional argument, or "serve", runs the service; any other first word goes to runAdmin,
    // whose result is the exit code.
    if (!args.isEmpty() && args.value(0) != QLatin1String("serve"))
        return server::runAdmin(cfg, args);

    // SIGINT/SIGTERM are taken by one thread that stops the servers; every other thread
    // (the HTTP workers, libmosquitto's) inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // This must come before any thread is created (store, broker client, HTTP workers); otherwise
    // a thread could be created with the signals unblocked, and a signal delivered to it would end
    // the process through the default action instead of reaching sigwait below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a socket or pipe whose reader has gone returns an error
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    server::SqlStore store(cfg.databaseUrl);
    if (!store.open(&error)) {
        fprintf(stderr, "nubo-server: %s\n", qPrintable(error));
        return 1;
    }
    // Tokens that expired more than tokenGrace seconds ago are removed at startup.
    store.purgeTokens(QDateTime::currentSecsSinceEpoch() - cfg.tokenGrace);
    server::LocalBlobStore blobs(cfg.dataDir + QStringLiteral("/blobs"));
    server::Publisher publisher(cfg.brokerHost, cfg.brokerPort, cfg.brokerUser, cfg.brokerPassword);
    // An unreachable broker only warns: the service still starts and the client keeps retrying.
    if (!publisher.start(3000))
        qWarning("mqtt: broker %s:%d not reachable yet; retrying in the background", qPrintable(cfg.brokerHost),
            cfg.brokerPort);
    server::Mailer mailer(cfg.mailCommand, cfg.mailFrom, cfg.mailOutbox);
    server::Api api(cfg, store, blobs, &publisher, mailer);
    if (!api.init(&error)) {
        fprintf(stderr, "nubo-server: %s\n", qPrintable(error));
        return 1;
    }

    server::http::Router routes;
    api.install(routes);
    server::HttpServer http(routes, cfg);
    if (!http.start(cfg.listenAddress, cfg.listenPort, &error)) {
        fprintf(stderr, "nubo-server: %s\n", qPrintable(error));
        return 1;
    }

    // The page routes are built always but served only when developerPort is above 0; a failed
    // start on that port only warns and drops the page server.
    server::http::Router pageRoutes;
    server::Api::installPages(pageRoutes);
    std::unique_ptr<server::HttpServer> pages;
    if (cfg.developerPort > 0) {
        pages = std::make_unique<server::HttpServer>(pageRoutes, cfg);
        if (!pages->start(cfg.listenAddress, cfg.developerPort, &error)) {
            qWarning("pages: %s; the developer page is not served", qPrintable(error));
            pages.reset();
        }
    }

    // The scheme shown follows cfg.tls; the line is flushed at once so a supervisor reading stderr
    // sees it immediately.
    fprintf(stderr, "nubo-server %s listening on %s://%s:%d (%s)\n", NUBO_SERVER_VERSION, cfg.tls ? "https" : "http",
        qPrintable(cfg.listenAddress), http.port(), qPrintable(store.describe()));
    fflush(stderr);
    int sig = 0;
    // sigwait only works because the two signals are blocked in every thread; the main thread
    // sleeps here until one arrives.
    sigwait(&stopSignals, &sig);
    // The page server stops first, then the API server; the store, broker client and mailer are
    // destroyed in reverse order of construction when main returns.
    if (pages)
        pages->stop();
    http.stop();
    fprintf(stderr, "nubo-server stopped\n");
    return 0;
}
