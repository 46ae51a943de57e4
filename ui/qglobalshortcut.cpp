#include "ui/qglobalshortcut.h"

#include "app/logcategories.h"
#include "platform/nativeplatform.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDebug>
#include <QHash>
#include <QPointer>

#include <algorithm>

QMultiMap<quint32, QGlobalShortcut*> QGlobalShortcut::s_shortcuts;
bool QGlobalShortcut::s_filterInstalled = false;

// Turns the platform's hot-key events into activations; every other native event goes on to Qt.
class QGlobalShortcut::QGlobalShortcutEventFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override
    {
        Q_UNUSED(result)
        const std::optional<quint32> id
            = platform::nativePlatform().hotKeys().hotKeyFromNativeEvent(eventType, message);
        if (!id)
            return false;
        QGlobalShortcut::activate(*id);
        return true;
    }
};

namespace {
constexpr quint32 kKeyMask = 0x1ffffff;

struct KeySplit {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};

// Only the first key of a sequence counts; an empty sequence is key 0 without modifiers.
KeySplit split(const QKeySequence& sequence)
{
    if (sequence.isEmpty())
        return {Qt::Key(0), {}};
    const quint32 combined = quint32(sequence[0].toCombined());
    return {Qt::Key(combined & kKeyMask), Qt::KeyboardModifiers(combined & ~kKeyMask)};
}
} // namespace

QGlobalShortcut::QGlobalShortcut(QObject* parent) : QObject(parent) { installFilterOnce(); }

QGlobalShortcut::QGlobalShortcut(const QKeySequence& key, QObject* parent) : QObject(parent)
{
    installFilterOnce();
    setKey(key);
}

QGlobalShortcut::~QGlobalShortcut() { unsetKey(); }

void QGlobalShortcut::installFilterOnce()
{
    if (s_filterInstalled)
        return;
    if (!QCoreApplication::instance()) {
        qCWarning(lcUi) << "QGlobalShortcut created before the application: hot keys cannot fire";
        return;
    }
    // Owned by a function-local static, so it lives until exit and is freed then.
    static QGlobalShortcutEventFilter filter;
    QCoreApplication::instance()->installNativeEventFilter(&filter);
    s_filterInstalled = true;
}

void QGlobalShortcut::setKey(const QKeySequence& key)
{
    // An empty key is also kept in the map (under id 0), so look for this object rather than at
    // the key: otherwise the stale id-0 entry would outlive the object.
    if (!m_key.isEmpty() || std::find(s_shortcuts.cbegin(), s_shortcuts.cend(), this) != s_shortcuts.cend())
        unsetKey();
    const quint32 id = hotKeyId(key);
    if (!s_shortcuts.contains(id)) {
        const KeySplit parts = split(key);
        platform::nativePlatform().hotKeys().registerHotKey(id, parts.key, parts.modifiers);
    }
    m_key = key;
    s_shortcuts.insert(id, this);
}

void QGlobalShortcut::unsetKey()
{
    if (s_shortcuts.isEmpty())
        return;
    // Every entry of this object goes, not only the one under the current key's id, so no entry
    // can point to a destroyed shortcut.
    QList<quint32> ids;
    for (auto it = s_shortcuts.begin(); it != s_shortcuts.end();) {
        if (it.value() == this) {
            if (!ids.contains(it.key()))
                ids.append(it.key());
            it = s_shortcuts.erase(it);
        } else {
            ++it;
        }
    }
    for (const quint32 id : std::as_const(ids)) {
        if (!s_shortcuts.contains(id))
            platform::nativePlatform().hotKeys().unregisterHotKey(id);
    }
    m_key = QKeySequence();
}

void QGlobalShortcut::activate(quint32 id)
{
    // A slot may delete shortcuts (even itself): hold the copied list through guards.
    QList<QPointer<QGlobalShortcut>> targets;
    const QList<QGlobalShortcut*> registered = s_shortcuts.values(id);
    for (QGlobalShortcut* shortcut : registered)
        targets.append(shortcut);
    for (const QPointer<QGlobalShortcut>& shortcut : std::as_const(targets)) {
        if (shortcut)
            emit shortcut->activated();
    }
}

quint32 QGlobalShortcut::toNativeModifiers(Qt::KeyboardModifiers modifiers)
{
    quint32 native = 0;
    if (modifiers & Qt::ShiftModifier)
        native |= 4;
    if (modifiers & Qt::ControlModifier)
        native |= 2;
    if (modifiers & Qt::AltModifier)
        native |= 1;
    if (modifiers & Qt::MetaModifier)
        native |= 8;
    return native;
}

// Windows virtual-key codes: they are the hot-key ids' key part.
quint32 QGlobalShortcut::toNativeKeycode(Qt::Key key)
{
    static const QHash<int, quint32> table = {
        {Qt::Key_Space, 32},
        {Qt::Key_Asterisk, 106},
        {Qt::Key_Plus, 107},
        {Qt::Key_Comma, 108},
        {Qt::Key_Minus, 109},
        {Qt::Key_Slash, 111},
        {Qt::Key_Backslash, 226},
        {Qt::Key_Escape, 27},
        {Qt::Key_Tab, 9},
        {Qt::Key_Backtab, 9},
        {Qt::Key_Backspace, 8},
        {Qt::Key_Return, 13},
        {Qt::Key_Enter, 13},
        {Qt::Key_Insert, 45},
        {Qt::Key_Delete, 46},
        {Qt::Key_Pause, 19},
        {Qt::Key_Print, 42},
        {Qt::Key_Clear, 12},
        {Qt::Key_Home, 36},
        {Qt::Key_End, 35},
        {Qt::Key_Left, 37},
        {Qt::Key_Up, 38},
        {Qt::Key_Right, 39},
        {Qt::Key_Down, 40},
        {Qt::Key_PageUp, 33},
        {Qt::Key_PageDown, 34},
        {Qt::Key_VolumeDown, 174},
        {Qt::Key_VolumeMute, 173},
        {Qt::Key_VolumeUp, 175},
        {Qt::Key_MediaPlay, 179},
        {Qt::Key_MediaStop, 178},
        {Qt::Key_MediaPrevious, 177},
        {Qt::Key_MediaNext, 176},
    };
    const int code = int(key);
    if (code >= Qt::Key_F1 && code <= Qt::Key_F24)
        return 0x70 + quint32(code - Qt::Key_F1);
    if ((code >= Qt::Key_0 && code <= Qt::Key_9) || (code >= Qt::Key_A && code <= Qt::Key_Z))
        return quint32(code);
    return table.value(code, 0);
}

quint32 QGlobalShortcut::hotKeyId(const QKeySequence& key)
{
    const KeySplit parts = split(key);
    return toNativeKeycode(parts.key) | toNativeModifiers(parts.modifiers);
}
