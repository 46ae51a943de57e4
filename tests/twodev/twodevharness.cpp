/*
 * Starts, drives and tears down the processes of a two-device client test: Display runs Xvfb and
 * openbox, Device runs one nubo-desk client with its own home and display, and Harness starts the
 * server fixture and then the devices. A Device is used in the order startDisplay, configure,
 * start; only then do command, the clipboard helpers and the xdotool helpers reach its client.
 * Every wait polls through testsupport::waitFor with a timeout and reports failure as false, an
 * empty value or nullptr, with text in *error where given. Clipboard owner processes stay alive in
 * m_owners until stopOwners, and the destructors kill whatever is still running.
 */
#include "tests/twodev/twodevharness.h"

#include "tests/support/testhome.h"
#include "tests/support/waits.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <optional>

namespace twodev {

// Each XDG variable becomes a folder named after the variable itself, e.g. home "/tmp/h" gives
// XDG_CONFIG_HOME "/tmp/h/XDG_CONFIG_HOME"; no folder is created here, and Device::environment
// uses different names (.config, .cache and so on).
void enterTestHome(const QString& home)
{
    qputenv("HOME", home.toUtf8());
    qputenv("NUBO_TEST_HOME", home.toUtf8());
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        qputenv(var, (home + QLatin1Char('/') + QLatin1String(var)).toUtf8());
}

namespace {

// A null pointer is a no-op; a running process is killed and given up to 10 s to end; the pointer
// is always null afterwards, so a second call does nothing.
void killProcess(std::unique_ptr<QProcess>& p)
{
    if (!p)
        return;
    if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(10000);
    }
    p.reset();
}

} // namespace

// The window manager goes first, then the X server it is a client of.
Display::~Display()
{
    killProcess(m_wm);
    killProcess(m_xvfb);
}

bool Display::start(QString* error)
{
    // -displayfd 1: Xvfb picks a free display number and writes it to standard output once it
    // accepts clients, so no fixed number is needed and nothing is polled.
    m_xvfb = std::make_unique<QProcess>();
    m_xvfb->setProcessChannelMode(QProcess::SeparateChannels);
    m_xvfb->start(QStringLiteral("Xvfb"),
        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
            QStringLiteral("1920x1080x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    // Collects standard output across polls, because the display number and its newline may arrive
    // in separate reads.
    QByteArray out;
    const bool ready = testsupport::waitFor(
        [&] {
            out += m_xvfb->readAllStandardOutput();
            // Also stops waiting when Xvfb has ended, so a failed start is not waited out for the
            // full 30 s.
            return out.contains('\n') || m_xvfb->state() == QProcess::NotRunning;
        },
        30000);
    // Ready without a newline means Xvfb ended before naming a display; stderr is read to say why.
    if (!ready || !out.contains('\n')) {
        *error = QStringLiteral("Xvfb did not start: ") + QString::fromUtf8(m_xvfb->readAllStandardError());
        return false;
    }
    // E.g. output "7\n" gives the display name ":7", which every later process on this display
    // uses.
    m_name = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
    m_wm = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_name);
    m_wm->setProcessEnvironment(env);
    m_wm->setStandardOutputFile(QProcess::nullDevice());
    m_wm->setStandardErrorFile(QProcess::nullDevice());
    m_wm->start(QStringLiteral("openbox"), {});
    // Only waits for the process to run, not for openbox to manage windows.
    if (!m_wm->waitForStarted(10000)) {
        *error = QStringLiteral("openbox did not start");
        return false;
    }
    return true;
}

Device::~Device()
{
    // Owners first, then the client, which is killed outright, not sent `quit` as stop() does.
    stopOwners();
    if (running())
        m_client->kill();
    killProcess(m_client);
}

void Device::stopOwners()
{
    for (auto& p : m_owners)
        killProcess(p);
    m_owners.clear();
}

// Every child of this device (client, command-line calls and X tools) gets this same environment,
// so they share one home, one runtime folder and one display; the display must already be started
// for DISPLAY to be non-empty.
QProcessEnvironment Device::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_home + QStringLiteral("/.local/state"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home + QStringLiteral("/run"));
    env.insert(QStringLiteral("NUBO_TEST_HOME"), m_home);
    env.insert(QStringLiteral("DISPLAY"), m_display.name());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}

