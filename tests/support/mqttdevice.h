// MqttDevice: an MQTT client like nubo-desk's device channel (client id = device token, user
// "pubclient"), for tests that subscribe and publish through the real broker.
// Rule: libmosquitto calls back on its own thread; everything those callbacks touch is guarded
// by mutex_.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <functional>

struct mosquitto;
struct mosquitto_message;

namespace servertest {

// An MQTT client like the device's channel: client id = device token, user "pubclient".
class MqttDevice {
public:
    MqttDevice(int port, const QString& clientId, const QString& password = QStringLiteral("Nb8pK2vQ"));
    ~MqttDevice();
    bool connect();
    // The granted QoS (0) or 128 when the broker refused the subscription; -1 on timeout.
    int subscribe(const QString& topic);
    bool publish(const QString& topic, const QByteArray& payload);
    // Waits until a message matching `match` arrived (true) or `timeoutMs` passed.
    bool waitFor(const std::function<bool(const QString& topic, const QJsonObject& msg)>& match, int timeoutMs);
    QList<QPair<QString, QJsonObject>> messages();
    // steady_clock nanoseconds at which the first matching message arrived; 0 when none did.
    qint64 arrivalNs(const std::function<bool(const QString& topic, const QJsonObject& msg)>& match);

private:
    static void onConnect(struct mosquitto*, void*, int);
    static void onSubscribe(struct mosquitto*, void*, int, int, const int*);
    static void onMessage(struct mosquitto*, void*, const struct mosquitto_message*);
    struct mosquitto* mosq_ = nullptr;
    int port_;
    QString password_;
    QMutex mutex_;
    bool connected_ = false;
    int granted_ = -1;
    QList<QPair<QString, QJsonObject>> messages_;
    QList<qint64> arrivals_;
};

} // namespace servertest
