// TwoDevHarness: one nubo-server and mosquitto (the shared ServerFixture) and two real nubo-desk
// clients, A and B, each with a HOME, XDG folders, runtime folder and X display (Xvfb + openbox)
// of its own, driven the way a user would: xclip on each display and the `nubo-desk COMMAND`
// line. Used by the two-device tests and the two-device latency benchmark.
// Rules: everything lives under the test's private home and the fixture's temporary folder;
// every process started here is killed by the destructor, also when a test fails half-way.
#pragma once

#include "tests/support/serverfixture.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace twodev {

// For a program outside CTest (the benchmarks): makes `home` this process's test home (HOME,
// NUBO_TEST_HOME and the XDG folders below it), before the application object exists.
void enterTestHome(const QString& home);

// One X display: Xvfb on a display number it picks itself, and openbox on it.
class Display {
public:
    ~Display();
    bool start(QString* error);
    QString name() const { return m_name; }

private:
    std::unique_ptr<QProcess> m_xvfb;
    std::unique_ptr<QProcess> m_wm;
    QString m_name;
};

struct CommandResult {
    int exitCode = -1; // -1: did not finish in time
    QByteArray out;
    QByteArray err;
};

// One installation of the client: its folders, its display and its process.
class Device {
public:
    Device(const QString& label, const QString& home) : m_label(label), m_home(home) { }
    ~Device();

    bool startDisplay(QString* error) { return m_display.start(error); }
    // Writes the settings that point at the fixture (service, broker, extra CA).
    bool configure(const servertest::ServerFixture& fixture);
    bool start(QString* error); // until `status` answers
    void stop(); // `quit`, then a kill if it does not end
    bool running() const { return m_client && m_client->state() == QProcess::Running; }

    CommandResult command(const QStringList& args, const QByteArray& input = {}, int timeoutMs = 60000);
    QJsonObject status();
    QJsonArray list(int limit = 1000);

    // The CLIPBOARD of this device's display, as another application sets and reads it.
    bool setClipboard(const QByteArray& data, const QString& mimeType = QStringLiteral("UTF8_STRING"));
    QByteArray clipboard(const QString& mimeType = QStringLiteral("UTF8_STRING"));
    // Copies with the test's own clipboard owner (several formats at once, as a file manager or a
    // password manager offers them): one command line of capture_clipowner, e.g. "secret <b64>".
    bool offer(const QByteArray& commandLine);

    // The display as a user at the keyboard meets it (xdotool): key names as xdotool knows them,
    // text typed a character at a time, and a top-level window found by its exact title and
    // given the focus (the newest when several share the title); false when none shows in time.
    bool keys(const QStringList& names);
    bool type(const QString& text);
    bool focusWindow(const QString& title, int atLeast = 1, int timeoutMs = 20000);
    QString screenshot(const QString& name); // the whole display as a PNG in the home; its path
    // `nubo-desk menu`, until the history menu is on the screen (it then has the keyboard).
    bool popUpMenu();

    QString home() const { return m_home; }
    QString label() const { return m_label; }
    QString logText() const; // the client's own log file and its stderr

private:
    QProcessEnvironment environment() const;
    void stopOwners();

    QString m_label;
    QString m_home;
    Display m_display;
    std::unique_ptr<QProcess> m_client;
    std::vector<std::unique_ptr<QProcess>> m_owners; // xclip processes holding a selection
};

class Harness {
public:
    explicit Harness(const QString& database = QStringLiteral("sqlite")); // or "postgres"
    ~Harness();
    bool start(QString* error); // server, broker, two displays, two clients
    // Registers `email` on A, signs in on B, activates the key on A and unlocks it on B, all by
    // the command line; true once both are signed in, keyed and connected to the channel.
    bool signUpBoth(const QString& email, const QByteArray& password, const QByteArray& pin, QString* error);
    // One more installation (C, D, ...), started, signed in to `email` and keyed with `pin`
    // after signUpBoth; nullptr with *error set when it does not come up.
    Device* addSignedInDevice(
        const QString& label, const QString& email, const QByteArray& password, const QByteArray& pin, QString* error);
    servertest::ServerFixture& server() { return *m_server; }
    Device& a() { return *m_a; }
    Device& b() { return *m_b; }

    // Every file under the server's data folder and its database, for plaintext scans.
    QList<QByteArray> serverStoredBytes();

private:
    std::unique_ptr<servertest::ServerFixture> m_server;
    std::unique_ptr<Device> m_a;
    std::unique_ptr<Device> m_b;
    std::vector<std::unique_ptr<Device>> m_more;
};

} // namespace twodev
