// ServerFixture: a private nubo-server with its own mosquitto (and, for the PostgreSQL runs, its
// own PostgreSQL cluster) on free loopback ports, started from the real programs and scripts;
// plus the client side the tests need: HTTPS calls shaped exactly like nubo-desk's, the key
// records and sealed proofs of the client's cryptography, and an MQTT device that subscribes.
// A second nubo-server process can run beside the first on the same database, data folder and
// broker, as a deployment with several processes behind one name would.
// Rule: everything runs under a temporary folder and is stopped by the destructor. call() and
// raw() may run on worker threads (each such request uses a network manager of its own); the
// other members belong to the thread that made the fixture.
#pragma once

#include "tests/support/mqttdevice.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace servertest {

struct Reply {
    int status = 0; // HTTP status, 0 on a transport error
    QByteArray body;
    QJsonObject json; // empty unless the body is a JSON object
    int code() const { return json.value(QStringLiteral("code")).toInt(-99999); }
};

// One signed-in (or not yet) installation of the client.
struct Device {
    QString deviceToken; // 32 hex, also the MQTT client id
    QString userToken;
    qint64 userId = 0;
    QString keyHash; // sent in the common query while the device holds a key
    QString cipherHash;
};

struct KeyMaterial {
    QByteArray key; // 32 bytes
    qint64 keyTimestamp = 0;
    QByteArray pinDigest; // 32 bytes
    QJsonObject dict; // the key dictionary sent to the server
};

class ServerFixture {
public:
    // database: "sqlite" or "postgres"; extraIni is appended to the server's configuration.
    explicit ServerFixture(const QString& database, const QString& extraIni = {});
    ~ServerFixture();

    // Before start(): "deny" lets only devices that present the broker password of their sign-in
    // on the broker (the shared broker account is refused); the default allows both.
    void setSharedDevices(const QString& rule) { sharedDevices_ = rule; }
    bool start(QString* error);
    bool startServer(QString* error); // (re)starts nubo-server only
    void killServer(); // SIGKILL: nothing gets a chance to flush
    bool restartBroker(QString* error); // stops mosquitto (SIGTERM) and starts it again
    QString serverLog() const; // the current server process's log so far
    QString baseUrl() const { return QStringLiteral("https://localhost:%1/").arg(httpsPort_); }
    // A second nubo-server on ports of its own, sharing the database, data folder and broker;
    // `extraIni` is appended to its configuration (after the fixture's own extra settings).
    // Starting it again first stops the running one.
    bool startSecondServer(const QString& extraIni, QString* error);
    void stopSecondServer();
    QString secondServerLog() const;
    QString secondBaseUrl() const { return QStringLiteral("https://localhost:%1/").arg(secondHttpsPort_); }
    QString tempDir() const { return dir_.path(); } // the fixture's private folder
    int mqttPort() const { return mqttPort_; }
    QString dataDir() const { return dir_.path() + QStringLiteral("/data"); }
    QString databaseUrl() const { return dbUrl_; }
    bool postgres() const { return database_ == QLatin1String("postgres"); }

    // A request as the client builds it: path + common query (+ key hashes) + user token + extra.
    Reply call(const QString& method, const QString& path, const Device& d, const QString& extra = {},
        const QByteArray& body = {}, bool withUserToken = true);
    // The same request to another server process: `base` is baseUrl() or secondBaseUrl().
    Reply callAt(const QString& base, const QString& method, const QString& path, const Device& d,
        const QString& extra = {}, const QByteArray& body = {}, bool withUserToken = true);
    Reply raw(const QString& method, const QString& url, const QByteArray& body,
        const QList<QPair<QByteArray, QByteArray>>& headers);
    // The client's multipart upload form to the token's host.
    Reply upload(const QJsonObject& token, const QByteArray& file);

    // Runs `nubo-server --config <this fixture's file> args...` with `input` on standard input.
    int runCommand(const QStringList& args, const QByteArray& input, QString* output);

    // Executes SQL on the server's database (tests change expiry times with it).
    bool sql(const QString& statement, const QVariantList& binds = {});

    static QString newDeviceToken();
    static QString md5hex(const QString& text);
    QByteArray serverPublicKey();
    QString seal(const QByteArray& plain); // Base64(crypto_box_seal(plain, server key))
    bool registerDevice(Device* d, const QString& email, const QString& password);
    bool login(Device* d, const QString& email, const QString& password);

    static KeyMaterial newKey(const QString& pin);
    static KeyMaterial changePin(const KeyMaterial& k, const QString& newPin);
    static QString pinHash(const QString& pin);
    static QString encryptedPreview(const QString& text); // Base64(header ‖ stream cipher)

private:
    bool runScript(const QStringList& args, QString* out, QString* error,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
    bool writeConfig(const QString& file, int httpsPort, int pagesPort, const QString& extra);
    // Starts nubo-server with `ini`, logging to `log`; true once the process runs, has logged
    // that it listens and accepts connections on `port`.
    bool startBroker(QString* error);
    bool launch(std::unique_ptr<QProcess>* process, const QString& ini, const QString& log, int port, QString* error);
    QString database_;
    QString extraIni_;
    QTemporaryDir dir_;
    int httpsPort_ = 0;
    int pagesPort_ = 0;
    int mqttPort_ = 0;
    int mqttTlsPort_ = 0;
    int pgPort_ = 0;
    QString dbUrl_;
    QString brokerPassword_;
    QString sharedDevices_;
    std::unique_ptr<QProcess> broker_;
    std::unique_ptr<QProcess> server_;
    std::unique_ptr<QProcess> secondServer_;
    int secondHttpsPort_ = 0;
    bool pgStarted_ = false;
    std::unique_ptr<QNetworkAccessManager> nam_;
    QByteArray serverKey_;
};

// Waits, processing events, until `condition` holds; the same as testsupport::waitFor.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs);

} // namespace servertest
