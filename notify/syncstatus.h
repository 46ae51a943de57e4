// SyncStatus: the one truthful answer to "is this device in step?" — signed out, no key,
// connected, reconnecting since when, how many changes wait — for the tray tooltip and the
// command line's `status` (channel_connected).
//
// Rules: the state is recomputed from its sources (sign-in, key, channel, waiting count) on every
// event that can change it, and `changed` is emitted only when the text or the connection flag
// really changed, so listeners may act on every emission. GUI thread only.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace clip {
class mqtt;
}

class SyncStatus : public QObject {
    Q_OBJECT
public:
    enum class State { SignedOut, NoKey, Connected, Reconnecting };

    // `keyActive`: end-to-end encryption holds a key; `waiting`: changes waiting to be sent.
    SyncStatus(
        clip::mqtt* channel, std::function<bool()> keyActive, std::function<int()> waiting, QObject* parent = nullptr);

    State state() const { return m_state; }
    QString text() const { return m_text; }
    bool channelConnected() const { return m_state == State::Connected; }
    int waitingCount() const { return m_waiting; }
    QDateTime reconnectingSince() const { return m_since; }

    static QString describe(State state, const QDateTime& since, int waiting);

public slots:
    void refresh();

signals:
    void changed(const QString& text, bool channelConnected);

private:
    clip::mqtt* m_channel;
    std::function<bool()> m_keyActive;
    std::function<int()> m_waitingCount;
    State m_state = State::SignedOut;
    QString m_text;
    QDateTime m_since;
    int m_waiting = 0;
    // While changes wait or the channel is away, the count is looked at again now and then: a
    // push that finished leaves no other trace here.
    QTimer m_poll;
};
