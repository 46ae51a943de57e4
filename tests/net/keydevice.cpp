// net_keydevice: one installation of the client for the multi-device key tests. Each run is one
// step on the device whose settings live under $HOME (which must be a test home); the result is
// one JSON line on standard output, the log goes to standard error.
//   net_keydevice setup <service_url> <ca_file>
//   net_keydevice register|signin <email> <password>
//   net_keydevice activate <pin>             (the whole activation: new key or unlock)
//   net_keydevice changepin <current> <new>
//   net_keydevice reset <account_password> <new_pin>
//   net_keydevice state | encrypt <text> | decrypt <base64>
#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "net/accountclient.h"
#include "net/keyflows.h"
#include "net/tls.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <optional>

namespace {

net::Outcome wait(const std::function<void(net::OutcomeHandler)>& call)
{
    std::optional<net::Outcome> result;
    call([&](const net::Outcome& o) { result = o; });
    QElapsedTimer timer;
    timer.start();
    while (!result && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (!result) {
        net::Outcome timeout;
        timeout.kind = net::Outcome::Kind::Cancelled;
        timeout.message = QStringLiteral("timeout");
        return timeout;
    }
    return *result;
}

const char* kindName(net::Outcome::Kind k)
{
    switch (k) {
    case net::Outcome::Kind::Ok: return "ok";
    case net::Outcome::Kind::Refused: return "refused";
    case net::Outcome::Kind::NetworkError: return "network";
    case net::Outcome::Kind::InternalError: return "internal";
    case net::Outcome::Kind::Cancelled: return "cancelled";
    }
    return "?";
}

int print(QJsonObject out)
{
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    out.insert(QStringLiteral("active"), keys->isActive());
    out.insert(QStringLiteral("key_hash"), keys->keyHash());
    out.insert(QStringLiteral("cipher_hash"), keys->cipherHash());
    out.insert(QStringLiteral("user_id"), clipUtils::userId());
    out.insert(QStringLiteral("signed_in"), clipUtils::isLogin());
    clipUtils::settings()->sync(); // the store is never destroyed: write it before the process ends
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout); // the answer is out even if the process then fails on its way out
    return 0;
}

int printOutcome(const net::Outcome& o)
{
    return print(QJsonObject{{QStringLiteral("kind"), QLatin1String(kindName(o.kind))},
        {QStringLiteral("code"), o.code}, {QStringLiteral("message"), o.message}});
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariable("HOME").contains(QLatin1String("testhome"))) {
        std::fputs("net_keydevice runs only under a test home\n", stderr);
        return 2;
    }
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return 2;
    const QString command = args.value(0);
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    net::AccountClient accounts;
    net::KeyFlows flows(keys);

    if (command == QLatin1String("setup")) {
        clipUtils::setValue(QStringLiteral("service_url"), args.value(1));
        clipUtils::setValue(QStringLiteral("extra_ca_file"), args.value(2));
        return print({});
    }
    net::reloadTrust();
    if (command == QLatin1String("register"))
        return printOutcome(wait([&](auto done) { accounts.registerAccount(args.value(1), args.value(2), done); }));
    if (command == QLatin1String("signin"))
        return printOutcome(wait([&](auto done) { accounts.signIn(args.value(1), args.value(2), done); }));
    if (command == QLatin1String("activate")) {
        const net::Outcome fetched = wait([&](auto done) { flows.fetchServerKey(done); });
        if (!fetched.ok())
            return printOutcome(fetched);
        if (fetched.code == 404)
            return printOutcome(wait([&](auto done) { flows.createKey(args.value(1), done); }));
        return printOutcome(flows.unlock(args.value(1), fetched.reply.value(QStringLiteral("cipher")).toMap()));
    }
    if (command == QLatin1String("changepin"))
        return printOutcome(wait([&](auto done) { flows.changePin(args.value(1), args.value(2), done); }));
    if (command == QLatin1String("reset"))
        return printOutcome(wait([&](auto done) { flows.resetKey(args.value(1), args.value(2), done); }));
    if (command == QLatin1String("state"))
        return print({});
    if (command == QLatin1String("encrypt"))
        return print({{QStringLiteral("text"), keys->encryptText(args.value(1))}});
    if (command == QLatin1String("decrypt")) {
        const QString plain = keys->decryptText(args.value(1));
        return print({{QStringLiteral("text"), plain.isNull() ? QJsonValue() : QJsonValue(plain)}});
    }
    std::fputs("unknown command\n", stderr);
    return 2;
}
