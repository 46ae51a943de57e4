/*
 * Maps the outcomes of net::KeyFlows onto KeyExchange results for the encryption window. translate
 * carries the flow's message across and sets Done on success and WrongPin on a refusal with code
 * 401; any other outcome keeps the result's default kind. Each asynchronous method wraps its
 * handler in a lambda that translates the outcome once, while unlock is synchronous.
 */
#include "frame/keyadapter.h"

#include "app/singleton.h"
#include "crypto/zeromanager.h"
#include "net/keyflows.h"

namespace {

KeyExchange::Result translate(const net::Outcome& out)
{
    KeyExchange::Result r;
    r.message = out.message;
    if (out.ok())
        r.kind = KeyExchange::Result::Kind::Done;
    else if (out.kind == net::Outcome::Kind::Refused && out.code == 401)
        r.kind = KeyExchange::Result::Kind::WrongPin;
    return r;
}

} // namespace

KeyAdapter::KeyAdapter() : m_flows(new net::KeyFlows(Singleton<ZeroManager>::shared(), this)) { }

void KeyAdapter::fetchServerKey(Handler done)
{
    m_flows->fetchServerKey([done](const net::Outcome& out) {
        Result r = translate(out);
        // A successful fetch answering 404 means the account has no key yet; any other success
        // carries the encrypted key under "cipher" for a later unlock. Every failure, including a
        // 401, becomes Failed here.
        if (out.ok() && out.code == 404) {
            r.kind = Result::Kind::NoKey;
        } else if (out.ok()) {
            r.kind = Result::Kind::HasKey;
            r.cipher = out.reply.value(QStringLiteral("cipher")).toMap();
        } else {
            r.kind = Result::Kind::Failed;
        }
        done(r);
    });
}

void KeyAdapter::createKey(const QString& pin, Handler done)
{
    m_flows->createKey(pin, [done](const net::Outcome& out) { done(translate(out)); });
}

KeyExchange::Result KeyAdapter::unlock(const QString& pin, const QVariantMap& cipher)
{
    return translate(m_flows->unlock(pin, cipher));
}

void KeyAdapter::changePin(const QString& currentPin, const QString& newPin, Handler done)
{
    // A wrong current PIN ends the flow with its message (the change wizard is not reopened).
    m_flows->changePin(currentPin, newPin, [done](const net::Outcome& out) {
        Result r = translate(out);
        if (r.kind == Result::Kind::WrongPin)
            r.kind = Result::Kind::Failed;
        done(r);
    });
}

void KeyAdapter::resetKey(const QString& accountPassword, const QString& newPin, Handler done)
{
    m_flows->resetKey(accountPassword, newPin, [done](const net::Outcome& out) { done(translate(out)); });
}
