// nubo-server: the self-hostable sync service of nubo-desk. Runs the HTTPS endpoints (and the
// small page set on the developer port) until SIGINT/SIGTERM; with a subcommand it administers
// accounts or checks the installation instead.
#include "server/admin.h"
#include "server/api.h"
#include "server/blobstore.h"
#include "server/mailer.h"
#include "server/publisher.h"
#include "server/serverconfig.h"
#include "server/servercrypto.h"
#include "server/store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <csignal>
#include <httplib.h>
#include <memory>
#include <pthread.h>
#include <thread>

namespace {

void logHandler(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (type == QtDebugMsg)
        return;
    const char* level = type == QtInfoMsg ? "info" : type == QtWarningMsg ? "warning" : "error";
    fprintf(stderr, "%s %s %s\n", qPrintable(QDateTime::currentDateTimeUtc().toString(Qt::ISODate)), level,
        qPrintable(msg));
}

std::unique_ptr<httplib::Server> makeServer(const server::ServerConfig& cfg)
{
    if (!cfg.tls)
        return std::make_unique<httplib::Server>();
    auto s = std::make_unique<httplib::SSLServer>(
        cfg.tlsCert.toLocal8Bit().constData(), cfg.tlsKey.toLocal8Bit().constData());
    if (!s->is_valid())
        return nullptr;
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(logHandler);
    QStringList args = app.arguments().mid(1);
    QString configFile;
    if (args.value(0) == QLatin1String("--version")) {
        printf("nubo-server %s\n", NUBO_SERVER_VERSION);
        return 0;
    }
    if (args.value(0) == QLatin1String("--config")) {
        if (args.size() < 2) {
            fprintf(stderr, "nubo-server: --config needs a file\n");
            return 2;
        }
        configFile = args.value(1);
        args = args.mid(2);
    }
    server::ServerConfig cfg;
    QString error;
    if (!cfg.load(configFile, &error)) {
        fprintf(stderr, "nubo-server: %s\n", qPrintable(error));
        return 2;
    }
    if (!server::crypto::init()) {
        fprintf(stderr, "nubo-server: libsodium failed to start\n");
        return 1;
    }
    QDir().mkpath(cfg.dataDir);
    QFile::setPermissions(cfg.dataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!args.isEmpty() && args.value(0) != QLatin1String("serve"))
        return server::runAdmin(cfg, args);

    // SIGINT/SIGTERM are taken by one thread that stops the servers; every other thread
    // (the HTTP workers, libmosquitto's) inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    server::SqlStore store(cfg.databaseUrl);
    if (!store.open(&error)) {
        fprintf(stderr, "nubo-server: %s\n", qPrintable(error));
        return 1;
    }
    store.purgeTokens(QDateTime::currentSecsSinceEpoch() - cfg.tokenGrace);
    server::LocalBlobStore blobs(cfg.dataDir + QStringLiteral("/blobs"));
    server::Publisher publisher(cfg.brokerHost, cfg.brokerPort, cfg.brokerUser, cfg.brokerPassword);
    if (!publisher.start(3000))
        qWarning("mqtt: broker %s:%d not reachable yet; retrying in the background", qPrintable(cfg.brokerHost),
            cfg.brokerPort);
    server::Mailer mailer(cfg.mailCommand, cfg.mailFrom, cfg.mailOutbox);
    server::Api api(cfg, store, blobs, &publisher, mailer);
    if (!api.init(&error)) {
        fprintf(stderr, "nubo-server: %s\n", qPrintable(error));
        return 1;
    }

    auto http = makeServer(cfg);
    if (!http) {
        fprintf(stderr, "nubo-server: cannot load the TLS certificate %s and key %s (scripts/server.sh creates them)\n",
            qPrintable(cfg.tlsCert), qPrintable(cfg.tlsKey));
        return 1;
    }
    const int threads = cfg.threads;
    http->new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
    http->set_payload_max_length(size_t(cfg.uploadLimit + 256 * 1024));
    http->set_tcp_nodelay(true); // replies are written in pieces; Nagle would hold them back
    http->set_read_timeout(60, 0);
    http->set_write_timeout(60, 0);
    server::Api::installLogger(*http);
    api.install(*http);
    int port = cfg.listenPort;
    if (port == 0)
        port = http->bind_to_any_port(cfg.listenAddress.toStdString());
    else if (!http->bind_to_port(cfg.listenAddress.toStdString(), port))
        port = -1;
    if (port <= 0) {
        fprintf(stderr, "nubo-server: cannot listen on %s:%d\n", qPrintable(cfg.listenAddress), cfg.listenPort);
        return 1;
    }

    std::unique_ptr<httplib::Server> pages;
    std::thread pagesThread;
    if (cfg.developerPort > 0) {
        pages = makeServer(cfg);
        if (pages) {
            server::Api::installLogger(*pages);
            api.installPages(*pages);
            if (pages->bind_to_port(cfg.listenAddress.toStdString(), cfg.developerPort))
                pagesThread = std::thread([&pages] { pages->listen_after_bind(); });
            else
                qWarning("pages: cannot listen on port %d; the developer page is not served", cfg.developerPort);
        }
    }

    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        http->stop();
        if (pages)
            pages->stop();
    });
    stopper.detach();

    fprintf(stderr, "nubo-server %s listening on %s://%s:%d (%s)\n", NUBO_SERVER_VERSION, cfg.tls ? "https" : "http",
        qPrintable(cfg.listenAddress), port, qPrintable(store.describe()));
    fflush(stderr);
    http->listen_after_bind();
    if (pagesThread.joinable()) {
        pages->stop();
        pagesThread.join();
    }
    fprintf(stderr, "nubo-server stopped\n");
    return 0;
}
