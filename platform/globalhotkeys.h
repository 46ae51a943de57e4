// System-wide hot keys: a key with modifiers that reaches this process whichever window has the
// keyboard focus, reported by an id the caller chooses.
//
// Rules: registrations are keyed by id only (registering an id again replaces nothing, the caller
// keeps ids unique); a pressed hot key arrives as one native event of the GUI thread, which
// `hotKeyFromNativeEvent` recognises, so callers find it inside a QAbstractNativeEventFilter.
#pragma once

#include <QByteArray>
#include <Qt>
#include <QtGlobal>

#include <optional>

namespace platform {

class GlobalHotKeys {
public:
    virtual ~GlobalHotKeys() = default;

    // Grabs `key` with exactly `modifiers` (Shift, Control, Alt, Meta) for the whole desktop.
    // False when the desktop refused it (another program holds it, or the key does not exist on
    // this keyboard); a refused key simply never fires.
    virtual bool registerHotKey(quint32 id, Qt::Key key, Qt::KeyboardModifiers modifiers) = 0;
    // Releases every grab made for `id`; unknown ids are ignored.
    virtual void unregisterHotKey(quint32 id) = 0;
    // The id of the hot key that one native event of the GUI thread reports, if it reports one.
    virtual std::optional<quint32> hotKeyFromNativeEvent(const QByteArray& eventType, void* message) = 0;
};

} // namespace platform
