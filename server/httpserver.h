// HttpServer: serves one route table on one address and port, over TLS unless configured off.
// It owns every network limit (header block, body per route, connections, deadlines) so that the
// handlers only ever see complete, bounded requests.
// Rules: the listening socket is never shared (no SO_REUSEPORT): a port in use is an error.
#pragma once

#include "server/http.h"
#include "server/serverconfig.h"

#include <QString>
#include <memory>

namespace server {

class HttpServer {
public:
    HttpServer(const http::Router& router, const ServerConfig& config);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds `address`:`port` (0 = any free port) and starts serving in the background.
    bool start(const QString& address, int port, QString* error);
    int port() const;
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace server
