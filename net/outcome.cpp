/*
 * Turns a finished request into one Outcome and ties a request to a one-shot handler. send()
 * connects the handler before starting the request; evaluate() reads the finished exchange;
 * unexpectedOutcome() maps a result no step expected to the text the user is shown.
 */
#include "net/outcome.h"

#include "net/baserequest.h"

namespace net {

Outcome evaluate(CBaseRequest* request, const QVariant& data)
{
    Outcome out;
    // Only "no request" or "no reply and no value" counts as nothing sent; a value without a reply
    // object goes on to the checks below.
    if (!request || (!request->reply() && data.isNull())) {
        out.kind = Outcome::Kind::InternalError;
        return out;
    }
    if (request->hasNetworkError() || request->httpStatus() != 200 || data.isNull()) {
        out.kind = Outcome::Kind::NetworkError;
        return out;
    }
    out.reply = data.toMap();
    // A reply without "code" reads as 0 and so counts as accepted.
    out.code = out.reply.value(QStringLiteral("code"), 0).toInt();
    out.kind = Outcome::Kind::Ok;
    return out;
}

Outcome outcomeWith(Outcome::Kind kind, const QString& message, int code, const QString& detail)
{
    Outcome out;
    out.kind = kind;
    out.code = code;
    out.message = message;
    out.detail = detail;
    return out;
}

Outcome unexpectedOutcome(const Outcome& raw)
{
    switch (raw.kind) {
    case Outcome::Kind::InternalError: return outcomeWith(raw.kind, QStringLiteral("内部错误"));
    case Outcome::Kind::NetworkError: return outcomeWith(raw.kind, QStringLiteral("网络错误, 请稍候重试"));
    default: return outcomeWith(Outcome::Kind::Refused, QStringLiteral("未知错误，请稍候重试"), raw.code);
    }
}

void send(CBaseRequest* request, std::function<void(CBaseRequest*, const QVariant&)> handler)
{
    QObject::connect(
        request, &CBaseRequest::responseData, request,
        [handler = std::move(handler)](CBaseRequest* r, const QVariant& data) {
            handler(r, data);
            // The connection is made before start() and fires once, so a request that answers at
            // once still reaches the handler, and the request is deleted only after the handler
            // returns.
            r->deleteLater();
        },
        Qt::SingleShotConnection);
    request->start();
}

} // namespace net
