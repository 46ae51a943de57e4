// clip::mqtt: the notification channel. Keeps one libmosquitto client connected to the broker
// while a user is signed in, subscribes to the account's topic "user_id_<id>" on every
// (re)connect, and hands each message of that topic to the GUI thread, where its
// ChannelMessageHandler applies it.
//
// Rules a maintainer must not break:
//  - the network loop and every library callback run on the "mqtt" queue's thread: they touch
//    only the flags below (under m_lock, the binary semaphore), the settings and copies of the
//    payloads; the store, the clipboard and every QObject signal are reached from the GUI thread;
//  - with the default settings the link is TLS with the broker's certificate verified (system
//    CAs + extra_ca_file) before the client id (the device token) or the password is sent;
//  - never call into the library while holding m_lock: mosquitto_disconnect() runs the
//    disconnect callback on the calling thread, which takes the lock itself.
#pragma once

#include "app/dispatch.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <atomic>

struct mosquitto;
struct mosquitto_message;

class ChannelMessageHandler;

namespace clip {

class mqtt : public QObject {
    Q_OBJECT
public:
    // Must be created on the GUI thread (Singleton<clip::mqtt> at start-up, after
    // MessageHandleManager).
    mqtt();
    ~mqtt() override;

    // (Re)creates the library client with this device's token as client id.
    void create_client();
    // Starts the channel when a user is signed in and it is not running yet. While it runs under
    // another account's topic (a new sign-in), it starts over with the current one.
    void connect();
    // Ends the connection cleanly (MQTT DISCONNECT) and stops reconnecting.
    void disconnect();
    // disconnect(), then waits up to `timeoutMs` for the network loop to end (quit).
    bool disconnectAndWait(int timeoutMs);
    // Drops the current connection and connects again at once (resume, network change); the
    // same as connect() when nothing runs.
    void reconnect();
    // Follows the signed-in state: connect() while signed in, disconnect() otherwise.
    void followAccount();

    // A connection job is under way: connecting, connected, or the library reconnecting.
    bool is_running() const;
    void set_running(bool running);
    // Connected and subscribed to the account's topic.
    bool is_connected() const;
    // When the channel last lost (or first started looking for) its connection; invalid while
    // connected or stopped.
    QDateTime disconnectedSince() const;

    ChannelMessageHandler* handler() const { return m_handler; }

    // Library callbacks (network-loop thread).
    void subscribe_user_topic(int result);
    void subscribed(int grantedQos);
    void disconnect_on(int reason);
    void message_arrived(const mosquitto_message* message);

    // Applies one message; GUI thread.
    void handle_message(const QByteArray& payload);

signals:
    // GUI thread. `connected`: subscribed to the account's topic; false when the connection was
    // lost, refused, or ended.
    void connectionChanged(bool connected);
    // GUI thread: subscribed again after the connection had been lost or restarted; messages
    // sent meanwhile were missed, so the history should be pulled.
    void resubscribed();

private:
    void runLoop(); // the connect job, on the "mqtt" queue
    bool configureClient(QString* host, int* port);
    void scheduleRetry();
    void setConnected(bool connected, bool notify);
    QString currentTopic() const;

    struct mosquitto* handle = nullptr;
    // mosquitto_tls_opts_set once per handle: the library drops (leaks) the strings of an earlier
    // call on the same handle.
    bool m_tlsOptionsSet = false;
    ChannelMessageHandler* m_handler = nullptr;
    dispatch::semaphore m_lock{1};
    dispatch::queue m_queue{"mqtt"};
    dispatch::group m_loopDone;
    // Guarded by m_lock:
    bool running = false;
    bool m_loopActive = false; // a connect job is posted or its loop runs
    bool m_restart = false; // the loop should connect again once it ended
    bool m_stopRequested = false; // disconnect() was called: do not retry
    bool m_connected = false;
    bool m_everSubscribed = false;
    QString m_subscribedTopic;
    QDateTime m_disconnectedSince;
    int m_retrySeconds = 5;
    QString m_lastError; // the last connection failure logged, so a retry does not repeat it
};

} // namespace clip
