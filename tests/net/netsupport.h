// Helpers of the service-client tests: point the client at a private nubo-server, run one
// callback-based flow to its end with a deadline, and keep every log line for the checks that
// no secret reached the log.
#pragma once

#include "config/cliputils.h"
#include "net/outcome.h"
#include "net/tls.h"
#include "tests/support/serverfixture.h"

#include <QMutex>
#include <QStringList>
#include <QTest>

#include <optional>

namespace nettest {

inline QStringList& logLines()
{
    static QStringList lines;
    return lines;
}

inline void keepLog()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        static QMutex mutex;
        QMutexLocker lock(&mutex);
        logLines().append(text);
    });
}

// The lines that contain `secret` (expected: none).
inline QStringList linesWith(const QString& secret)
{
    QStringList hits;
    for (const QString& line : logLines())
        if (!secret.isEmpty() && line.contains(secret))
            hits << line;
    return hits;
}

// The client trusts the fixture's CA and talks to `baseUrl`.
inline void useServer(servertest::ServerFixture& fixture, const QString& baseUrl)
{
    clipUtils::setValue(QStringLiteral("service_url"), baseUrl);
    clipUtils::setValue(QStringLiteral("extra_ca_file"), fixture.dataDir() + QStringLiteral("/tls/ca.crt"));
    net::reloadTrust();
}

// Runs a flow that reports through an OutcomeHandler; a default Outcome of kind Cancelled with
// the message "timeout" when nothing arrived within the deadline.
inline net::Outcome run(const std::function<void(net::OutcomeHandler)>& call, int timeoutMs = 30000)
{
    std::optional<net::Outcome> result;
    call([&](const net::Outcome& o) { result = o; });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, timeoutMs)) {
        net::Outcome timeout;
        timeout.kind = net::Outcome::Kind::Cancelled;
        timeout.message = QStringLiteral("timeout");
        return timeout;
    }
    return *result;
}

} // namespace nettest
