// CommandServer: the local command socket of the running client. It accepts connections from
// the same user only, reads one size-limited JSON request per connection and hands it to
// CommandHandlers, whose answer it writes back before closing the connection.
//
// Rules a maintainer must not break:
//  - the peer's user id comes from the kernel (SO_PEERCRED) and is checked before a byte of the
//    request is read; another user gets a refusal and nothing else;
//  - a request over kMaxRequestBytes, one that is not a JSON object, or one that does not arrive
//    in time is answered with an error and changes nothing;
//  - the socket lives in the owner-only runtime directory; the start-up code holds the
//    single-instance lock, so a socket file already there is a stale one and is replaced.
#pragma once

#include "cli/clienthooks.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QJsonObject;

namespace cli {

class CommandHandlers;

class CommandServer : public QObject {
public:
    // Who is at the other end of a connection (a socket descriptor); empty when unknown.
    using PeerUidSource = std::function<std::optional<unsigned>(qintptr descriptor)>;

    explicit CommandServer(ClientHooks hooks, QObject* parent = nullptr);
    ~CommandServer() override;

    // Listens on `path`; false with `error` set when it cannot.
    bool listen(const QString& path, QString* error);
    QString path() const;

    // The peer check's source of truth; the kernel's answer unless a test replaces it.
    void setPeerUidSource(PeerUidSource source);
    // A connection that has not sent a whole request within this time is answered with an
    // error and closed (10 s unless changed).
    void setRequestTimeout(int milliseconds);
    // Connections served at the same time; more are refused until one ends.
    static constexpr int kMaxConnections = 16;

private:
    void acceptPending();
    void readRequest(QLocalSocket* socket);
    void deliver(QLocalSocket* socket, const QJsonObject& answer);

    QLocalServer* m_server = nullptr;
    CommandHandlers* m_handlers = nullptr;
    PeerUidSource m_peerUid;
    QHash<QLocalSocket*, QByteArray> m_buffers; // requests still arriving
    int m_open = 0;
    int m_requestTimeoutMs = 10000;
};

} // namespace cli
