/*
 * Wraps a single libmosquitto client. start() creates it, registers static callbacks that get
 * `this` as user data, connects asynchronously and starts the library's network thread. Those
 * callbacks write the atomic flags connected_ and probeGranted_, which start() and probeAcl() poll
 * every 20 ms from the calling thread. publish() queues compact JSON {protocol, data} on
 * "user_id_<id>", and the destructor disconnects, stops the loop thread and frees the client.
 */
#include "server/publisher.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>
#include <QUuid>
#include <mosquitto.h>

namespace server {

Publisher::Publisher(const QString& host, int port, const QString& user, const QString& password)
    : host_(host), port_(port), user_(user), password_(password)
{
}

Publisher::~Publisher()
{
    if (mosq_) {
        mosquitto_disconnect(mosq_);
        // Passing true forces the loop thread to stop even though it was started to reconnect on
        // its own.
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
}

void Publisher::onConnect(struct mosquitto*, void* self, int rc)
{
    auto* p = static_cast<Publisher*>(self);
    // Any non-zero connack code clears the flag, so start() keeps waiting and then reports
    // failure.
    p->connected_ = rc == 0;
    if (rc != 0)
        qWarning("mqtt: broker refused the server's connection (%s)", mosquitto_connack_string(rc));
}

void Publisher::onDisconnect(struct mosquitto*, void* self, int) { static_cast<Publisher*>(self)->connected_ = false; }

void Publisher::onSubscribe(struct mosquitto*, void* self, int, int count, const int* granted)
{
    // Only the first granted QoS is read, since probeAcl subscribes to one topic.
    if (count > 0)
        static_cast<Publisher*>(self)->probeGranted_ = granted[0];
}

int Publisher::probeAcl(int waitMs)
{
    if (!mosq_ || mosquitto_subscribe(mosq_, nullptr, kProbeTopic, 0) != MOSQ_ERR_SUCCESS)
        return -1;
    QElapsedTimer t;
    t.start();
    while (probeGranted_ < 0 && t.elapsed() < waitMs)
        QThread::msleep(20);
    const int granted = probeGranted_;
    // A refused subscription (128) leaves nothing to undo; only a granted one is unsubscribed.
    if (granted >= 0 && granted != 128)
        mosquitto_unsubscribe(mosq_, nullptr, kProbeTopic);
    return granted;
}

bool Publisher::start(int waitMs)
{
    // A function-local static makes the library initialise once per process, even with several
    // Publisher objects.
    static const int initialised = mosquitto_lib_init();
    Q_UNUSED(initialised);
    // A client id of its own per process: several server processes may publish at once.
    const QByteArray id = "nubo-server-" + QUuid::createUuid().toByteArray(QUuid::Id128).left(16);
    mosq_ = mosquitto_new(id.constData(), true, this);
    if (!mosq_)
        return false;
    mosquitto_connect_callback_set(mosq_, &Publisher::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &Publisher::onDisconnect);
    mosquitto_subscribe_callback_set(mosq_, &Publisher::onSubscribe);
    // Reconnect attempts wait 1 s, growing up to 5 s, without exponential backoff.
    mosquitto_reconnect_delay_set(mosq_, 1, 5, false);
    if (!user_.isEmpty())
        mosquitto_username_pw_set(mosq_, user_.toUtf8().constData(), password_.toUtf8().constData());
    mosquitto_connect_async(mosq_, host_.toUtf8().constData(), port_, 30);
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
        return false;
    QElapsedTimer t;
    t.start();
    // With waitMs 0 the loop is skipped and the current connection state is returned.
    while (!connected_ && t.elapsed() < waitMs)
        QThread::msleep(20);
    return connected_;
}

bool Publisher::publish(qint64 accountId, const QString& protocol, const QJsonObject& data)
{
    if (!mosq_)
        return false;
    const QByteArray topic = "user_id_" + QByteArray::number(accountId);
    const QByteArray payload
        = QJsonDocument(QJsonObject{{QStringLiteral("protocol"), protocol}, {QStringLiteral("data"), data}})
              .toJson(QJsonDocument::Compact);
    // QoS 0 and no retain flag: the library queues the message for its own thread, and nothing is
    // kept for devices that are offline.
    const int rc
        = mosquitto_publish(mosq_, nullptr, topic.constData(), int(payload.size()), payload.constData(), 0, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        qWarning("mqtt: %s for account %lld not sent: %s", qPrintable(protocol), accountId, mosquitto_strerror(rc));
        return false;
    }
    return true;
}

} // namespace server
