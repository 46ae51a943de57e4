// CommandHandlers: what each command of the local command socket does inside the running
// client: history questions answered from the store, clipboard writes through capture, and the
// rest handed to the hooks that the start-up code provides.
//
// Rules a maintainer must not break:
//  - a request is untrusted input: every field is type- and size-checked before use, and a
//    request that fails a check changes nothing;
//  - every request is answered exactly once, some later: `add` after the capture, `delete` and
//    `favourite` once the store shows the change, `sync` when nothing waits; no answer carries
//    a password, PIN or token, and none is logged;
//  - a secret item's content never leaves through `read` or a preview while it is locked.
#pragma once

#include "cli/clienthooks.h"

#include <QJsonObject>
#include <QObject>

#include <functional>

namespace cli {

class CommandHandlers : public QObject {
public:
    using Reply = std::function<void(const QJsonObject& answer)>;

    explicit CommandHandlers(ClientHooks hooks, QObject* parent = nullptr);

    // Answers `request` through `reply`, now or later, exactly once. GUI thread only.
    void handle(const QJsonObject& request, const Reply& reply);

    const ClientHooks& hooks() const { return m_hooks; }

private:
    QJsonObject status() const;
    QJsonObject list(const QJsonObject& request) const;
    QJsonObject read(const QJsonObject& request) const;
    QJsonObject copy(const QJsonObject& request) const;
    void remove(const QJsonObject& request, const Reply& reply);
    void favourite(const QJsonObject& request, const Reply& reply);
    // Answers ok once `done` holds (checked now, then every moment for a while), else `failure`.
    void awaitChange(std::function<bool()> done, const QString& failure, const Reply& reply);
    void add(const QJsonObject& request, const Reply& reply);
    void sync(const QJsonObject& request, const Reply& reply);
    void account(const QString& command, const QJsonObject& request, const Reply& reply);
    void encryption(const QJsonObject& request, const Reply& reply);

    ClientHooks m_hooks;
};

} // namespace cli
