/*
 * Grabs system-wide hot keys on the X root window through xcb and recognises their presses among
 * the GUI thread's native events. Each registration holds its modifier mask and every keycode that
 * produces its key. Each keycode is grabbed once per lock variant (none, CapsLock, NumLock, both),
 * so the key fires whatever the lock state. The key symbol table and the NumLock mask, which
 * readModifierMapping sets, are shared by grab, ungrab and event matching. A keyboard mapping
 * notification ungrabs everything with the old tables, refreshes them, then grabs again.
 */
#include "platform/linux/x11hotkeys.h"

#include "app/logcategories.h"
#include "platform/linux/x11keysyms.h"

#include <QDebug>
#include <QKeySequence>

#include <X11/keysym.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>

namespace platform::x11 {

namespace {

// Only Shift, Control, Mod1 (Alt) and Mod4 (Meta) are compared on a press; bits such as Lock, Mod3
// and Mod5 are ignored.
constexpr std::uint16_t kRelevantModifiers
    = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// For example Ctrl+Alt gives 0x04 | 0x08 = 0x0C.
std::uint16_t xModifiers(Qt::KeyboardModifiers modifiers)
{
    std::uint16_t mask = 0;
    if (modifiers & Qt::ShiftModifier)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier)
        mask |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier)
        mask |= XCB_MOD_MASK_4;
    return mask;
}

// Used only for warnings, for example "Ctrl+Alt+V".
QString describe(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    return QKeySequence(QKeyCombination(modifiers, key)).toString(QKeySequence::PortableText);
}

} // namespace

X11HotKeys::X11HotKeys(xcb_connection_t* connection, xcb_window_t root)
    : m_connection(connection),
      m_root(root),
      m_symbols(xcb_key_symbols_alloc(connection)),
      m_numLockMask(XCB_MOD_MASK_2)
{
    readModifierMapping();
}

X11HotKeys::~X11HotKeys()
{
    for (Registration& registration : m_registrations)
        ungrab(registration);
    xcb_flush(m_connection);
    xcb_key_symbols_free(m_symbols);
}

// NumLock is a modifier like any other to X; find which one it is on this keyboard.
void X11HotKeys::readModifierMapping()
{
    // All keycodes that produce Num_Lock, as a list ended by XCB_NO_SYMBOL.
    xcb_keycode_t* numLockCodes = xcb_key_symbols_get_keycode(m_symbols, XK_Num_Lock);
    xcb_get_modifier_mapping_reply_t* reply
        = xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr);
    if (reply && numLockCodes) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        const int perModifier = reply->keycodes_per_modifier;
        // The mapping has eight rows (Shift, Lock, Control, Mod1 to Mod5), each with
        // keycodes_per_modifier slots. Zero slots are unused. A row holding a NumLock keycode sets
        // the mask to 1 << row; for example row 4 gives 0x10 (Mod2). If several rows match, the
        // last one wins.
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = codes[modifier * perModifier + i];
                for (const xcb_keycode_t* n = numLockCodes; code != 0 && *n != XCB_NO_SYMBOL; ++n) {
                    if (*n == code)
                        m_numLockMask = std::uint16_t(1u << modifier);
                }
            }
        }
    }
    std::free(reply);
    std::free(numLockCodes);
}

// For example, with Ctrl (0x04) and NumLock on Mod2, grab uses 0x04, 0x06, 0x14 and 0x16.
QList<std::uint16_t> X11HotKeys::lockVariants() const
{
    return {0, XCB_MOD_MASK_LOCK, m_numLockMask, std::uint16_t(XCB_MOD_MASK_LOCK | m_numLockMask)};
}

// Grab requests are checked and waited on one by one, so this blocks for a server round trip per
// request. The result is false when the key has no keycode or when any grab was refused.
bool X11HotKeys::grab(Registration& registration)
{
    registration.keycodes.clear();
    const std::uint32_t keysym = keysymForQtKey(registration.key);
    xcb_keycode_t* codes = keysym ? xcb_key_symbols_get_keycode(m_symbols, keysym) : nullptr;
    if (!codes || codes[0] == XCB_NO_SYMBOL) {
        std::free(codes);
        // A zero key fails without a warning.
        if (registration.key != Qt::Key(0))
            qCWarning(lcPlatform) << "global hot key" << describe(registration.key, registration.modifiers)
                                  << "has no key on this keyboard";
        return false;
    }
    bool refused = false;
    // One key symbol can sit on several keycodes, and each is grabbed.
    for (const xcb_keycode_t* code = codes; *code != XCB_NO_SYMBOL; ++code) {
        QList<xcb_void_cookie_t> cookies;
        for (const std::uint16_t variant : lockVariants())
            cookies.append(xcb_grab_key_checked(
                m_connection, 0, m_root, registration.mask | variant, *code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        bool codeRefused = false;
        for (const xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookie)) {
                codeRefused = true;
                std::free(error);
            }
        }
        // Keep the key in the list either way: ungrabbing what another client holds is harmless
        // (X releases only our own grabs), and a partly made grab must be undone on unregister.
        registration.keycodes.append(*code);
        refused = refused || codeRefused;
    }
    std::free(codes);
    if (refused)
        qCWarning(lcPlatform) << "global hot key" << describe(registration.key, registration.modifiers)
                              << "is held by another program";
    return !refused;
}

