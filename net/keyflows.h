// KeyFlows: the end-to-end key flows between this device's ZeroManager and the service —
// activating on a device (a first key when the service holds none; otherwise unlocking the
// service's cipher with the PIN), changing the PIN, and resetting (the account password
// destroys the encrypted archive and a new key is stored). Each step reports one Outcome with
// the text the user is shown; the encryption window and the command line drive the same steps.
//
// Rules a maintainer must not break:
//  - the key state changes only through commitPending() after the service accepted, or a
//    successful activate(); every failure (wrong PIN, a cipher that does not open, hashes that
//    do not match the key, a network failure, an unknown code) leaves the active pair as it was;
//  - a PIN that cannot be right is refused before anything is sent (a change with a current PIN
//    that does not open this device's cipher sends no PIN digest);
//  - PINs and passwords are used for one step and dropped, never stored or logged.
// GUI thread (the thread with the event loop) only.
#pragma once

#include "net/outcome.h"

#include <QObject>

class ZeroManager;

namespace net {

class KeyFlows : public QObject {
    Q_OBJECT
public:
    explicit KeyFlows(ZeroManager* keys, QObject* parent = nullptr);

    // Activation, step 1: does the service hold a key? Ok with code 404 (none: ask for a new
    // PIN, then createKey) or code 0 with the "cipher" object in reply["cipher"] (ask for the
    // PIN, then unlock).
    void fetchServerKey(OutcomeHandler done);
    // A new key under `pin`, stored at the service, then active.
    void createKey(const QString& pin, OutcomeHandler done);
    // Opens the service's cipher with `pin` (no network). Refused with code 401 for a wrong PIN
    // (ask again); Refused with another code for a record that is not sound.
    Outcome unlock(const QString& pin, const QVariantMap& cipher);
    // The active key under a new PIN.
    void changePin(const QString& currentPin, const QString& newPin, OutcomeHandler done);
    // Destroys the account's encrypted archive and stores a new key under `newPin`.
    void resetKey(const QString& accountPassword, const QString& newPin, OutcomeHandler done);

    // The texts of the flows.
    static QString activatedMessage();
    static QString wrongPinMessage();
    static QString wrongCurrentPinMessage();
    static QString resetMessage();
    static QString wrongAccountPasswordMessage();
    static QString recordMismatchMessage();

private:
    ZeroManager* m_keys;
};

} // namespace net
