// AccountClient: the account flows the settings window and the command line drive — sign-in
// (service key, then the sealed password proof), registration (service key, then the account),
// the password-reset mail, the start-up request, the update check, clearing the account's
// history at the service, and sign-out (also when the service reports the token expired).
// Each call reports once through its callback, with the text the user is shown.
//
// Rules a maintainer must not break:
//  - the password is used to build one request and dropped; it is never stored or logged;
//  - a new sign-in or registration replaces one still waiting for the service key (the older
//    one reports Cancelled); the requests of a flow are owned and deleted here;
//  - signing out drops the key material and the user token; wiping the local history is the
//    caller's part (it needs the capture layer).
// GUI thread (the thread with the event loop) only.
#pragma once

#include "net/outcome.h"

#include <QObject>
#include <QPointer>

class CBaseRequest;

namespace net {

class AccountClient : public QObject {
    Q_OBJECT
public:
    explicit AccountClient(QObject* parent = nullptr);
    ~AccountClient() override;

    // The address as typed with every blank removed; empty when it does not look like an
    // e-mail address the service accepts (`invalid` set then for a non-empty input).
    static QString normalizeEmail(const QString& typed, bool* invalid = nullptr);

    void signIn(const QString& email, const QString& password, OutcomeHandler done);
    void registerAccount(const QString& email, const QString& password, OutcomeHandler done);
    void requestPasswordReset(const QString& email, OutcomeHandler done);

    // init/: stores the service key and help page; a reply saying the token expired signs out.
    void fetchInit(std::function<void(bool ok, const QVariantMap& reply)> done);
    // check_version/: the reply map (its "data" holds "version", "download_url", "update_info").
    void checkUpdate(std::function<void(bool ok, const QVariantMap& reply)> done);
    // clear_history/: ok with the reply's "count"; not sent without an active key.
    void clearHistory(std::function<void(bool ok, qint64 count)> done);

    void signOut();

signals:
    void signedIn();
    void signedOut();

private:
    enum class Chain { SignIn, Register };
    void fetchServiceKey(Chain chain, const QString& email, const QString& password, OutcomeHandler done);
    void continueSignIn(const QString& email, const QString& password, OutcomeHandler done);
    void continueRegister(const QString& email, const QString& password, OutcomeHandler done);

    QPointer<CBaseRequest> m_pendingKeyRequest;
    OutcomeHandler m_pendingDone;
};

} // namespace net
