// bench_login: the sign-in round trip of the client's own request path against a private
// nubo-server on loopback: the whole flow (service key, then the sealed proof) and the login
// request alone, p50/p90/max over N runs. Runs under a temporary HOME, never the user's own.
// Usage: NUBO_SOURCE_DIR=<repo> NUBO_BUILD_DIR=<build> bench_login [runs]
#include "bench/support/benchserver.h"
#include "bench/support/benchsupport.h"
#include "config/cliputils.h"
#include "net/accountclient.h"
#include "net/accountrequests.h"
#include "net/tls.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

// Percentile 1.0 is the maximum; all three come from benchsupport::percentile over the same
// samples.
void report(const char* what, const std::vector<double>& ms)
{
    using benchsupport::percentile;
    std::printf("%-28s runs %4zu  p50 %7.2f ms  p90 %7.2f ms  max %7.2f ms\n", what, ms.size(), percentile(ms, 0.5),
        percentile(ms, 0.9), percentile(ms, 1.0));
}

} // namespace

int main(int argc, char** argv)
{
    const benchsupport::ThrowAwayHome home;
    if (!home.isValid())
        return 1;
    QCoreApplication app(argc, argv);
    // The run count comes from argv[1], 100 by default.
    const int runs = benchsupport::countArgument(argc, argv, 1, 100);

    servertest::ServerFixture fixture(QStringLiteral("sqlite"));
    if (!benchsupport::startServer(fixture))
        return 1;
    // The client is pointed at the fixture's URL and its CA; reloadTrust comes after setting
    // extra_ca_file so the loopback server's certificate is accepted.
    clipUtils::setValue(QStringLiteral("service_url"), fixture.baseUrl());
    clipUtils::setValue(QStringLiteral("extra_ca_file"), fixture.dataDir() + QStringLiteral("/tls/ca.crt"));
    net::reloadTrust();

    const QString email = QStringLiteral("bench@example.com");
    const QString password = QStringLiteral("bench password");
    net::AccountClient client;
    std::optional<net::Outcome> out;
    // The account is registered once; every run below signs in to it.
    client.registerAccount(email, password, [&](const net::Outcome& o) { out = o; });
    if (!benchsupport::waitUntil([&] { return out.has_value(); }, 30000) || !out->ok()) {
        std::fprintf(stderr, "registration failed\n");
        return 1;
    }

    std::vector<double> flow, loginOnly;
    QElapsedTimer timer;
    for (int i = 0; i < runs; ++i) {
        // Signing out first makes each run a full sign-in; the time covers signIn up to its
        // callback.
        client.signOut();
        out.reset();
        timer.start();
        client.signIn(email, password, [&](const net::Outcome& o) { out = o; });
        if (!benchsupport::waitUntil([&] { return out.has_value(); }, 30000) || !out->ok()) {
            std::fprintf(stderr, "sign-in %d failed\n", i);
            return 1;
        }
        flow.push_back(double(timer.nsecsElapsed()) / 1e6);

        // The login request on its own, without the service-key step; its handler schedules its
        // deletion, and done becomes true only for non-null response data, so a null answer ends
        // in the 30 s timeout and a failure.
        auto* request = new CLoginRequest;
        request->setUsername(email);
        request->setPassword(password);
        bool done = false;
        QObject::connect(request, &CBaseRequest::responseData, [&](CBaseRequest* r, const QVariant& v) {
            done = !v.isNull();
            r->deleteLater();
        });
        timer.start();
        request->start();
        if (!benchsupport::waitUntil([&] { return done; }, 30000)) {
            std::fprintf(stderr, "login %d failed\n", i);
            return 1;
        }
        loginOnly.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("nubo-server on loopback (SQLite), a new TLS connection per request as the client makes it\n");
    report("sign-in (public_key+login)", flow);
    report("login_v2/ request alone", loginOnly);
    return 0;
}
