// TwoDevices: a private nubo-server (with its broker) and two client installations, A and B,
// signed in to one account that holds one content key — the set-up every two-device sync test
// starts from — plus read access to what the server stored (database rows, blob files).
// Rule: everything lives under the test's temporary HOME and the fixture's temporary folder.
#pragma once

#include "tests/net/devicedriver.h"
#include "tests/support/serverfixture.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <memory>

struct ServerItem {
    qint64 id = 0;
    QString fileHash, keyHash, type, content;
    qint64 favourite = 0;
    bool deleted = false;
    bool fileReady = false;
};

class TwoDevices {
public:
    // Starts the server and both devices; B pulls once so that its later pulls fetch changes.
    bool start(QString* error);
    void stop();

    bool startDevice(std::unique_ptr<DeviceDriver>& dev, const QString& name, const servertest::Device& d);
    bool restartB() { return startDevice(b, QStringLiteral("deviceB"), devB); }

    // Every item of the account the server's database holds (deleted ones included).
    QList<ServerItem> serverItems();
    ServerItem serverItem(const QString& hash); // the live item of the hash, or an empty one
    QString blobPath(qint64 id) const;

    // A copies (a device command such as "copy_text"); returns the new item's hash once A has
    // pushed it and its file, or an empty string.
    QString copyOnA(const QString& command, const QJsonObject& args);
    bool pullOnB();

    static QString md5(const QByteArray& data);
    static QString longText(const QString& marker); // longer than a preview: its file travels

    std::unique_ptr<servertest::ServerFixture> fx;
    servertest::Device devA, devB;
    servertest::KeyMaterial key;
    std::unique_ptr<DeviceDriver> a, b;
    QTemporaryDir scratch;

private:
    QJsonObject setupOf(const servertest::Device& d) const;
};