void X11HotKeys::ungrab(Registration& registration)
{
    for (const xcb_keycode_t code : std::as_const(registration.keycodes)) {
        for (const std::uint16_t variant : lockVariants())
            xcb_ungrab_key(m_connection, code, m_root, registration.mask | variant);
    }
    registration.keycodes.clear();
}

bool X11HotKeys::registerHotKey(quint32 id, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    Registration registration;
    registration.id = id;
    registration.key = key;
    registration.modifiers = modifiers;
    registration.mask = xModifiers(modifiers);
    // The registration is kept even when the grab failed, so that a later mapping change grabs it
    // again and unregister still removes it.
    const bool grabbed = grab(registration);
    xcb_flush(m_connection);
    m_registrations.append(registration);
    return grabbed;
}

void X11HotKeys::unregisterHotKey(quint32 id)
{
    QList<Registration> removed;
    // Walking backwards keeps removeAt from shifting entries not yet visited. Every entry with
    // this id is removed, including those from repeated registrations.
    for (qsizetype i = m_registrations.size() - 1; i >= 0; --i) {
        if (m_registrations[i].id != id)
            continue;
        removed.append(m_registrations[i]);
        ungrab(m_registrations[i]);
        m_registrations.removeAt(i);
    }
    // Two ids can stand for one physical grab (Return and Enter, or keys sharing a keycode); X
    // keeps one grab per client, so a surviving id sharing it must grab it again.
    for (Registration& other : m_registrations) {
        for (const Registration& gone : std::as_const(removed)) {
            // The grab is shared when the masks are equal and the keycode lists overlap.
            const bool shared = gone.mask == other.mask
                && std::any_of(gone.keycodes.begin(), gone.keycodes.end(),
                    [&](xcb_keycode_t code) { return other.keycodes.contains(code); });
            if (shared) {
                grab(other);
                // One grab redoes all of this registration's keycodes, so other removed entries
                // need no further check.
                break;
            }
        }
    }
    xcb_flush(m_connection);
}

std::optional<quint32> X11HotKeys::hotKeyFromNativeEvent(const QByteArray& eventType, void* message)
{
    if (!message || eventType != QByteArrayLiteral("xcb_generic_event_t"))
        return std::nullopt;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events delivered through SendEvent; clearing it lets those match too.
    const std::uint8_t type = event->response_type & ~0x80;
    if (type == XCB_MAPPING_NOTIFY) {
        auto* mapping = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
        if (mapping->request == XCB_MAPPING_POINTER)
            return std::nullopt;
        // The keyboard changed under us: keys may sit on other keycodes now, so grab afresh.
        for (Registration& registration : m_registrations)
            ungrab(registration);
        // The ungrab above must come first, because it relies on the old keycodes and the old
        // NumLock mask.
        xcb_refresh_keyboard_mapping(m_symbols, mapping);
        readModifierMapping();
        for (Registration& registration : m_registrations)
            grab(registration);
        xcb_flush(m_connection);
        return std::nullopt;
    }
    if (type != XCB_KEY_PRESS)
        return std::nullopt;
    auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
    // Grabs are made on the root window only, so presses reported for other windows are not hot
    // keys.
    if (press->event != m_root)
        return std::nullopt;
    // For example, state 0x16 (Ctrl, Lock, Mod2) becomes 0x04 and matches a Ctrl registration.
    const std::uint16_t state = press->state & kRelevantModifiers & ~m_numLockMask;
    for (const Registration& registration : std::as_const(m_registrations)) {
        // When several registrations share a mask and keycode, the first one in the list wins.
        if (registration.mask == state && registration.keycodes.contains(press->detail))
            return registration.id;
    }
    return std::nullopt;
}

} // namespace platform::x11
