// bench_soak: convergence of three real clients of one account (each on a private Xvfb display
// and home) through a private nubo-server and mosquitto on loopback. N random operations (copy,
// delete, favourite on/off, clear) spread over the three, with a server SIGKILL + restart and a
// broker restart in the middle; then the histories (id, favourite) of the three are compared:
// the number of divergent rows and the time to converge after the last operation, first with
// no help, then after one `sync` on each client.
// Usage: NUBO_BUILD_DIR=<build> NUBO_SOURCE_DIR=<repo> bench_soak [operations]
#include "tests/support/waits.h"
#include "tests/twodev/twodevharness.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

using twodev::Device;

namespace {

using Rows = QMap<QString, bool>; // id -> favourite

// The history (id -> favourite) and the favourites (id -> true) of a device together: an item
// that is a favourite on one device may be kept there only among the favourites on another
// (a clear keeps favourites, and favourites arrive as favourites).
Rows rowsOf(Device& d, bool withFavourites = true)
{
    Rows rows;
    const QJsonArray items = d.list();
    for (const auto& v : items) {
        const QJsonObject o = v.toObject();
        rows.insert(o.value(QStringLiteral("id")).toString(), o.value(QStringLiteral("favourite")).toBool());
    }
    if (!withFavourites)
        return rows;
    const QJsonArray favourites
        = QJsonDocument::fromJson(d.command({QStringLiteral("list"), QStringLiteral("--favourites"),
                                                QStringLiteral("--limit"), QStringLiteral("1000")})
                                      .out)
              .array();
    for (const auto& v : favourites)
        rows.insert(v.toObject().value(QStringLiteral("id")).toString(), true);
    return rows;
}

// Rows that are not the same on every device: in the union but not identical everywhere.
int divergent(const QList<Rows>& all)
{
    QSet<QString> ids;
    for (const Rows& r : all)
        for (auto it = r.begin(); it != r.end(); ++it)
            ids.insert(it.key());
    int n = 0;
    for (const QString& id : ids) {
        bool same = true;
        for (const Rows& r : all)
            same = same && r.contains(id) && r.value(id) == all.first().value(id);
        n += !same;
    }
    return n;
}

// One line per divergent row: on which device it is, and whether it is a favourite there.
void describe(const QList<Rows>& all, const QList<Device*>& devices)
{
    QSet<QString> ids;
    for (const Rows& r : all)
        for (auto it = r.begin(); it != r.end(); ++it)
            ids.insert(it.key());
    for (const QString& id : ids) {
        QString line;
        bool same = true;
        for (int i = 0; i < all.size(); ++i) {
            same = same && all[i].contains(id) && all[i].value(id) == all.first().value(id);
            line += QStringLiteral(" %1:%2").arg(devices[i]->label(),
                all[i].contains(id) ? (all[i].value(id) ? QStringLiteral("fav") : QStringLiteral("yes"))
                                    : QStringLiteral("--"));
        }
        if (!same)
            std::printf("  divergent %s%s\n", qPrintable(id.left(8)), qPrintable(line));
    }
}

QList<Rows> snapshot(const QList<Device*>& devices)
{
    QList<Rows> all;
    for (Device* d : devices)
        all.append(rowsOf(*d));
    return all;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    if (qEnvironmentVariableIntValue("NUBO_KEEP_HOME")) { // the clients' logs, to see why rows diverged
        dir.setAutoRemove(false);
        std::printf("homes and logs kept in %s\n", qPrintable(dir.path()));
    }
    twodev::enterTestHome(dir.path() + QStringLiteral("/home"));
    QCoreApplication app(argc, argv);
    const int operations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;

    twodev::Harness harness;
    QString error;
    const QString email = QStringLiteral("soak@example.org");
    const QByteArray password = "soak pass 1234", pin = "246802";
    Device* c = nullptr;
    if (!harness.start(&error) || !harness.signUpBoth(email, password, pin, &error)
        || !(c = harness.addSignedInDevice(QStringLiteral("C"), email, password, pin, &error))) {
        std::fprintf(stderr, "set-up: %s\n", qPrintable(error));
        return 1;
    }
    const QList<Device*> devices{&harness.a(), &harness.b(), c};
    QRandomGenerator rng(2026);
    QFile trace(dir.path() + QStringLiteral("/operations.log")); // what was done where, for diagnosis
    trace.open(QIODevice::WriteOnly);
    QElapsedTimer clock;
    clock.start();
    auto note = [&](int i, const Device& d, const char* op, const QString& id) {
        trace.write(QStringLiteral("%1 %2 %3 %4 %5\n")
                        .arg(clock.elapsed())
                        .arg(i)
                        .arg(d.label(), QLatin1String(op), id)
                        .toUtf8());
        trace.flush();
    };
    int copies = 0, deletes = 0, favourites = 0, clears = 0, failed = 0;
    QElapsedTimer run;
    run.start();
    for (int i = 0; i < operations; ++i) {
        if (i == operations * 2 / 5) {
            trace.write("server killed and restarted\n");
            harness.server().killServer();
            if (!harness.server().startServer(&error))
                std::fprintf(stderr, "server restart: %s\n", qPrintable(error));
        }
        if (i == operations * 7 / 10)
            trace.write("broker restarted\n");
        if (i == operations * 7 / 10 && !harness.server().restartBroker(&error))
            std::fprintf(stderr, "broker restart: %s\n", qPrintable(error));
        Device& d = *devices[rng.bounded(int(devices.size()))];
        const int roll = rng.bounded(100);
        if (roll < 55) {
            const QByteArray text = "soak " + QByteArray::number(i) + ' ' + QByteArray::number(rng.generate());
            const QString id = QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
            ++copies;
            note(i, d, "copy", id);
            if (!d.setClipboard(text) || !testsupport::waitFor([&] { return rowsOf(d, false).contains(id); }, 10000))
                ++failed;
            continue;
        }
        const Rows rows = rowsOf(d, false);
        if (rows.isEmpty())
            continue;
        const QString id = rows.keys().at(rng.bounded(int(rows.size())));
        twodev::CommandResult r;
        if (roll < 75) {
            ++favourites;
            note(i, d, rows.value(id) ? "fav-off" : "fav-on", id);
            r = d.command(
                {QStringLiteral("favourite"), id, rows.value(id) ? QStringLiteral("off") : QStringLiteral("on")});
        } else if (roll < 99) {
            ++deletes;
            note(i, d, "delete", id);
            r = d.command({QStringLiteral("delete"), id});
        } else {
            ++clears;
            note(i, d, "clear", QString());
            r = d.command({QStringLiteral("clear")});
        }
        if (r.exitCode != 0) {
            ++failed;
            std::printf("  op %d on %s refused: %s", i, qPrintable(d.label()), r.err.constData());
        }
    }
    const double opsSeconds = double(run.elapsed()) / 1000.0;

    QElapsedTimer settle;
    settle.start();
    QList<Rows> all;
    const bool byItself = testsupport::waitFor(
        [&] {
            all = snapshot(devices);
            return divergent(all) == 0;
        },
        60000);
    const double selfMs = double(settle.elapsed());
    const int leftByItself = divergent(all);
    if (!byItself)
        describe(all, devices);
    double syncedMs = 0;
    int leftAfterSync = leftByItself;
    if (!byItself) {
        QElapsedTimer again;
        again.start();
        for (Device* d : devices)
            d->command({QStringLiteral("sync"), QStringLiteral("--timeout"), QStringLiteral("60")}, {}, 90000);
        testsupport::waitFor(
            [&] {
                all = snapshot(devices);
                return divergent(all) == 0;
            },
            60000);
        syncedMs = double(again.elapsed());
        leftAfterSync = divergent(all);
    }
    std::printf("operations %d in %.1f s: copies %d, favourite toggles %d, deletes %d, clears %d, refused/failed %d\n",
        operations, opsSeconds, copies, favourites, deletes, clears, failed);
    std::printf("rows per device:");
    for (const Rows& r : std::as_const(all))
        std::printf(" %lld", static_cast<long long>(r.size()));
    std::printf("\n");
    if (byItself)
        std::printf("converged by itself %.0f ms after the last operation: 0 divergent rows\n", selfMs);
    else
        std::printf("by itself after 60 s: %d divergent rows; after one sync on each: %d divergent rows (%.0f ms)\n",
            leftByItself, leftAfterSync, syncedMs);
    return leftAfterSync == 0 ? 0 : 1;
}
