// MessageHandleManager: the start-up singleton that stands beside the notification channel.
// Messages do not pass through it — clip::mqtt applies them itself through its
// ChannelMessageHandler — and nothing emits its signal; it keeps the names other code and the
// start-up order know.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QVariant>

class CBaseRequest;

class MessageHandleManager : public QObject {
    Q_OBJECT
public:
    MessageHandleManager() = default;

signals:
    void sigalHandleMessage(QByteArray data);

public slots:
    void slotHandleMesage(QByteArray data);
    void requestFinish(CBaseRequest* request, QVariant data);
};
