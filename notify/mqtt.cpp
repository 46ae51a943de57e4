#include "notify/mqtt.h"

#include "config/cliputils.h"
#include "notify/channelmessagehandler.h"

#include <QFile>
#include <QHostAddress>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <mutex>

namespace clip {

namespace {

// The binary semaphore used as the lock of the channel's flags.
class Locked {
public:
    explicit Locked(const dispatch::semaphore& s) : m_s(s) { m_s.wait(dispatch::TIME_FOREVER); }
    ~Locked() { m_s.signal(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    const dispatch::semaphore& m_s;
};

constexpr int kKeepAliveSeconds = 60;
// The library reconnects by itself after 1 s, then every 4 s: a restarted broker is found again
// within a few seconds without hammering one that stays down.
constexpr unsigned kReconnectDelay = 1;
constexpr unsigned kReconnectDelayMax = 4;
// When the network loop ended by itself (a fatal error), connect() is tried again after this
// delay, doubling up to the maximum while the failures go on.
constexpr int kRetrySeconds = 5;
constexpr int kRetrySecondsMax = 60;

void ensureLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The library's own diagnostics (TLS failures name the certificate problem); warnings and
// errors go to the log, the rest is dropped.
void onLog(struct mosquitto*, void*, int level, const char* text)
{
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))
        qWarning("mqtt: %s", text);
}

bool isLoopback(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

mqtt::mqtt() : m_handler(new ChannelMessageHandler(this))
{
    ensureLibrary();
    create_client();
}

mqtt::~mqtt()
{
    if (!disconnectAndWait(10000)) {
        // The loop still uses the handle; leaking it is the only safe choice left.
        qWarning("mqtt: the network loop did not end; the client is left behind");
        return;
    }
    if (handle)
        mosquitto_destroy(handle);
    handle = nullptr;
}

void mqtt::create_client()
{
    if (handle) {
        mosquitto_destroy(handle);
        handle = nullptr;
    }
    const QByteArray clientId = clipUtils::deviceToken().toUtf8();
    handle = mosquitto_new(clientId.constData(), true, this);
    m_tlsOptionsSet = false;
    if (!handle) {
        qWarning("mqtt: the client could not be created");
        return;
    }
    // The loop runs on a thread of its own while disconnect() comes from the GUI thread: the
    // library must lock its state (without this, a sign-out or quit during a TLS read could free
    // the same buffer twice).
    mosquitto_threaded_set(handle, true);
    mosquitto_connect_callback_set(
        handle, [](struct mosquitto*, void* self, int rc) { static_cast<mqtt*>(self)->subscribe_user_topic(rc); });
    mosquitto_disconnect_callback_set(
        handle, [](struct mosquitto*, void* self, int rc) { static_cast<mqtt*>(self)->disconnect_on(rc); });
    mosquitto_message_callback_set(handle, [](struct mosquitto*, void* self, const struct mosquitto_message* m) {
        static_cast<mqtt*>(self)->message_arrived(m);
    });
    mosquitto_subscribe_callback_set(handle, [](struct mosquitto*, void* self, int, int count, const int* granted) {
        static_cast<mqtt*>(self)->subscribed(count > 0 && granted ? granted[0] : 128);
    });
    mosquitto_log_callback_set(handle, &onLog);
}

bool mqtt::is_running() const
{
    Locked lock(m_lock);
    return running;
}

void mqtt::set_running(bool value)
{
    Locked lock(m_lock);
    running = value;
}

bool mqtt::is_connected() const
{
    Locked lock(m_lock);
    return m_connected;
}

QDateTime mqtt::disconnectedSince() const
{
    Locked lock(m_lock);
    return m_disconnectedSince;
}

QString mqtt::currentTopic() const { return QStringLiteral("user_id_") + clipUtils::userId(); }

void mqtt::connect()
{
    if (!clipUtils::isLogin() || !handle)
        return;
    const QString topic = currentTopic();
    bool restartForTopic = false;
    {
        Locked lock(m_lock);
        if (m_loopActive) {
            // A loop that is still ending after disconnect(): connect again once it ended.
            if (m_stopRequested) {
                m_stopRequested = false;
                m_restart = true;
                return;
            }
            // Running under another account's topic: start over with the current one.
            restartForTopic = m_connected && m_subscribedTopic != topic;
            if (restartForTopic)
                m_restart = true;
        }
    }
    if (restartForTopic) {
        // Outside the lock: the library may call disconnect_on() from within.
        mosquitto_disconnect(handle);
        return;
    }
    {
        Locked lock(m_lock);
        if (m_loopActive)
            return;
        m_stopRequested = false;
        m_loopActive = true;
        running = true;
        if (!m_disconnectedSince.isValid())
            m_disconnectedSince = QDateTime::currentDateTime();
    }
    m_loopDone.enter();
    m_queue.async([this] {
        runLoop();
        m_loopDone.leave();
    });
}

void mqtt::reconnect()
{
    if (!clipUtils::isLogin() || !handle)
        return;
    bool active = false;
    {
        Locked lock(m_lock);
        active = m_loopActive;
        if (active) {
            m_stopRequested = false;
            m_restart = true;
        }
    }
    if (active)
        mosquitto_disconnect(handle); // the loop ends and connects again at once
    else
        connect();
}

void mqtt::disconnect()
{
    if (!handle)
        return;
    {
        Locked lock(m_lock);
        m_stopRequested = true;
        m_restart = false;
    }
    mosquitto_disconnect(handle);
}

bool mqtt::disconnectAndWait(int timeoutMs)
{
    disconnect();
    return m_loopDone.wait(dispatch::time(dispatch::TIME_NOW, qint64(timeoutMs) * dispatch::NSEC_PER_MSEC)) == 0;
}

void mqtt::followAccount()
{
    if (clipUtils::isLogin())
        connect();
    else if (is_running())
        disconnect();
}

bool mqtt::configureClient(QString* host, int* port)
{
    *host = clipUtils::mqttHost();
    *port = clipUtils::mqttPort();
    mosquitto_reconnect_delay_set(handle, kReconnectDelay, kReconnectDelayMax, true);
    // The device's own credentials from its sign-in when the service issued them; otherwise the
    // shared broker account of the settings.
    const QString devicePassword = clipUtils::mqttDevicePassword();
    const bool own = !devicePassword.isEmpty();
    const QByteArray user = (own ? clipUtils::deviceToken() : clipUtils::mqttUserName()).toUtf8();
    const QByteArray password = (own ? devicePassword : clipUtils::mqttPassword()).toUtf8();
    mosquitto_username_pw_set(handle, user.constData(), password.constData());
    if (!clipUtils::mqttTls()) {
        if (!isLoopback(*host))
            qWarning("mqtt: TLS is turned off (mqtt_tls=0): the device token and the broker password cross the "
                     "network to %s in the clear",
                qPrintable(*host));
        return true;
    }
    // The same trust as the HTTPS client: the system's CAs and the extra CA file, when present.
    mosquitto_int_option(handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    const QString extra = clipUtils::extraCaFile();
    const QByteArray caFile = !extra.isEmpty() && QFile::exists(extra) ? QFile::encodeName(extra) : QByteArray();
    int rc = mosquitto_tls_set(handle, caFile.isEmpty() ? nullptr : caFile.constData(),
        caFile.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS && !m_tlsOptionsSet) {
        rc = mosquitto_tls_opts_set(handle, 1 /* verify the peer */, nullptr, nullptr);
        m_tlsOptionsSet = rc == MOSQ_ERR_SUCCESS;
    }
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_tls_insecure_set(handle, false); // the host name must match the certificate
    if (rc != MOSQ_ERR_SUCCESS) {
        qWarning("mqtt: TLS could not be set up (%s); not connecting", mosquitto_strerror(rc));
        return false;
    }
    return true;
}

void mqtt::runLoop()
{
    for (;;) {
        QString host;
        int port = 0;
        bool ok = clipUtils::isLogin() && configureClient(&host, &port);
        if (ok) {
            const int rc = mosquitto_connect(handle, host.toUtf8().constData(), port, kKeepAliveSeconds);
            if (rc != MOSQ_ERR_SUCCESS) {
                const QString error
                    = QStringLiteral("%1:%2: %3")
                          .arg(host)
                          .arg(port)
                          .arg(QString::fromUtf8(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
                bool report = false;
                {
                    Locked lock(m_lock);
                    report = error != m_lastError;
                    m_lastError = error;
                }
                if (report)
                    qWarning("mqtt: cannot connect to %s; retrying", qPrintable(error));
            }
            // Blocks while the library keeps the connection up and reconnects by itself; ends on
            // disconnect() and on fatal errors.
            mosquitto_loop_forever(handle, -1, 1);
        }
        bool again = false;
        bool retry = false;
        {
            Locked lock(m_lock);
            again = ok && m_restart && !m_stopRequested && clipUtils::isLogin();
            m_restart = false;
            if (!again) {
                m_loopActive = false;
                running = false;
                retry = !m_stopRequested && clipUtils::isLogin();
                if (!retry)
                    m_disconnectedSince = QDateTime();
            }
        }
        if (again)
            continue;
        setConnected(false, true);
        if (retry)
            scheduleRetry();
        return;
    }
}

void mqtt::scheduleRetry()
{
    int seconds = kRetrySeconds;
    {
        Locked lock(m_lock);
        seconds = m_retrySeconds;
        m_retrySeconds = std::min(m_retrySeconds * 2, kRetrySecondsMax);
    }
    QMetaObject::invokeMethod(
        this, [this, seconds] { QTimer::singleShot(seconds * 1000, this, &mqtt::connect); }, Qt::QueuedConnection);
}

void mqtt::setConnected(bool connected, bool notify)
{
    bool changed = false;
    bool again = false;
    {
        Locked lock(m_lock);
        changed = m_connected != connected;
        m_connected = connected;
        if (connected) {
            again = m_everSubscribed;
            m_everSubscribed = true;
            m_disconnectedSince = QDateTime();
            m_retrySeconds = kRetrySeconds;
            m_lastError.clear();
        } else if (running && !m_stopRequested && !m_disconnectedSince.isValid()) {
            m_disconnectedSince = QDateTime::currentDateTime();
        }
    }
    if (!notify)
        return;
    QMetaObject::invokeMethod(
        this,
        [this, connected, changed, again] {
            if (changed || connected)
                emit connectionChanged(connected);
            if (connected && again)
                emit resubscribed();
        },
        Qt::QueuedConnection);
}

void mqtt::subscribe_user_topic(int result)
{
    std::puts("mqtt connected");
    std::fflush(stdout);
    if (result != 0) {
        qWarning("mqtt: the broker refused the connection: %s", mosquitto_connack_string(result));
        return; // the library tries again
    }
    bool unwanted = false;
    {
        Locked lock(m_lock);
        // disconnect() or reconnect() came while the connection was still being made.
        unwanted = m_stopRequested || m_restart;
    }
    if (unwanted || !clipUtils::isLogin()) {
        mosquitto_disconnect(handle); // also a reconnect that came after the sign-out
        return;
    }
    const QString topic = currentTopic();
    set_running(true);
    int mid = 0;
    {
        Locked lock(m_lock);
        m_subscribedTopic = topic;
    }
    const int rc = mosquitto_subscribe(handle, &mid, topic.toUtf8().constData(), 0);
    if (rc != MOSQ_ERR_SUCCESS)
        qWarning("mqtt: subscribing failed: %s", mosquitto_strerror(rc));
}

void mqtt::subscribed(int grantedQos)
{
    if (grantedQos >= 128) {
        // The broker's access rules refuse this device the account's topic (a sign-in the
        // service has not recorded yet, or one that expired): start over later.
        qWarning("mqtt: the broker refused the subscription to the account's topic; retrying later");
        mosquitto_disconnect(handle); // the loop ends, and its end schedules the next attempt
        return;
    }
    std::puts("mqtt subscribe success");
    std::fflush(stdout);
    setConnected(true, true);
}

void mqtt::disconnect_on(int reason)
{
    std::puts("mqtt disconnected");
    std::fflush(stdout);
    bool expected = false;
    {
        Locked lock(m_lock);
        expected = m_stopRequested || m_restart;
        running = m_loopActive && !m_stopRequested;
    }
    if (!expected && reason != 0)
        qInfo("mqtt: connection to the broker lost (%s); reconnecting", mosquitto_strerror(reason));
    setConnected(false, true);
}

void mqtt::message_arrived(const mosquitto_message* message)
{
    if (!message || !clipUtils::isLogin())
        return;
    const QByteArray expected = currentTopic().toUtf8();
    if (!message->topic || QByteArray(message->topic) != expected)
        return;
    std::printf("mqtt on message arrived\n");
    std::fflush(stdout);
    if (message->payloadlen <= 0 || !message->payload)
        return;
    const QByteArray copy(static_cast<const char*>(message->payload), message->payloadlen);
    QMetaObject::invokeMethod(
        this, [this, copy] { handle_message(copy); }, Qt::QueuedConnection);
}

void mqtt::handle_message(const QByteArray& payload) { m_handler->handle_message(payload); }

} // namespace clip
