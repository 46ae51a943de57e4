// DeviceDriver: starts one sync_device process (one installation of the client in a HOME of
// its own) and exchanges its line-based JSON commands. Used by the two-device sync tests.
// Rule: every wait has a deadline; a device that does not answer in time fails the call.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <memory>

class DeviceDriver {
public:
    explicit DeviceDriver(const QString& home) : m_home(home) { }
    ~DeviceDriver() { stop(); }

    bool start();
    void stop();
    bool running() const { return m_process && m_process->state() == QProcess::Running; }
    QString home() const { return m_home; }

    // Sends one command and returns its answer; {"ok": false, "error": ...} on a timeout.
    QJsonObject call(const QJsonObject& command, int timeoutMs = 90000);
    QJsonObject call(const QString& name, QJsonObject args = {}, int timeoutMs = 90000)
    {
        args.insert(QStringLiteral("cmd"), name);
        return call(args, timeoutMs);
    }

    // Every stored row, newest first.
    QJsonArray rows() { return call(QStringLiteral("rows")).value(QStringLiteral("rows")).toArray(); }
    // The row of `hash` in `category`, or an empty object.
    QJsonObject row(const QString& hash, const QString& category = QStringLiteral("history"));
    QString log() const;

private:
    QString m_home;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_buffer;
};
