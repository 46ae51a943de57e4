// QGlobalShortcut: a key sequence bound to a system-wide hot key; `activated()` fires whichever
// application has the focus.
//
// Rules: the hot-key id is the OR of the Windows virtual-key code of the key and the hot-key
// modifier flags (toNativeKeycode | toNativeModifiers), so different combinations can share an id
// (Ctrl+A and Ctrl+C are both 0x43): such shortcuts share one registration and all fire together.
// Keep that arithmetic — the settings and their tests rely on it. GUI thread only: the shared id
// map is touched only there, by the shortcuts and by the one native event filter.
#pragma once

#include <QKeySequence>
#include <QMultiMap>
#include <QObject>

class QGlobalShortcut : public QObject {
    Q_OBJECT
    Q_PROPERTY(QKeySequence key READ key WRITE setKey)

public:
    explicit QGlobalShortcut(QObject* parent = nullptr);
    explicit QGlobalShortcut(const QKeySequence& key, QObject* parent = nullptr);
    ~QGlobalShortcut() override;

    QKeySequence key() const { return m_key; }
    void setKey(const QKeySequence& key);
    void unsetKey();

    // The id arithmetic, public for the settings window and tests.
    static quint32 toNativeKeycode(Qt::Key key);
    static quint32 toNativeModifiers(Qt::KeyboardModifiers modifiers);
    static quint32 hotKeyId(const QKeySequence& key);

signals:
    void activated();

private:
    class QGlobalShortcutEventFilter;

    static void installFilterOnce();
    static void activate(quint32 id);

    QKeySequence m_key;

    static QMultiMap<quint32, QGlobalShortcut*> s_shortcuts;
    static bool s_filterInstalled;
};
