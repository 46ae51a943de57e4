/*
 * Derives the sync state from sign-in, the key callback, the channel and the waiting count, turns
 * it into the tray text, and emits changed only when that text or the connected flag moves. The
 * constructor wires the channel's connectionChanged and a one-second poll to refresh, then runs
 * refresh once. Refresh keeps the poll running while reconnecting or while changes wait, and stops
 * it otherwise.
 */
#include "notify/syncstatus.h"

#include "config/cliputils.h"
#include "notify/mqtt.h"

namespace {
constexpr int kPollMs = 1000;
}

SyncStatus::SyncStatus(
    clip::mqtt* channel, std::function<bool()> keyActive, std::function<int()> waiting, QObject* parent)
    : QObject(parent), m_channel(channel), m_keyActive(std::move(keyActive)), m_waitingCount(std::move(waiting))
{
    m_poll.setInterval(kPollMs);
    connect(&m_poll, &QTimer::timeout, this, &SyncStatus::refresh);
    connect(m_channel, &clip::mqtt::connectionChanged, this, &SyncStatus::refresh);
    // With the signed-out text already stored, the first refresh emits nothing if the user is
    // still signed out.
    m_text = describe(m_state, {}, 0);
    refresh();
}

QString SyncStatus::describe(State state, const QDateTime& since, int waiting)
{
    QString text;
    switch (state) {
    case State::SignedOut: return QStringLiteral("Nubo：未登录，不同步");
    case State::NoKey: return QStringLiteral("Nubo：未启用端到端加密，不同步");
    case State::Connected: text = QStringLiteral("Nubo：已连接"); break;
    case State::Reconnecting:
        text = since.isValid() ? QStringLiteral("Nubo：正在重新连接（自 %1 起）")
                                     .arg(since.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")))
                               : QStringLiteral("Nubo：正在重新连接");
        break;
    }
    if (waiting > 0)
        text += QStringLiteral("，%1 项等待同步").arg(waiting);
    return text;
}

void SyncStatus::refresh()
{
    State state = State::Reconnecting;
    QDateTime since;
    int waiting = 0;
    if (!clipUtils::isLogin()) {
        state = State::SignedOut;
    } else if (m_keyActive && !m_keyActive()) {
        state = State::NoKey;
    } else {
        state = m_channel->is_connected() ? State::Connected : State::Reconnecting;
        if (state == State::Reconnecting)
            since = m_channel->disconnectedSince();
        // An empty waiting callback gives 0; signed out or without a key, the count stays 0.
        waiting = m_waitingCount ? m_waitingCount() : 0;
    }
    const QString text = describe(state, since, waiting);
    // Read before m_state is overwritten, since channelConnected is derived from m_state.
    const bool wasConnected = channelConnected();
    m_state = state;
    m_since = since;
    m_waiting = waiting;
    const bool keepLooking = state == State::Reconnecting || waiting > 0;
    if (keepLooking && !m_poll.isActive())
        m_poll.start();
    else if (!keepLooking)
        m_poll.stop();
    if (text != m_text || wasConnected != channelConnected()) {
        m_text = text;
        emit changed(m_text, channelConnected());
    }
}
