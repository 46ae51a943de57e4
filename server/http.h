// http: the request and reply types the endpoint handlers see, and the route table that maps a
// method and path onto a handler with the largest body it accepts. The handlers never see the
// HTTP library; httpserver.cpp turns the wire into these values.
// Rules: a route's body limit is enforced before a byte more is buffered, whatever the body's
// shape (length, chunked, none); `query` holds library-decoded values where "+" stays "+".
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QIODevice;

namespace server::http {

struct Request {
    std::string method;
    std::string path; // decoded path, no query
    std::string remoteAddr; // numeric address of the peer
    QMap<QString, QString> query; // first occurrence of each name wins
    std::string body; // empty for multipart forms (see `form`)
    std::string contentType;
    bool multipart = false;
    QMap<QString, QByteArray> form; // multipart/form-data fields, first occurrence wins
};

struct Response {
    int status = 200;
    std::string contentType;
    QByteArray body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<QIODevice> file; // streamed as the body when set (body ignored)
    qint64 fileSize = 0;

    void setContent(const QByteArray& bytes, const char* type)
    {
        body = bytes;
        contentType = type;
    }
    void setHeader(const char* name, const char* value) { headers.emplace_back(name, value); }
};

using Handler = std::function<void(const Request&, Response&)>;

// What a route accepts as a body: none, a JSON/form body up to `limit` bytes, or a multipart
// upload up to `limit` bytes.
enum class Body { None, Small, Upload };

struct Route {
    std::string method;
    std::string path;
    Body body = Body::None;
    Handler handler;
};

class Router {
public:
    void add(const char* method, const char* path, Body body, Handler handler)
    {
        routes_.push_back(Route{method, path, body, std::move(handler)});
    }
    void get(const char* path, Handler h) { add("GET", path, Body::None, std::move(h)); }
    void post(const char* path, Handler h) { add("POST", path, Body::Small, std::move(h)); }
    void put(const char* path, Handler h) { add("PUT", path, Body::Small, std::move(h)); }
    void del(const char* path, Handler h) { add("DELETE", path, Body::None, std::move(h)); }

    // The route of `method` `path`; nullptr with `pathKnown` telling 405 from 404.
    const Route* find(const std::string& method, const std::string& path, bool* pathKnown = nullptr) const
    {
        bool known = false;
        for (const Route& r : routes_) {
            if (r.path != path)
                continue;
            known = true;
            if (r.method == method || (method == "HEAD" && r.method == "GET"))
                return &r;
        }
        if (pathKnown)
            *pathKnown = known;
        return nullptr;
    }

private:
    std::vector<Route> routes_;
};

} // namespace server::http
