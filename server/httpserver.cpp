#include "server/httpserver.h"

#include "server/apicontext.h"
#include "server/logtext.h"
#include "server/validate.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QIODevice>
#include <httplib.h>
#include <thread>

namespace server {

namespace {
thread_local QElapsedTimer requestTimer;
}

struct HttpServer::Impl {
    const http::Router& router;
    const ServerConfig& cfg;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
};

HttpServer::HttpServer(const http::Router& router, const ServerConfig& config)
    : d(new Impl{router, config, nullptr, {}, 0})
{
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::port() const { return d->port; }

bool HttpServer::start(const QString& address, int port, QString* error)
{
    if (!d->cfg.tls) {
        d->server = std::make_unique<httplib::Server>();
    } else {
        auto s = std::make_unique<httplib::SSLServer>(
            d->cfg.tlsCert.toLocal8Bit().constData(), d->cfg.tlsKey.toLocal8Bit().constData());
        if (!s->is_valid()) {
            *error = QStringLiteral("cannot load the TLS certificate %1 and key %2 (scripts/server.sh creates them)")
                         .arg(d->cfg.tlsCert, d->cfg.tlsKey);
            return false;
        }
        d->server = std::move(s);
    }
    httplib::Server& http = *d->server;
    const int threads = d->cfg.threads;
    http.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
    http.set_payload_max_length(size_t(d->cfg.uploadLimit + 256 * 1024));
    http.set_tcp_nodelay(true);
    http.set_read_timeout(60, 0);
    http.set_write_timeout(60, 0);
    http.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        requestTimer.start();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        const qint64 us = requestTimer.isValid() ? requestTimer.nsecsElapsed() / 1000 : 0;
        fprintf(stderr, "%s %s %s %d %.1fms\n", qPrintable(QDateTime::currentDateTimeUtc().toString(Qt::ISODate)),
            logtext::escaped(req.method).constData(), logtext::escaped(req.path).constData(), res.status,
            double(us) / 1000.0);
    });
    http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        qWarning("internal error on %s %s", logtext::escaped(req.method).constData(),
            logtext::escaped(req.path).constData());
        res.status = 500;
        res.set_content("{\"code\":-30}", "application/json");
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            const std::string body = "{\"code\":" + std::to_string(res.status == 413 ? kTooLarge : kNotFound) + "}";
            res.set_content(body, "application/json");
        }
    });
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
        http::Request in;
        in.method = req.method;
        in.path = req.path;
        in.remoteAddr = req.remote_addr;
        in.query = validate::parseQuery(req.target);
        in.body = req.body;
        in.contentType = req.get_header_value("Content-Type");
        in.multipart = req.is_multipart_form_data();
        for (const auto& [name, file] : req.files)
            if (!in.form.contains(QString::fromStdString(name)))
                in.form.insert(QString::fromStdString(name), QByteArray::fromStdString(file.content));
        const http::Route* route = d->router.find(req.method, req.path);
        http::Response out;
        if (!route) {
            replyCode(out, 404, kNotFound);
        } else {
            route->handler(in, out);
        }
        res.status = out.status;
        for (const auto& [k, v] : out.headers)
            res.set_header(k.c_str(), v.c_str());
        if (out.file) {
            std::shared_ptr<QIODevice> file = out.file;
            res.set_content_provider(size_t(out.fileSize), out.contentType.c_str(),
                [file](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (!file->seek(qint64(offset)))
                        return false;
                    const QByteArray chunk = file->read(qint64(qMin<size_t>(length, 256 * 1024)));
                    if (chunk.isEmpty())
                        return false;
                    sink.write(chunk.constData(), size_t(chunk.size()));
                    return true;
                });
        } else {
            res.set_content(out.body.constData(), size_t(out.body.size()), out.contentType.c_str());
        }
    };
    http.Get(".*", dispatch);
    http.Post(".*", dispatch);
    http.Put(".*", dispatch);
    http.Delete(".*", dispatch);
    int bound = port;
    if (port == 0)
        bound = http.bind_to_any_port(address.toStdString());
    else if (!http.bind_to_port(address.toStdString(), port))
        bound = -1;
    if (bound <= 0) {
        *error = QStringLiteral("cannot listen on %1:%2").arg(address).arg(port);
        return false;
    }
    d->port = bound;
    d->thread = std::thread([this] { d->server->listen_after_bind(); });
    return true;
}

void HttpServer::stop()
{
    if (d->server)
        d->server->stop();
    if (d->thread.joinable())
        d->thread.join();
}

} // namespace server
