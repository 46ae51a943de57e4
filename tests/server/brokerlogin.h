// BrokerLogin: a device's MQTT connection with a user name and password of the test's choice
// (the shared fixture's MqttDevice always names itself "pubclient"): connects, subscribes and
// collects messages, each step waiting for the broker's answer with a deadline.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <mosquitto.h>

namespace servertest {

class BrokerLogin {
public:
    BrokerLogin(int port, const QString& clientId, const QString& user, const QString& password)
    {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(clientId.toUtf8().constData(), true, this);
        mosquitto_username_pw_set(mosq_, user.toUtf8().constData(), password.toUtf8().constData());
        mosquitto_connect_callback_set(
            mosq_, [](mosquitto*, void* self, int rc) { static_cast<BrokerLogin*>(self)->connack_ = rc; });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int n, const int* granted) {
            static_cast<BrokerLogin*>(self)->granted_ = n > 0 ? granted[0] : 128;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            static_cast<BrokerLogin*>(self)->messages_
                << QByteArray(static_cast<const char*>(m->payload), m->payloadlen);
        });
        port_ = port;
    }
    ~BrokerLogin()
    {
        mosquitto_disconnect(mosq_);
        mosquitto_destroy(mosq_);
    }
    BrokerLogin(const BrokerLogin&) = delete;
    BrokerLogin& operator=(const BrokerLogin&) = delete;

    // The broker's CONNACK code: 0 accepted, 5 not authorised; -1 without an answer.
    int connect(int timeoutMs = 10000)
    {
        if (mosquitto_connect(mosq_, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS)
            return -1;
        pump([&] { return connack_ >= 0; }, timeoutMs);
        return connack_;
    }
    // The granted QoS, 128 when refused, -1 without an answer.
    int subscribe(const QString& topic, int timeoutMs = 10000)
    {
        granted_ = -1;
        mosquitto_subscribe(mosq_, nullptr, topic.toUtf8().constData(), 0);
        pump([&] { return granted_ >= 0; }, timeoutMs);
        return granted_;
    }
    // Waits until a message containing `text` arrived.
    bool waitForMessage(const QByteArray& text, int timeoutMs)
    {
        return pump(
            [&] {
                for (const QByteArray& m : messages_)
                    if (m.contains(text))
                        return true;
                return false;
            },
            timeoutMs);
    }
    const QList<QByteArray>& messages() const { return messages_; }

private:
    template <typename F> bool pump(F done, int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < timeoutMs)
            if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS)
                break;
        return done();
    }
    mosquitto* mosq_ = nullptr;
    int port_ = 0;
    int connack_ = -1;
    int granted_ = -1;
    QList<QByteArray> messages_;
};

} // namespace servertest
