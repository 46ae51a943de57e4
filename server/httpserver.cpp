/*
 * Runs the route table on libmicrohttpd. start binds a numeric address itself, then hands the
 * listening socket to a daemon that calls access for every request. For each request, started
 * allocates an Exchange from the raw target. access then calls begin once when the headers are in,
 * body for each chunk of body bytes, and finish when the body is complete; completed writes one
 * log line and deletes the Exchange. begin refuses whatever it can before a byte is buffered, body
 * counts bytes against the route limit and the shared bufferedBodies budget, and queue turns a
 * Response into a library response.
 */
#include "server/httpserver.h"

#include "server/apicontext.h"
#include "server/logtext.h"
#include "server/validate.h"

#include <QElapsedTimer>
#include <QFile>
#include <QIODevice>
#include <QUrl>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace server {

namespace {

// Bytes of request bodies held in memory by all connections together; past the configured
// budget a body is refused instead of buffered.
std::atomic<qint64> bufferedBodies{0};

// What the server knows of one request between the calls libmicrohttpd makes for it.
struct Exchange {
    // Set from the URI in started, before access runs; begin splits it at the first '?' into the
    // routing path and the query.
    std::string rawTarget; // as sent: path and query, still encoded
    QElapsedTimer timer;
    // False until begin has run, which is how access tells the first call for a request from the
    // later ones.
    bool started = false;
    const http::Route* route = nullptr;
    http::Request request;
    // Largest body in bytes the route accepts, set by begin. It is 0 for Body::None, so any body
    // byte on such a route passes it.
    qint64 limit = 0;
    qint64 held = 0; // bytes counted against bufferedBodies
    MHD_PostProcessor* form = nullptr;
    // The status that was queued, printed by completed; it stays 0 when nothing was queued.
    int status = 0;
    bool formFailed = false;
    bool tooLarge = false; // the body is read and dropped, then refused with 413
    // Bytes read and thrown away since tooLarge was set; compared with drainLimit to decide when
    // to close the connection.
    qint64 dropped = 0;

    ~Exchange()
    {
        // Runs from completed, so a half-parsed form and the bytes this request holds are released
        // whether the request finished or was cut off.
        if (form)
            MHD_destroy_post_processor(form);
        bufferedBodies -= held;
    }
    // Counts `n` more body bytes; false when the route's limit or the server's budget is passed.
    bool take(size_t n, qint64 budget)
    {
        // Tested as n > limit - held so nothing is added past the limit. With limit 1000 and held
        // 990, n = 11 fails and n = 10 passes.
        if (qint64(n) > limit - held)
            return false;
        held += qint64(n);
        // held grows before the budget test, so the destructor gives back exactly what was added
        // to bufferedBodies, even when this returns false.
        if ((bufferedBodies += qint64(n)) > budget)
            return false;
        return true;
    }
};

// Gives the peer as numeric text (NI_NUMERICHOST, so no DNS lookup). Returns an empty string when
// the library or getnameinfo gives no address.
std::string peerAddress(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return {};
    char host[NI_MAXHOST] = {};
    // getnameinfo needs the exact sockaddr size, which depends on the family.
    const socklen_t len
        = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : socklen_t(sizeof(sockaddr_in));
    if (getnameinfo(info->client_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return host;
}

// Content-Length headers are counted rather than kept, so begin can refuse a request that carries
// several.
struct HeaderFacts {
    int contentLengths = 0;
    bool transferEncoding = false;
    std::string contentEncoding;
    std::string contentType;
    std::string realIp;
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* f = static_cast<HeaderFacts*>(cls);
    if (!key)
        return MHD_YES;
    // Names compare case-insensitively. Content-Type and X-Real-IP keep their first occurrence and
    // Content-Encoding keeps its last. Every call returns MHD_YES, so all headers are visited.
    if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0)
        ++f->contentLengths;
    else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0)
        f->transferEncoding = true;
    else if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_ENCODING) == 0)
        f->contentEncoding = value ? value : "";
    else if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_TYPE) == 0 && f->contentType.empty())
        f->contentType = value ? value : "";
    else if (strcasecmp(key, "X-Real-IP") == 0 && f->realIp.empty())
        f->realIp = value ? value : "";
    return MHD_YES;
}

