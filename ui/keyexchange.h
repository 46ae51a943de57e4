// KeyExchange: the encryption window's door to the end-to-end key flows of the service client
// (fetch the account's key record, store a first key, unlock the record with the PIN, change
// the PIN, reset the archive). The service layer implements it and the start-up code registers
// one instance before the encryption window is first shown.
//
// Rules: every handler runs once, on the GUI thread; `message` is the text to show (empty:
// nothing to show). A result other than Done/NoKey/HasKey changed no key state.
#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>

class KeyExchange {
public:
    struct Result {
        enum class Kind {
            Done, // the step succeeded
            NoKey, // fetch: the service holds no key (ask for a new PIN)
            HasKey, // fetch: the service holds a key; `cipher` is its record (ask for the PIN)
            WrongPin, // unlock: the PIN does not open the record (ask again)
            Failed, // anything else; `message` says what
        };
        Kind kind = Kind::Failed;
        QString message;
        QVariantMap cipher;
    };
    using Handler = std::function<void(const Result&)>;

    virtual ~KeyExchange() = default;

    // Not owned; it must live until the process exits. nullptr unregisters.
    static void install(KeyExchange* exchange);
    static KeyExchange* current();

    virtual void fetchServerKey(Handler done) = 0;
    virtual void createKey(const QString& pin, Handler done) = 0;
    virtual Result unlock(const QString& pin, const QVariantMap& cipher) = 0;
    virtual void changePin(const QString& currentPin, const QString& newPin, Handler done) = 0;
    virtual void resetKey(const QString& accountPassword, const QString& newPin, Handler done) = 0;
};
