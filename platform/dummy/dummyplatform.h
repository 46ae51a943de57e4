// The dummy platform: hot keys and key strokes that only record what would have been done, for
// tests and for desktops without a supported window system. Nothing reaches the real desktop.
//
// Rules: recorded calls are kept in call order and never merged, so tests can assert exact
// sequences; a hot key "press" is delivered through the GUI thread's native event filters, the
// same road a real backend's hot-key events take.
#pragma once

#include "platform/nativeplatform.h"

#include <QList>
#include <QSet>

namespace platform {

class DummyHotKeys : public GlobalHotKeys {
public:
    struct Call {
        bool registration = true; // false: an unregistration
        quint32 id = 0;
        Qt::Key key = Qt::Key(0);
        Qt::KeyboardModifiers modifiers;
    };

    bool registerHotKey(quint32 id, Qt::Key key, Qt::KeyboardModifiers modifiers) override;
    void unregisterHotKey(quint32 id) override;
    std::optional<quint32> hotKeyFromNativeEvent(const QByteArray& eventType, void* message) override;

    const QList<Call>& calls() const { return m_calls; }
    int registrationCount(quint32 id) const;
    int unregistrationCount(quint32 id) const;
    bool isRegistered(quint32 id) const { return m_registered.contains(id); }
    void clear();

    // Delivers a pressed hot key `id` to the application's native event filters, as the desktop
    // would. True when a filter handled it. Delivered whether or not `id` is registered.
    static bool press(quint32 id);

private:
    QList<Call> m_calls;
    QSet<quint32> m_registered;
};

class DummyKeyInjector : public KeyInjector {
public:
    struct KeyEvent {
        Qt::Key key;
        bool pressed;
        bool operator==(const KeyEvent& other) const = default;
    };

    void sendKey(Qt::Key key, bool pressed) override { m_events.append({key, pressed}); }

    const QList<KeyEvent>& events() const { return m_events; }
    void clear() { m_events.clear(); }

private:
    QList<KeyEvent> m_events;
};

class DummyPlatform : public NativePlatform {
public:
    GlobalHotKeys& hotKeys() override { return m_hotKeys; }
    KeyInjector& keyInjector() override { return m_keys; }
    void startPowerEvents() override { }

    DummyHotKeys& dummyHotKeys() { return m_hotKeys; }
    DummyKeyInjector& dummyKeys() { return m_keys; }

private:
    DummyHotKeys m_hotKeys;
    DummyKeyInjector m_keys;
};

} // namespace platform
