/*
 * A blocking libmosquitto client for tests. The constructor registers static callbacks with this
 * object as user data. connect() starts the library's network thread, and the callbacks run on
 * that thread, recording the connection state, the granted QoS, and each message with its arrival
 * time, all under mutex_. The other methods poll that shared state through testsupport::waitFor or
 * read it under the same lock. connect() must succeed before subscribe or publish can see a reply.
 * The destructor disconnects, then joins the loop before destroying the handle.
 */
#include "tests/support/mqttdevice.h"

#include "tests/support/waits.h"

#include <QJsonDocument>
#include <chrono>
#include <mosquitto.h>

namespace servertest {
// ---- MqttDevice ----

MqttDevice::MqttDevice(int port, const QString& clientId, const QString& password) : port_(port), password_(password)
{
    // A clean session is requested, and this is passed as user data so the static callbacks can
    // recover the object.
    mosq_ = mosquitto_new(clientId.toUtf8().constData(), true, this);
    mosquitto_connect_callback_set(mosq_, &MqttDevice::onConnect);
    mosquitto_subscribe_callback_set(mosq_, &MqttDevice::onSubscribe);
    mosquitto_message_callback_set(mosq_, &MqttDevice::onMessage);
    mosquitto_username_pw_set(mosq_, "pubclient", password_.toUtf8().constData());
}

MqttDevice::~MqttDevice()
{
    mosquitto_disconnect(mosq_);
    // Forces the network thread to stop and joins it, so no callback can reach the object after
    // destruction.
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

void MqttDevice::onConnect(struct mosquitto*, void* self, int rc)
{
    auto* d = static_cast<MqttDevice*>(self);
    QMutexLocker lock(&d->mutex_);
    d->connected_ = rc == 0;
}

void MqttDevice::onSubscribe(struct mosquitto*, void* self, int, int count, const int* qos)
{
    auto* d = static_cast<MqttDevice*>(self);
    QMutexLocker lock(&d->mutex_);
    // Keeps only the first granted QoS. With no entries it stores 128, the MQTT code for a refused
    // subscription.
    d->granted_ = count > 0 ? qos[0] : 128;
}

void MqttDevice::onMessage(struct mosquitto*, void* self, const struct mosquitto_message* m)
{
    auto* d = static_cast<MqttDevice*>(self);
    // The steady-clock time is taken before parsing, so parse time is not counted in the arrival.
    const qint64 at
        = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
    const QJsonObject msg
        = QJsonDocument::fromJson(QByteArray(static_cast<const char*>(m->payload), m->payloadlen)).object();
    QMutexLocker lock(&d->mutex_);
    // Both lists are appended under one lock, so index i in arrivals_ matches index i in
    // messages_, which arrivalNs relies on.
    d->arrivals_.append(at);
    d->messages_.append(qMakePair(QString::fromUtf8(m->topic), msg));
}

bool MqttDevice::connect()
{
    // The connect result is ignored; success is judged only by the callback, waiting for up to 20
    // s with a 60 s keep-alive.
    mosquitto_connect(mosq_, "127.0.0.1", port_, 60);
    mosquitto_loop_start(mosq_);
    return testsupport::waitFor(
        [&] {
            QMutexLocker lock(&mutex_);
            return connected_;
        },
        20000);
}

int MqttDevice::subscribe(const QString& topic)
{
    {
        QMutexLocker lock(&mutex_);
        // Resets the grant so that a value left by an earlier subscription is not taken as this
        // reply.
        granted_ = -1;
    }
    mosquitto_subscribe(mosq_, nullptr, topic.toUtf8().constData(), 0);
    int result = -1;
    testsupport::waitFor(
        [&] {
            QMutexLocker lock(&mutex_);
            result = granted_;
            return granted_ != -1;
        },
        20000);
    // Stays −1 if no reply arrives within 20 s.
    return result;
}

bool MqttDevice::publish(const QString& topic, const QByteArray& payload)
{
    // QoS 0, not retained; true only means the library queued the message.
    return mosquitto_publish(
               mosq_, nullptr, topic.toUtf8().constData(), int(payload.size()), payload.constData(), 0, false)
        == MOSQ_ERR_SUCCESS;
}

bool MqttDevice::waitFor(const std::function<bool(const QString&, const QJsonObject&)>& match, int timeoutMs)
{
    return testsupport::waitFor(
        [&] {
            QMutexLocker lock(&mutex_);
            // Scans every message received so far, including those that arrived before this call.
            for (const auto& m : messages_)
                if (match(m.first, m.second))
                    return true;
            return false;
        },
        timeoutMs);
}

qint64 MqttDevice::arrivalNs(const std::function<bool(const QString&, const QJsonObject&)>& match)
{
    QMutexLocker lock(&mutex_);
    for (int i = 0; i < messages_.size(); ++i)
        if (match(messages_[i].first, messages_[i].second))
            return arrivals_.value(i);
    return 0;
}

QList<QPair<QString, QJsonObject>> MqttDevice::messages()
{
    QMutexLocker lock(&mutex_);
    // Returns a copy made under the lock, so the caller can iterate it while messages keep
    // arriving.
    return messages_;
}

} // namespace servertest
