#include "cli/commandserver.h"

#include "cli/commandhandlers.h"
#include "cli/protocol.h"
#include "platform/peeruid.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

namespace cli {

namespace {

// Per-connection state, kept on the socket itself (the request bytes are in m_buffers).
const char* const kHandledProperty = "nuboHandled"; // the request was read and handed on
const char* const kAnsweredProperty = "nuboAnswered";
// How long an answered connection may stay open before the server closes it.
constexpr int kLingerMs = 2000;

} // namespace

CommandServer::CommandServer(ClientHooks hooks, QObject* parent)
    : QObject(parent),
      m_server(new QLocalServer(this)),
      m_handlers(new CommandHandlers(std::move(hooks), this)),
      m_peerUid([](qintptr descriptor) { return platform::peerUid(descriptor); })
{
    connect(m_server, &QLocalServer::newConnection, this, &CommandServer::acceptPending);
}

CommandServer::~CommandServer() = default;

bool CommandServer::listen(const QString& path, QString* error)
{
    // Only this process may own the name (the single-instance lock says so): a file left there
    // by a nubo-desk that ended without closing it is removed.
    QLocalServer::removeServer(path);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (m_server->listen(path))
        return true;
    if (error)
        *error = QStringLiteral("the command socket %1 cannot listen: %2").arg(path, m_server->errorString());
    return false;
}

QString CommandServer::path() const { return m_server->fullServerName(); }

void CommandServer::setPeerUidSource(PeerUidSource source) { m_peerUid = std::move(source); }

void CommandServer::setRequestTimeout(int milliseconds) { m_requestTimeoutMs = milliseconds; }

void CommandServer::acceptPending()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        ++m_open;
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this, socket] {
            --m_open;
            m_buffers.remove(socket);
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });

        const std::optional<unsigned> uid = m_peerUid(socket->socketDescriptor());
        if (!uid || *uid != platform::currentUid()) {
            qWarning().noquote() << "command socket: refused a connection of"
                                 << (uid ? QStringLiteral("user id %1").arg(*uid) : QStringLiteral("an unknown user"));
            deliver(
                socket, errorAnswer(kExitFailed, QStringLiteral("refused: this nubo-desk belongs to another user")));
            continue;
        }
        if (m_open > kMaxConnections) {
            qWarning("command socket: too many connections at once; one refused");
            deliver(socket, errorAnswer(kExitFailed, QStringLiteral("refused: too many commands at once")));
            continue;
        }
        QTimer::singleShot(m_requestTimeoutMs, socket, [this, socket] {
            if (!socket->property(kHandledProperty).toBool())
                deliver(socket, errorAnswer(kExitFailed, QStringLiteral("no complete request in time")));
        });
        if (socket->bytesAvailable() > 0)
            readRequest(socket);
    }
}

void CommandServer::readRequest(QLocalSocket* socket)
{
    if (socket->property(kAnsweredProperty).toBool() || socket->property(kHandledProperty).toBool()) {
        socket->readAll(); // one request per connection: the rest is not read
        return;
    }
    QByteArray& pending = m_buffers[socket];
    const qsizetype searchFrom = pending.size();
    pending += socket->read(kMaxRequestBytes + 1 - pending.size());
    const qsizetype end = pending.indexOf('\n', searchFrom);
    if (end < 0) {
        if (pending.size() > kMaxRequestBytes) {
            qWarning("command socket: a request over %lld bytes was refused", kMaxRequestBytes);
            m_buffers.remove(socket);
            deliver(socket, errorAnswer(kExitFailed, QStringLiteral("refused: the request is too large")));
        }
        return;
    }
    const QByteArray buffer = pending.left(end);
    m_buffers.remove(socket);
    socket->setProperty(kHandledProperty, true);

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(buffer, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        qWarning("command socket: a malformed request was refused");
        deliver(socket, errorAnswer(kExitUsage, QStringLiteral("malformed request: not a JSON object")));
        return;
    }
    QPointer<QLocalSocket> target(socket);
    m_handlers->handle(document.object(), [this, target](const QJsonObject& answer) {
        if (target)
            deliver(target, answer);
    });
}

void CommandServer::deliver(QLocalSocket* socket, const QJsonObject& answer)
{
    if (socket->property(kAnsweredProperty).toBool())
        return;
    socket->setProperty(kAnsweredProperty, true);
    if (socket->state() != QLocalSocket::ConnectedState) {
        socket->deleteLater();
        return;
    }
    // Unread input at close would reset the connection and could cost the peer its answer: the
    // input is drained (also what still comes, see readRequest), and the peer closes first once it
    // has read the answer. One that does not is closed after a short while.
    socket->readAll();
    socket->write(encodeMessage(answer));
    socket->flush();
    QTimer::singleShot(kLingerMs, socket, [socket] { socket->disconnectFromServer(); });
}

} // namespace cli
