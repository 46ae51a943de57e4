// How a finished request reads to its caller: the one rule every account and key flow applies
// to a reply (no request at all, a network or HTTP failure, or a reply "code"), and the result
// the flows hand to the windows and the command line, with the exact text the user is shown.
//
// Rule: a flow reports exactly one Outcome per call, on the thread that started it; an Outcome
// that is not ok() changed nothing the flow owns (settings, key state).
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>

class CBaseRequest;

namespace net {

struct Outcome {
    enum class Kind {
        Ok, // the service accepted; `message` may still hold a text to show
        Refused, // the service answered with a non-zero "code" (see `code`)
        NetworkError, // transport, TLS, HTTP status, or a reply that is not a valid object
        InternalError, // no request was sent (precondition not met)
        Cancelled, // the user cancelled, or a newer call replaced this one
    };
    Kind kind = Kind::InternalError;
    int code = 0;
    QString message; // what the user is shown (empty: nothing to show)
    QString detail; // the informative second text of the message box
    QVariantMap reply;

    bool ok() const { return kind == Kind::Ok; }
};

using OutcomeHandler = std::function<void(const Outcome&)>;

// An outcome with the text the user is shown, the reply's code and the informative second text.
Outcome outcomeWith(Outcome::Kind kind, const QString& message, int code = 0, const QString& detail = {});

// A reply a step did not expect, as the user reads it: "内部错误" when no request was sent, the
// network text for a failed exchange, otherwise Refused with the unknown-error text and the
// reply's code.
Outcome unexpectedOutcome(const Outcome& raw);

// The callers' rule for a finished request: InternalError without a request, NetworkError for
// a reply with an error, an HTTP status other than 200 or a null value, otherwise Ok with
// `code` = the reply's "code" (the caller turns non-zero codes into Refused).
Outcome evaluate(CBaseRequest* request, const QVariant& data);

// Starts `request`, calls `handler` once with the request and its value, then deletes the
// request (later). `handler` may run before send() returns when the request cannot be sent.
void send(CBaseRequest* request, std::function<void(CBaseRequest*, const QVariant&)> handler);

} // namespace net
