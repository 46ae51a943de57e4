// Backend for Linux: X11 hot keys and key strokes when Qt runs on xcb, the recording dummy parts
// otherwise (Wayland, offscreen), and power events from logind and UPower on the system bus.
#include "app/logcategories.h"
#include "platform/dummy/dummyplatform.h"
#include "platform/linux/logindpowersource.h"
#include "platform/linux/x11hotkeys.h"
#include "platform/linux/x11keyinjector.h"

#include <QDebug>
#include <QGuiApplication>

#include <X11/Xlib.h>

namespace platform {

namespace {

class LinuxPlatform : public NativePlatform {
public:
    LinuxPlatform()
    {
        // A plain QCoreApplication (some tests) has no GUI side: qGuiApp's cast would be invalid.
        auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        auto* x11 = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
        if (connection) {
            m_hotKeys = std::make_unique<x11::X11HotKeys>(connection, rootWindow(connection, x11->display()));
            m_keys = std::make_unique<x11::X11KeyInjector>(connection);
        } else {
            qCDebug(lcPlatform) << "no X11 connection (Qt platform" << QGuiApplication::platformName()
                                << "): hot keys and simulated paste are inactive";
            m_hotKeys = std::make_unique<DummyHotKeys>();
            m_keys = std::make_unique<DummyKeyInjector>();
        }
    }

    GlobalHotKeys& hotKeys() override { return *m_hotKeys; }
    KeyInjector& keyInjector() override { return *m_keys; }

    void startPowerEvents() override
    {
        if (!m_power)
            m_power = std::make_unique<linuxpower::LogindPowerSource>(QDBusConnection::systemBus());
    }

private:
    static xcb_window_t rootWindow(xcb_connection_t* connection, Display* display)
    {
        if (display)
            return xcb_window_t(XDefaultRootWindow(display));
        return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    }

    std::unique_ptr<GlobalHotKeys> m_hotKeys;
    std::unique_ptr<KeyInjector> m_keys;
    std::unique_ptr<linuxpower::LogindPowerSource> m_power;
};

} // namespace

std::unique_ptr<NativePlatform> createNativePlatform() { return std::make_unique<LinuxPlatform>(); }

} // namespace platform