// One multipart field's piece; fields are kept whole in memory up to the route's limit.
MHD_Result formField(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*, const char* data,
    uint64_t, size_t size)
{
    auto* x = static_cast<Exchange*>(cls);
    if (!key)
        return MHD_YES;
    const QString name = QString::fromUtf8(key);
    // Pieces of a field that arrive over several calls are appended in order under its name. The
    // file name, content type and offset the library passes are not kept.
    QByteArray& field = x->request.form[name];
    if (size > 0)
        field.append(data, qsizetype(size));
    return MHD_YES;
}

MHD_Result queue(MHD_Connection* connection, Exchange* x, const http::Response& out)
{
    MHD_Response* response = nullptr;
    // A file is streamed through a read callback in 64 KiB blocks. Otherwise the body is copied
    // into the library response (MHD_RESPMEM_MUST_COPY), so `out` may go away once this returns.
    if (out.file) {
        std::shared_ptr<QIODevice> file = out.file;
        // A heap copy of the shared_ptr keeps the device alive for as long as the library reads
        // from it; the free callback deletes that copy.
        auto* holder = new std::shared_ptr<QIODevice>(file);
        response = MHD_create_response_from_callback(
            uint64_t(out.fileSize), 64 * 1024,
            [](void* cls, uint64_t pos, char* buf, size_t max) -> ssize_t {
                auto& f = *static_cast<std::shared_ptr<QIODevice>*>(cls);
                // Seeks to pos on every call so reads follow the library's offset. A failed seek,
                // or a read of zero or fewer bytes, ends the response with an error.
                if (!f->seek(qint64(pos)))
                    return MHD_CONTENT_READER_END_WITH_ERROR;
                const qint64 n = f->read(buf, qint64(max));
                return n > 0 ? ssize_t(n) : MHD_CONTENT_READER_END_WITH_ERROR;
            },
            holder, [](void* cls) { delete static_cast<std::shared_ptr<QIODevice>*>(cls); });
    } else {
        response = MHD_create_response_from_buffer(
            size_t(out.body.size()), const_cast<char*>(out.body.constData()), MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
        return MHD_NO;
    if (!out.contentType.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, out.contentType.c_str());
    for (const auto& [k, v] : out.headers)
        MHD_add_response_header(response, k.c_str(), v.c_str());
    // Recorded for the log line in completed.
    x->status = out.status;
    const MHD_Result r = MHD_queue_response(connection, unsigned(out.status), response);
    // This drops only this function's reference; the queued response stays with the connection.
    MHD_destroy_response(response);
    return r;
}

MHD_Result queueCode(MHD_Connection* connection, Exchange* x, int status, int code, const char* why)
{
    qWarning("refused %s %s: %s", logtext::escaped(x->request.method).constData(),
        logtext::escaped(x->request.path).constData(), why);
    http::Response out;
    // replyCode gets both the HTTP status and the API code, so refusals share one body format with
    // the handlers' replies.
    replyCode(out, status, code);
    return queue(connection, x, out);
}

// The request log's time stamp (as ISO 8601 in UTC, to the second), made once per second and
// thread: the log line is written for every request.
std::array<char, 24> utcNow()
{
    // thread_local caches mean each thread formats the stamp at most once per second. The array is
    // returned by value, and the 20 characters plus a terminator fit in 24.
    thread_local time_t last = -1;
    thread_local std::array<char, 24> text{};
    const time_t t = time(nullptr);
    if (t != last) {
        tm parts{};
        gmtime_r(&t, &parts);
        strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
        last = t;
    }
    return text;
}

} // namespace

// Holds references to the router and config, so both must outlive the server. certPem and keyPem
// hold the NUL-terminated PEM text for the daemon, which is given only pointers into them.
struct HttpServer::Impl {
    Impl(const http::Router& r, const ServerConfig& c) : router(r), cfg(c) { }

    const http::Router& router;
    const ServerConfig& cfg;
    MHD_Daemon* daemon = nullptr;
    int socket = -1;
    int port = 0;
    QByteArray certPem;
    QByteArray keyPem;

    // The first call for a request: headers are in, no body byte is read yet. Everything that
    // can be refused without the body is refused here, so a refused body is never buffered.
    MHD_Result begin(MHD_Connection* connection, Exchange* x, const char* method)
    {
        x->started = true;
        x->request.method = method;
        x->request.remoteAddr = peerAddress(connection);
        // Only the part before the first '?' is percent-decoded for routing. The whole raw target
        // goes to parseQuery.
        const auto q = x->rawTarget.find('?');
        const std::string rawPath = x->rawTarget.substr(0, q);
        x->request.path = QUrl::fromPercentEncoding(QByteArray::fromStdString(rawPath)).toStdString();
        x->request.query = validate::parseQuery(x->rawTarget);

        HeaderFacts facts;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &facts);
        x->request.contentType = facts.contentType;
        // Behind our own reverse proxy every peer is the proxy; it names the client.
        if (!facts.realIp.empty() && cfg.trustedProxies.contains(QString::fromStdString(x->request.remoteAddr))) {
            unsigned char buf[sizeof(in6_addr)];
            if (inet_pton(AF_INET, facts.realIp.c_str(), buf) == 1
                || inet_pton(AF_INET6, facts.realIp.c_str(), buf) == 1)
                x->request.remoteAddr = facts.realIp;
        }
        // Two framings of one body are how requests get smuggled past a proxy: refuse them.
        if (facts.contentLengths > 1 || (facts.contentLengths > 0 && facts.transferEncoding))
            return queueCode(connection, x, 400, kBadRequest, "conflicting body length headers");
        // An absent Content-Encoding, or "identity" in any case, is accepted; every other coding
        // gets 415.
        if (!facts.contentEncoding.empty() && strcasecmp(facts.contentEncoding.c_str(), "identity") != 0)
            return queueCode(connection, x, 415, kBadRequest, "compressed request bodies are not accepted");

        // pathKnown turns a miss into 405 when some other method is routed on this path, and into
        // 404 otherwise.
        bool pathKnown = false;
        x->route = router.find(x->request.method, x->request.path, &pathKnown);
        if (!x->route)
            return queueCode(connection, x, pathKnown ? 405 : 404, kNotFound, "no such endpoint");
        switch (x->route->body) {
        case http::Body::None: x->limit = 0; break;
        case http::Body::Small: x->limit = cfg.jsonLimit; break;
        case http::Body::Upload:
            // With uploadLimit at 10 MiB, for example, limit becomes 10 MiB plus 256 KiB.
            x->limit = cfg.uploadLimit + 256 * 1024; // the file and the policy fields
            break;
        }
        // A single value is read here because duplicates were already refused. Chunked bodies have
        // no Content-Length and are caught in body instead.
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length) {
            bool ok = false;
            const qint64 n = QByteArray(length).toLongLong(&ok);
            // A value that does not parse as a whole number, or a negative one, is refused.
            if (!ok || n < 0)
                return queueCode(connection, x, 400, kBadRequest, "bad Content-Length");
            // With a route limit of 1 MiB, drainLimit is max(2 MiB, 4 MiB) = 4 MiB. A declared 3
            // MiB body is drained and then refused; a 5 MiB body is refused at once.
            if (n > x->limit) {
                // A refusal sent while the client is still sending is often lost to a reset:
                // a body up to the drain limit is read and dropped first, anything larger is
                // answered at once and the connection closed.
                if (n > drainLimit(x))
                    return queueCode(connection, x, 413, kTooLarge, "body too large");
                x->tooLarge = true;
            }
        }
        // A prefix test. Only Upload routes with a multipart/form-data type get a post processor;
        // any other body on an Upload route is kept raw in request.body.
        if (x->route->body == http::Body::Upload && facts.contentType.rfind("multipart/form-data", 0) == 0) {
            x->request.multipart = true;
            x->form = MHD_create_post_processor(connection, 64 * 1024, formField, x);
            if (!x->form)
                return queueCode(connection, x, 400, kBadRequest, "malformed multipart form");
        }
        return MHD_YES;
    }

    // Twice the route limit, but never below 4 MiB, so routes with small or zero limits can still
    // drain a modest body.
    qint64 drainLimit(const Exchange* x) const { return qMax<qint64>(2 * x->limit, 4 * 1024 * 1024); }

    MHD_Result body(Exchange* x, const char* data, size_t* size)
    {
        // Once tooLarge is set, take is no longer called. bufferedBodies stops growing and later
        // bytes are counted only in dropped.
        if (!x->tooLarge && !x->take(*size, cfg.bodyMemoryLimit))
            x->tooLarge = true;
        if (x->tooLarge) {
            x->dropped += qint64(*size);
            *size = 0;
            // Returning MHD_YES with *size set to 0 tells the library the chunk was consumed.
            if (x->dropped <= drainLimit(x))
                return MHD_YES;
            // Past the drain limit (a chunked body that goes on and on): closed, nothing more read.
            qWarning("refused %s %s: body too large; connection closed",
                logtext::escaped(x->request.method).constData(), logtext::escaped(x->request.path).constData());
            x->status = 413;
            // MHD_NO makes the library close the connection; the status is set only for the log
            // line.
            return MHD_NO;
        }
        if (x->form) {
            // A parse failure is only recorded here. The rest of the body is still read, and the
            // 400 goes out from finish.
            if (MHD_post_process(x->form, data, *size) != MHD_YES)
                x->formFailed = true;
        } else {
            x->request.body.append(data, *size);
        }
        *size = 0;
        return MHD_YES;
    }

    MHD_Result finish(MHD_Connection* connection, Exchange* x)
    {
        // Order matters here: an oversized body is refused first, then a bad form, and only then
        // does the handler run.
        if (x->tooLarge)
            return queueCode(connection, x, 413, kTooLarge, "body too large");
        if (x->formFailed)
            return queueCode(connection, x, 400, kBadRequest, "malformed multipart form");
        http::Response out;
        try {
            x->route->handler(x->request, out);
        } catch (...) {
            qWarning("internal error on %s %s", logtext::escaped(x->request.method).constData(),
                logtext::escaped(x->request.path).constData());
            // The response is reset so nothing the handler set before throwing reaches the client.
            out = http::Response();
            replyCode(out, 500, kServerError);
        }
        return queue(connection, x, out);
    }

    // *state is the Exchange that started returned; without one the connection is closed. The
    // first call goes to begin, calls carrying bytes go to body, and the final call with no bytes
    // goes to finish.
    static MHD_Result access(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
        const char* uploadData, size_t* uploadSize, void** state)
    {
        auto* self = static_cast<Impl*>(cls);
        auto* x = static_cast<Exchange*>(*state);
        if (!x)
            return MHD_NO;
        if (!x->started)
            return self->begin(connection, x, method);
        if (*uploadSize > 0)
            return self->body(x, uploadData, uploadSize);
        return self->finish(connection, x);
    }

    // Registered as the URI log callback, so it runs first for each request, and its return value
    // becomes the *state that access and completed receive.
    static void* started(void*, const char* uri, MHD_Connection*)
    {
        auto* x = new Exchange;
        x->timer.start();
        x->rawTarget = uri ? uri : "";
        return x;
    }

    static void completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode how)
    {
        // Runs for every request the library ends, including refused and dropped ones. The elapsed
        // time is measured from started.
        auto* x = static_cast<Exchange*>(*state);
        if (!x)
            return;
        *state = nullptr;
        // Never the query: it carries tokens and password digests.
        fprintf(stderr, "%s %s %s %d %.1fms%s\n", utcNow().data(), logtext::escaped(x->request.method).constData(),
            logtext::escaped(x->request.path).constData(), x->status, double(x->timer.nsecsElapsed()) / 1e6,
            how == MHD_REQUEST_TERMINATED_COMPLETED_OK ? "" : " (closed)");
        delete x;
    }

    static void log(void*, const char* fmt, va_list ap)
    {
        char text[512];
        // Library messages are cut to 511 bytes, trailing line breaks are trimmed, and the text is
        // escaped before reaching qWarning.
        vsnprintf(text, sizeof text, fmt, ap);
        std::string line(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        qWarning("http: %s", logtext::escaped(line).constData());
    }
};