bool Device::configure(const servertest::ServerFixture& fixture)
{
    // A fresh installation each run: an earlier run's account points at a server that is gone.
    QDir(m_home).removeRecursively();
    // The runtime folder is recreated with owner-only access, the mode the XDG runtime folder is
    // expected to have.
    QDir().mkpath(m_home + QStringLiteral("/run"));
    QFile::setPermissions(m_home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The whole home was just removed, including client.out and earlier screenshots; QSettings
    // writes the settings file and its folders on sync().
    QSettings settings(m_home + QStringLiteral("/.config/orvelan/nubo-desk.conf"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("service_url"), fixture.baseUrl());
    settings.setValue(QStringLiteral("mqtt_host"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("mqtt_tls"), 0);
    // What arrives from the other device is put on this display's clipboard.
    settings.setValue(QStringLiteral("auto_set_clipboard"), 1);
    // Copied files are kept local by default; these devices sync them.
    settings.setValue(QStringLiteral("file_as_secert"), 0);
    settings.setValue(QStringLiteral("mqtt_port"), fixture.mqttPort());
    settings.setValue(QStringLiteral("extra_ca_file"), fixture.dataDir() + QStringLiteral("/tls/ca.crt"));
    settings.sync();
    // True only when the file was written without a QSettings error.
    return settings.status() == QSettings::NoError;
}

bool Device::start(QString* error)
{
    m_client = std::make_unique<QProcess>();
    m_client->setProcessEnvironment(environment());
    // Both streams are appended to one file in the home, which logText() reads back.
    m_client->setStandardOutputFile(m_home + QStringLiteral("/client.out"), QIODevice::Append);
    m_client->setStandardErrorFile(m_home + QStringLiteral("/client.out"), QIODevice::Append);
    m_client->start(testsupport::builtProgram(QStringLiteral("nubo-desk")), {});
    // Until the process is started its state is Starting, which `running()` would take for an
    // early end.
    if (!m_client->waitForStarted(30000)) {
        *error = m_label + QStringLiteral(": the client could not be started: ") + m_client->errorString();
        return false;
    }
    // Each try runs `status` with a 5 s limit; the loop also ends as soon as the client process is
    // gone, so a crash is reported rather than waited out for 60 s.
    const bool up = testsupport::waitFor(
        [&] { return !running() || command({QStringLiteral("status")}, {}, 5000).exitCode == 0; }, 60000);
    // The message tells a client that never answered apart from one that ended, and adds its log.
    if (!up || !running()) {
        *error = m_label
            + (running() ? QStringLiteral(": the client did not answer `status`\n")
                         : QStringLiteral(": the client ended with exit code %1 (%2)\n")
                               .arg(m_client->exitCode())
                               .arg(m_client->errorString()))
            + logText();
        return false;
    }
    return true;
}

void Device::stop()
{
    // Owners are stopped even when the client is already gone.
    stopOwners();
    if (!running())
        return;
    // `quit` is sent by a separate command-line call; the client then has 15 s to end before it is
    // killed.
    command({QStringLiteral("quit")}, {}, 10000);
    if (!m_client->waitForFinished(15000))
        m_client->kill();
    killProcess(m_client);
}

// Runs a separate nubo-desk process with the device's environment; exitCode stays -1 when it
// cannot start, runs past timeoutMs or crashes, and only stderr is kept after a timeout.
CommandResult Device::command(const QStringList& args, const QByteArray& input, int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(testsupport::builtProgram(QStringLiteral("nubo-desk")), args);
    CommandResult r;
    if (!p.waitForStarted(10000))
        return r;
    // Closing the write channel gives the program end-of-input after the given bytes, e.g. a
    // password followed by '\n'.
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        r.err = p.readAllStandardError();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// A failed command or output that is not a JSON object gives an empty object, so every flag read
// from it is false.
QJsonObject Device::status() { return QJsonDocument::fromJson(command({QStringLiteral("status")}).out).object(); }

// Empty array when the output is not a JSON array.
QJsonArray Device::list(int limit)
{
    return QJsonDocument::fromJson(
        command({QStringLiteral("list"), QStringLiteral("--limit"), QString::number(limit)}).out)
        .array();
}

// Unlike offer(), earlier owners are not stopped first; each successful call adds one xclip
// process to m_owners.
bool Device::setClipboard(const QByteArray& data, const QString& mimeType)
{
    // xclip stays in the foreground (-quiet) while it owns the selection, so it is ours to stop.
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = environment();
    p->setProcessEnvironment(env);
    p->start(QStringLiteral("xclip"),
        {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
            mimeType, QStringLiteral("-i")});
    if (!p->waitForStarted(10000))
        return false;
    p->write(data);
    p->closeWriteChannel();
    // Owned once xclip has read all of its input; waiting for the bytes to be written is enough
    // for the copy to be on its way, the caller waits for its effect.
    if (!p->waitForBytesWritten(30000) && p->bytesToWrite() > 0)
        return false;
    m_owners.push_back(std::move(p));
    return true;
}

bool Device::offer(const QByteArray& commandLine)
{
    // The owner program comes from NUBO_CLIPOWNER when set, else from the build folder named by
    // NUBO_BUILD_DIR.
    QString program = qEnvironmentVariable("NUBO_CLIPOWNER");
    if (program.isEmpty()) // the benchmarks: the owner program of the build
        program = qEnvironmentVariable("NUBO_BUILD_DIR") + QStringLiteral("/tests/capture/capture_clipowner");
    stopOwners(); // one owner at a time: the new copy replaces the previous one
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(environment());
    p->start(program, {});
    if (!p->waitForStarted(10000))
        return false;
    // The program reads one newline-terminated command line.
    p->write(commandLine + '\n');
    // It says "ready" once it runs, then "ok ..." once it owns the clipboard with the copy.
    QByteArray answer;
    const bool ok = testsupport::waitFor(
        [&] {
            answer += p->readAllStandardOutput();
            // "ok" counts at the start or after a newline, so "ready\nok secret" matches while an
            // "ok" inside another word does not.
            return answer.startsWith("ok") || answer.contains("\nok") || p->state() == QProcess::NotRunning;
        },
        30000);
    // An owner that has ended cannot hold the clipboard, so that is a failure even after "ok".
    if (!ok || p->state() == QProcess::NotRunning)
        return false;
    m_owners.push_back(std::move(p));
    return true;
}

namespace {

// Runs a short X tool on the device's display; its standard output, or nothing on failure.
std::optional<QByteArray> runTool(const QProcessEnvironment& env, const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    // Each tool gets 20 s; a timeout, a crash or a non-zero exit all give nullopt, while a
    // successful run with empty output still has a value.
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(5000);
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return p.readAllStandardOutput();
}

} // namespace

bool Device::keys(const QStringList& names)
{
    // 40 ms between key presses; true only when xdotool exits with 0.
    return runTool(environment(), QStringLiteral("xdotool"),
        QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("40")} + names)
        .has_value();
}

bool Device::type(const QString& text)
{
    // Types the text with 30 ms between characters.
    return runTool(environment(), QStringLiteral("xdotool"),
        {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text})
        .has_value();
}

bool Device::focusWindow(const QString& title, int atLeast, int timeoutMs)
{
    // The window manager's list of managed windows and each one's UTF-8 title (message boxes
    // carry their title only there, not in the old WM_NAME).
    const QProcessEnvironment env = environment();
    QStringList ids;
    const bool found = testsupport::waitFor(
        [&] {
            // Each poll rebuilds the list from scratch, so windows that have closed drop out.
            ids.clear();
            const auto list
                = runTool(env, QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST")});
            if (!list)
                return false;
            static const QRegularExpression idPattern(QStringLiteral("0x[0-9a-fA-F]+"));
            for (auto it = idPattern.globalMatch(QString::fromLatin1(*list)); it.hasNext();) {
                const QString id = it.next().captured();
                // One xprop call per managed window reads its UTF-8 title.
                const auto name = runTool(
                    env, QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_NAME")});
                // The title must end the xprop line exactly, e.g. `_NET_WM_NAME(UTF8_STRING) =
                // "Settings"` matches "Settings" but not "Settings 2".
                if (name && QString::fromUtf8(*name).trimmed().endsWith(QStringLiteral(" = \"%1\"").arg(title)))
                    ids.append(id);
            }
            // Keeps polling until at least `atLeast` windows share the title.
            return ids.size() >= atLeast;
        },
        timeoutMs);
    if (!found)
        return false;
    // Window ids grow with creation: the last is the newest.
    std::sort(ids.begin(), ids.end(),
        [](const QString& x, const QString& y) { return x.toULongLong(nullptr, 16) < y.toULongLong(nullptr, 16); });
    // xdotool gets the id in decimal; --sync waits until the window is active.
    return runTool(env, QStringLiteral("xdotool"),
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"),
            QString::number(ids.last().toULongLong(nullptr, 16))})
        .has_value();
}

bool Device::popUpMenu()
{
    const QProcessEnvironment env = environment();
    // Counts visible windows of class nubo-desk as lines of xdotool output; a failed search counts
    // as 0.
    auto shown = [&] {
        const auto out = runTool(env, QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                QStringLiteral("nubo-desk")});
        return out ? int(out->count('\n')) : 0;
    };
    // The count before `menu` is the baseline, so windows already shown, such as the settings
    // window, do not count as the menu.
    const int before = shown();
    if (command({QStringLiteral("menu")}).exitCode != 0)
        return false;
    return testsupport::waitFor([&] { return shown() > before; }, 20000);
}

QString Device::screenshot(const QString& name)
{
    const QString path = m_home + QLatin1Char('/') + name + QStringLiteral(".png");
    // The tool's result is ignored: the path is returned even when no image was written.
    runTool(environment(), QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path});
    return path;
}

QByteArray Device::clipboard(const QString& mimeType)
{
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(QStringLiteral("xclip"),
        {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"), mimeType,
            QStringLiteral("-o")});
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
        return {};
    }
    // Empty on a timeout or a non-zero exit, which cannot be told apart from a clipboard holding
    // empty data.
    return p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
}

QString Device::logText() const
{
    // The client's stdout and stderr in full, then only the last 20000 characters of its log file.
    return testsupport::readFile(m_home + QStringLiteral("/client.out")) + QLatin1Char('\n')
        + testsupport::readFile(m_home + QStringLiteral("/Documents/ZEvadarovu/log.txt")).right(20000);
}

// The fixture is only built here; start() runs it.
Harness::Harness(const QString& database) : m_server(std::make_unique<servertest::ServerFixture>(database)) { }

Harness::~Harness()
{
    // Devices end before the server, so no client is left running against a stopped service.
    m_more.clear();
    m_a.reset();
    m_b.reset();
    m_server.reset();
}

bool Harness::start(QString* error)
{
    // The clients must log in to the broker with the credentials of their own sign-in.
    m_server->setSharedDevices(QStringLiteral("deny"));
    if (!m_server->start(error))
        return false;
    const QString home = testsupport::home();
    m_a = std::make_unique<Device>(QStringLiteral("A"), home + QStringLiteral("/deviceA"));
    m_b = std::make_unique<Device>(QStringLiteral("B"), home + QStringLiteral("/deviceB"));
    // A is fully started before B; on a failure the devices already created stay owned and are
    // cleaned up by the destructor.
    for (Device* d : {m_a.get(), m_b.get()}) {
        if (!d->startDisplay(error))
            return false;
        if (!d->configure(*m_server)) {
            *error = d->label() + QStringLiteral(": cannot write the settings");
            return false;
        }
        if (!d->start(error))
            return false;
    }
    return true;
}

namespace {

// Runs `steps` (device, arguments, standard input) in order, then waits until every device of
// `devices` is signed in, keyed and connected to the channel.
struct Step {
    // The device whose command line runs the step.
    Device* device;
    QStringList args;
    QByteArray input;
};

// Stops at the first step with a non-zero exit code, naming the device, the arguments and its
// stderr; then each device gets up to 30 s for all three status flags.
bool runSteps(const QList<Step>& steps, const QList<Device*>& devices, QString* error)
{
    for (const auto& step : steps) {
        const CommandResult r = step.device->command(step.args, step.input);
        if (r.exitCode != 0) {
            *error = QStringLiteral("%1: %2 failed: %3")
                         .arg(step.device->label(), step.args.join(QLatin1Char(' ')), QString::fromUtf8(r.err));
            return false;
        }
    }
    for (Device* d : devices) {
        const bool ready = testsupport::waitFor(
            [d] {
                const QJsonObject s = d->status();
                return s.value(QStringLiteral("signed_in")).toBool() && s.value(QStringLiteral("key_active")).toBool()
                    && s.value(QStringLiteral("channel_connected")).toBool();
            },
            30000);
        if (!ready) {
            *error = d->label() + QStringLiteral(": not signed in, keyed and connected\n") + d->logText();
            return false;
        }
    }
    return true;
}

} // namespace

Device* Harness::addSignedInDevice(
    const QString& label, const QString& email, const QByteArray& password, const QByteArray& pin, QString* error)
{
    // The home is "device" plus the label under the test home, e.g. ".../deviceC".
    auto d = std::make_unique<Device>(label, testsupport::home() + QStringLiteral("/device") + label);
    if (!d->startDisplay(error))
        return nullptr;
    if (!d->configure(*m_server)) {
        *error = label + QStringLiteral(": cannot write the settings");
        return nullptr;
    }
    if (!d->start(error))
        return nullptr;
    Device* device = d.get();
    // Ownership moves to the harness before signing in, so a device that fails to sign in still
    // runs until the harness is destroyed.
    m_more.push_back(std::move(d));
    // Signs in to an existing account, then activates the key with the PIN, both read from
    // standard input.
    if (!runSteps({{device, {QStringLiteral("login"), email}, password + '\n'},
                      {device, {QStringLiteral("encryption"), QStringLiteral("activate")}, pin + '\n'}},
            {device}, error))
        return nullptr;
    return device;
}

bool Harness::signUpBoth(const QString& email, const QByteArray& password, const QByteArray& pin, QString* error)
{
    // A registers first because the account B signs in to is the one A's register step creates;
    // the key is activated on A before B.
    return runSteps({{m_a.get(), {QStringLiteral("register"), email}, password + '\n'},
                        {m_b.get(), {QStringLiteral("login"), email}, password + '\n'},
                        {m_a.get(), {QStringLiteral("encryption"), QStringLiteral("activate")}, pin + '\n'},
                        {m_b.get(), {QStringLiteral("encryption"), QStringLiteral("activate")}, pin + '\n'}},
        {m_a.get(), m_b.get()}, error);
}

QList<QByteArray> Harness::serverStoredBytes()
{
    QList<QByteArray> all;
    // Walks the fixture's temporary folder recursively, hidden files included; files that cannot
    // be opened are left out silently.
    QDirIterator it(m_server->tempDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".log")))
            continue; // the processes' own logs, not what the service stores
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            all.append(f.readAll());
    }
    return all;
}

} // namespace twodev
