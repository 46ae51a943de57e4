/*
 * Stands in for native hot keys: each register and unregister call is appended to a log, and the
 * ids currently registered are kept in a set. press() sends a made-up native event through the
 * application thread's event dispatcher, and hotKeyFromNativeEvent recognises it by its event type
 * and reads the id back.
 */
#include "platform/dummy/dummyplatform.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <algorithm>

namespace platform {

namespace {
const QByteArray kDummyHotKeyEventType = QByteArrayLiteral("nubo_dummy_hotkey");

struct DummyHotKeyMessage {
    quint32 id;
};
} // namespace

bool DummyHotKeys::registerHotKey(quint32 id, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    m_calls.append({true, id, key, modifiers});
    m_registered.insert(id);
    return true;
}

void DummyHotKeys::unregisterHotKey(quint32 id)
{
    m_calls.append({false, id, Qt::Key(0), {}});
    m_registered.remove(id);
}

std::optional<quint32> DummyHotKeys::hotKeyFromNativeEvent(const QByteArray& eventType, void* message)
{
    if (eventType != kDummyHotKeyEventType || !message)
        return std::nullopt;
    return static_cast<const DummyHotKeyMessage*>(message)->id;
}

int DummyHotKeys::registrationCount(quint32 id) const
{
    // Counts log entries rather than the set, so registering id 3 twice gives 2 although the set
    // holds it once.
    return int(
        std::count_if(m_calls.begin(), m_calls.end(), [id](const Call& c) { return c.registration && c.id == id; }));
}

int DummyHotKeys::unregistrationCount(quint32 id) const
{
    return int(
        std::count_if(m_calls.begin(), m_calls.end(), [id](const Call& c) { return !c.registration && c.id == id; }));
}

void DummyHotKeys::clear()
{
    m_calls.clear();
    m_registered.clear();
}

bool DummyHotKeys::press(quint32 id)
{
    QCoreApplication* app = QCoreApplication::instance();
    QAbstractEventDispatcher* dispatcher = app ? QAbstractEventDispatcher::instance(app->thread()) : nullptr;
    if (!dispatcher)
        return false;
    DummyHotKeyMessage message{id};
    qintptr result = 0;
    // Returns false without an application or dispatcher; otherwise true only when an installed
    // native event filter consumed the message.
    return dispatcher->filterNativeEvent(kDummyHotKeyEventType, &message, &result);
}

} // namespace platform
