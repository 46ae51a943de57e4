/*
 * Maps a Qt key code to an X keysym by ranges first and a fixed table last: function keys and
 * letters are offsets into their keysym runs, other Latin-1 codes pass through unchanged, and the
 * rest are looked up, giving 0 when absent.
 */
#include "platform/linux/x11keysyms.h"

#include <QHash>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace platform::x11 {

std::uint32_t keysymForQtKey(Qt::Key key)
{
    static const QHash<int, std::uint32_t> table = {
        {Qt::Key_Escape, XK_Escape},
        {Qt::Key_Tab, XK_Tab},
        {Qt::Key_Backtab, XK_ISO_Left_Tab},
        {Qt::Key_Backspace, XK_BackSpace},
        {Qt::Key_Return, XK_Return},
        {Qt::Key_Enter, XK_KP_Enter},
        {Qt::Key_Insert, XK_Insert},
        {Qt::Key_Delete, XK_Delete},
        {Qt::Key_Pause, XK_Pause},
        {Qt::Key_Print, XK_Print},
        {Qt::Key_SysReq, XK_Sys_Req},
        {Qt::Key_Clear, XK_Clear},
        {Qt::Key_Home, XK_Home},
        {Qt::Key_End, XK_End},
        {Qt::Key_Left, XK_Left},
        {Qt::Key_Up, XK_Up},
        {Qt::Key_Right, XK_Right},
        {Qt::Key_Down, XK_Down},
        {Qt::Key_PageUp, XK_Prior},
        {Qt::Key_PageDown, XK_Next},
        {Qt::Key_Shift, XK_Shift_L},
        {Qt::Key_Control, XK_Control_L},
        {Qt::Key_Meta, XK_Super_L},
        {Qt::Key_Alt, XK_Alt_L},
        {Qt::Key_CapsLock, XK_Caps_Lock},
        {Qt::Key_NumLock, XK_Num_Lock},
        {Qt::Key_ScrollLock, XK_Scroll_Lock},
        {Qt::Key_Menu, XK_Menu},
        {Qt::Key_Help, XK_Help},
        {Qt::Key_VolumeDown, XF86XK_AudioLowerVolume},
        {Qt::Key_VolumeMute, XF86XK_AudioMute},
        {Qt::Key_VolumeUp, XF86XK_AudioRaiseVolume},
        {Qt::Key_MediaPlay, XF86XK_AudioPlay},
        {Qt::Key_MediaStop, XF86XK_AudioStop},
        {Qt::Key_MediaPrevious, XF86XK_AudioPrev},
        {Qt::Key_MediaNext, XF86XK_AudioNext},
    };
    const int code = int(key);
    // F1 to F35 are contiguous in both Qt and X, so Qt::Key_F5 becomes XK_F1 + 4, which is XK_F5.
    if (code >= Qt::Key_F1 && code <= Qt::Key_F35)
        return XK_F1 + std::uint32_t(code - Qt::Key_F1);
    // Qt::Key_A to Key_Z are the upper-case codes, so offsetting from XK_a makes Qt::Key_C into
    // XK_c; this runs before the Latin-1 pass-through, which would otherwise return the upper-case
    // keysym.
    if (code >= Qt::Key_A && code <= Qt::Key_Z)
        return XK_a + std::uint32_t(code - Qt::Key_A);
    // Qt's Latin-1 key codes are the Latin-1 keysyms.
    if (code >= 0x20 && code <= 0xff)
        return std::uint32_t(code);
    return table.value(code, 0);
}

} // namespace platform::x11