HttpServer::HttpServer(const http::Router& router, const ServerConfig& config) : d(new Impl(router, config)) { }

// stop resets its handles, so the destructor may call it again after an explicit stop.
HttpServer::~HttpServer() { stop(); }

int HttpServer::port() const { return d->port; }

bool HttpServer::start(const QString& address, int port, QString* error)
{
    if (d->cfg.tls) {
        QFile cert(d->cfg.tlsCert), key(d->cfg.tlsKey);
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the TLS certificate %1 and key %2 (scripts/server.sh creates them)")
                         .arg(d->cfg.tlsCert, d->cfg.tlsKey);
            return false;
        }
        // A NUL is appended because the library takes the certificate and key as C strings.
        d->certPem = cert.readAll() + '\0';
        d->keyPem = key.readAll() + '\0';
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes host names fail. Only the first result is used.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const QByteArray host = address.toLatin1();
    const QByteArray service = QByteArray::number(port);
    if (getaddrinfo(host.constData(), service.constData(), &hints, &found) != 0 || !found) {
        *error = QStringLiteral("listen_address %1 is not a numeric address").arg(address);
        return false;
    }
    const int family = found->ai_family;
    d->socket = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR only lets a restart bind past connections in TIME_WAIT; SO_REUSEPORT is never
    // set, so a second server on this port fails here instead of sharing it.
    const int one = 1;
    if (d->socket >= 0)
        setsockopt(d->socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool bound
        = d->socket >= 0 && ::bind(d->socket, found->ai_addr, found->ai_addrlen) == 0 && ::listen(d->socket, 256) == 0;
    // errno is saved before freeaddrinfo, which could change it.
    const int err = errno;
    freeaddrinfo(found);
    if (!bound) {
        *error = err == EADDRINUSE
            ? QStringLiteral("port %1 on %2 is already in use by another program").arg(port).arg(address)
            : QStringLiteral("cannot listen on %1:%2: %3")
                  .arg(address)
                  .arg(port)
                  .arg(QString::fromLocal8Bit(strerror(err)));
        if (d->socket >= 0)
            ::close(d->socket);
        d->socket = -1;
        return false;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // With port 0 the kernel picks the port; getsockname reads the one actually bound so port()
    // can report it.
    getsockname(d->socket, reinterpret_cast<sockaddr*>(&local), &len);
    d->port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&local)->sin_port);

    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
    // The daemon is told when the socket it is handed is IPv6.
    if (family == AF_INET6)
        flags |= MHD_USE_IPv6;
    if (d->cfg.tls)
        flags |= MHD_USE_TLS;
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_LISTEN_SOCKET, d->socket, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, d->cfg.threads, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, d->cfg.maxConnections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, d->cfg.connectionsPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, d->cfg.idleTimeout, nullptr},
        // The request line and header block of one connection must fit in this.
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(d->cfg.headerLimit), nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, intptr_t(&Impl::started), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&Impl::completed), nullptr},
        {MHD_OPTION_EXTERNAL_LOGGER, intptr_t(&Impl::log), nullptr},
        {MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr},
    };
    if (d->cfg.tls) {
        // Pointers into certPem and keyPem, which stay in Impl while the daemon runs.
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, d->certPem.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, d->keyPem.data()});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    d->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::access, d.get(), MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (!d->daemon) {
        *error
            = QStringLiteral("cannot start serving on %1:%2 (TLS certificate or key unusable?)").arg(address).arg(port);
        ::close(d->socket);
        d->socket = -1;
        return false;
    }
    // The daemon now owns the socket; -1 stops stop() from closing it a second time.
    d->socket = -1; // the daemon closes it when it stops
    return true;
}

void HttpServer::stop()
{
    if (d->daemon) {
        MHD_stop_daemon(d->daemon);
        d->daemon = nullptr;
    }
    if (d->socket >= 0) {
        ::close(d->socket);
        d->socket = -1;
    }
}

} // namespace server
