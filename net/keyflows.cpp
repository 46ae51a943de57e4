/*
 * Runs the end-to-end key flows against the service: fetching the stored key record, creating a
 * key, unlocking with a PIN, changing the PIN and resetting the archive. Each asynchronous flow
 * asks ZeroManager for a pending key dict and sends it in a request. It calls commitPending only
 * when the service answers code 0, so a refused or failed request never commits the pending key.
 * Results reach the caller as an Outcome through the done handler, except unlock, which checks
 * locally and returns its Outcome directly. The message functions supply the user-facing texts
 * these outcomes carry.
 */
#include "net/keyflows.h"

#include "crypto/zeromanager.h"
#include "net/accountrequests.h"
#include "net/keyrequests.h"

namespace net {

QString KeyFlows::activatedMessage()
{
    return QStringLiteral("端对端加密激活成功! 请牢记新的加密的PIN! "
                          "否则你只能销毁重置加密档案，但那会清空您的线上数据, 包括收藏内容！");
}

QString KeyFlows::wrongPinMessage()
{
    return QStringLiteral("PIN错误,如果你忘记了PIN,只能选择“销毁并重置加密档案”，"
                          "销毁重置加密档案会清空您的线上数据, 包括收藏内容！");
}

QString KeyFlows::wrongCurrentPinMessage()
{
    return QStringLiteral("您输入的当前PIN不正确,如果您忘记了当前的PIN, 只能选择‘重置加密档案’, "
                          "请记住, 重置加密档案会清空线上所有数据, 包括收藏的数据");
}

QString KeyFlows::resetMessage()
{
    return QStringLiteral("加密档案重置成功! 同时您的线上数据已经清空, 包括收藏内容, 请牢记新的加密的PIN!");
}

QString KeyFlows::wrongAccountPasswordMessage()
{
    return QStringLiteral("您输入的帐号登录密码有误, 如果您忘记了登录密码, 请在登录页面选择忘记密码来重置登录密码");
}

QString KeyFlows::recordMismatchMessage()
{
    return QStringLiteral("服务端的加密档案与其指纹不符, 未做任何更改。请稍候重试, 或选择“销毁并重置加密档案”");
}

KeyFlows::KeyFlows(ZeroManager* keys, QObject* parent) : QObject(parent), m_keys(keys) { }

void KeyFlows::fetchServerKey(OutcomeHandler done)
{
    send(new CRequestZeroGet, [done](CBaseRequest* r, const QVariant& data) {
        Outcome out = evaluate(r, data);
        // A 404 answer is passed through unchanged, so the caller can tell it apart from a stored
        // record.
        if (out.ok() && out.code == 404) {
            done(out);
            return;
        }
        // Code 0 counts only when the reply carries a non-empty cipher map; anything else,
        // including code 0 without one, becomes an unexpected outcome.
        if (out.ok() && out.code == 0 && !out.reply.value(QStringLiteral("cipher")).toMap().isEmpty()) {
            done(out);
            return;
        }
        done(unexpectedOutcome(out));
    });
}

void KeyFlows::createKey(const QString& pin, OutcomeHandler done)
{
    // An empty dict means no key could be made, so nothing is sent.
    const QVariantMap dict = m_keys->newKey(pin);
    if (dict.isEmpty()) {
        done(outcomeWith(Outcome::Kind::InternalError, QStringLiteral("内部错误")));
        return;
    }
    auto* request = new CRequestZeroPush;
    request->setKeyDict(dict);
    send(request, [this, done](CBaseRequest* r, const QVariant& data) {
        const Outcome out = evaluate(r, data);
        if (!out.ok() || out.code != 0) {
            qWarning("the service did not store the new key (code %d); the key state is unchanged", out.code);
            done(unexpectedOutcome(out));
            return;
        }
        // The new key is committed only after the service stored it; on any failure it stays
        // uncommitted.
        m_keys->commitPending();
        qInfo("end-to-end encryption activated with a new key");
        done(outcomeWith(Outcome::Kind::Ok, activatedMessage()));
    });
}

Outcome KeyFlows::unlock(const QString& pin, const QVariantMap& cipher)
{
    // The record is checked against the PIN before activation. A malformed or mismatched record is
    // refused with code -1 and a wrong PIN with 401, and in both cases activate is never called.
    switch (m_keys->checkServerRecord(pin, cipher)) {
    case ZeroManager::RecordCheck::WrongPin: return outcomeWith(Outcome::Kind::Refused, wrongPinMessage(), 401);
    case ZeroManager::RecordCheck::Malformed:
    case ZeroManager::RecordCheck::HashMismatch:
        qWarning("the service's key record is not sound; nothing changed");
        return outcomeWith(Outcome::Kind::Refused, recordMismatchMessage(), -1);
    case ZeroManager::RecordCheck::Sound: break;
    }
    // activate can still fail after a sound check, and that is reported as a wrong PIN too.
    if (!m_keys->activate(pin, cipher))
        return outcomeWith(Outcome::Kind::Refused, wrongPinMessage(), 401);
    qInfo("end-to-end encryption activated with the account's key");
    return outcomeWith(Outcome::Kind::Ok, activatedMessage());
}

void KeyFlows::changePin(const QString& currentPin, const QString& newPin, OutcomeHandler done)
{
    // The active key and the current PIN are both checked locally before any request is made.
    if (!m_keys->isActive()) {
        done(outcomeWith(Outcome::Kind::InternalError, QStringLiteral("内部错误")));
        return;
    }
    if (!m_keys->pinOpensActive(currentPin)) {
        done(outcomeWith(Outcome::Kind::Refused, wrongCurrentPinMessage(), 401));
        return;
    }
    const QVariantMap dict = m_keys->changePin(newPin);
    if (dict.isEmpty()) {
        done(outcomeWith(Outcome::Kind::InternalError, QStringLiteral("内部错误")));
        return;
    }
    auto* request = new CRequestZeroModify;
    request->setKeyDict(dict);
    // The service receives the hash of the current PIN and can refuse the change itself; its 401
    // is reported with the same message as the local check.
    request->setLastPinHash(m_keys->pinHash(currentPin));
    send(request, [this, done](CBaseRequest* r, const QVariant& data) {
        const Outcome out = evaluate(r, data);
        if (out.ok() && out.code == 0) {
            m_keys->commitPending();
            qInfo("the encryption PIN was changed");
            done(outcomeWith(Outcome::Kind::Ok, {}));
            return;
        }
        if (out.ok() && out.code == 401) {
            done(outcomeWith(Outcome::Kind::Refused, wrongCurrentPinMessage(), 401));
            return;
        }
        done(unexpectedOutcome(out));
    });
}

void KeyFlows::resetKey(const QString& accountPassword, const QString& newPin, OutcomeHandler done)
{
    // An empty password is refused with the wrong-password code -5 before any request, while an
    // empty new PIN counts as an internal error.
    if (accountPassword.isEmpty()) {
        done(outcomeWith(Outcome::Kind::Refused, wrongAccountPasswordMessage(), -5));
        return;
    }
    if (newPin.isEmpty()) {
        done(outcomeWith(Outcome::Kind::InternalError, QStringLiteral("内部错误")));
        return;
    }
    // The service's public key is fetched first, and the password proof built with it must be
    // non-empty before a new key is made.
    send(new CRequestSyncPublicKey, [this, accountPassword, newPin, done](CBaseRequest* r, const QVariant& data) {
        const Outcome key = evaluate(r, data);
        if (!key.ok() || key.code != 0) {
            done(unexpectedOutcome(key));
            return;
        }
        // Without a usable service key the proof cannot be built: nothing is sent.
        if (sealedPasswordProof(accountPassword).isEmpty()) {
            done(outcomeWith(Outcome::Kind::InternalError, QStringLiteral("内部错误")));
            return;
        }
        // The new key is made only after the public key step has succeeded, so a failure there
        // leaves no pending key.
        const QVariantMap dict = m_keys->newKey(newPin);
        if (dict.isEmpty()) {
            done(outcomeWith(Outcome::Kind::InternalError, QStringLiteral("内部错误")));
            return;
        }
        auto* revert = new CRequestZeroRevert;
        revert->setKeyDict(dict);
        revert->setAccountPassword(accountPassword);
        send(revert, [this, done](CBaseRequest* r2, const QVariant& data2) {
            const Outcome out = evaluate(r2, data2);
            if (out.ok() && out.code == 0) {
                // save() marks the items of other keys local-only under the new key hash.
                m_keys->commitPending();
                qInfo("the encryption archive was reset with a new key");
                done(outcomeWith(Outcome::Kind::Ok, resetMessage()));
                return;
            }
            // A -5 from the service means the account password was wrong.
            if (out.ok() && out.code == -5) {
                done(outcomeWith(Outcome::Kind::Refused, wrongAccountPasswordMessage(), -5));
                return;
            }
            done(unexpectedOutcome(out));
        });
    });
}

} // namespace net
