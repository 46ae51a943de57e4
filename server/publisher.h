// Publisher: the server's own MQTT client, which publishes the change notices ("history_delete",
// "history_upload_file", "history_clear") on "user_id_<uid>" at QoS 0. libmosquitto's own
// thread keeps the connection and reconnects. Rule: publishing never blocks a request; a notice
// that cannot be sent is logged and dropped (devices catch up with their next pull).
#pragma once

#include <QJsonObject>
#include <QString>
#include <atomic>

struct mosquitto;

namespace server {

class Publisher {
public:
    Publisher(const QString& host, int port, const QString& user, const QString& password);
    ~Publisher();
    // Starts the connection; waits up to `waitMs` for it (0 = do not wait).
    bool start(int waitMs);
    bool connected() const { return connected_; }
    bool publish(qint64 accountId, const QString& protocol, const QJsonObject& data);
    // Subscribes to the probe topic our broker plug-in refuses even to this server: 128 when it
    // was refused (our plug-in runs), the granted QoS otherwise, -1 without an answer.
    int probeAcl(int waitMs);
    static constexpr const char* kProbeTopic = "nubo/acl-probe";

private:
    static void onConnect(struct mosquitto*, void* self, int rc);
    static void onDisconnect(struct mosquitto*, void* self, int rc);
    static void onSubscribe(struct mosquitto*, void* self, int mid, int count, const int* granted);
    QString host_;
    int port_;
    QString user_;
    QString password_;
    struct mosquitto* mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<int> probeGranted_{-1};
};

} // namespace server
