// The desktop services of one process: global hot keys, synthesised key strokes and the source
// of power events, reached through `platform::nativePlatform()`.
//
// Rules: the build picks one backend, which defines `createNativePlatform()` (linux/ with X11 and
// logind, or dummy/); nothing above platform/ names a backend. The instance is created on first
// use, which must come after the QGuiApplication exists (the backend looks at the running Qt
// platform: without xcb it falls back to the recording dummy parts), and it is used on the GUI
// thread only.
#pragma once

#include "platform/globalhotkeys.h"
#include "platform/keyinjector.h"

#include <memory>

namespace platform {

class NativePlatform {
public:
    virtual ~NativePlatform() = default;

    virtual GlobalHotKeys& hotKeys() = 0;
    virtual KeyInjector& keyInjector() = 0;
    // Starts watching the system for suspend, resume and power-status changes (later calls do
    // nothing). Each event reaches the GUI thread's native event filters as a power broadcast
    // (platform/powerevents.h). No source available is not an error.
    virtual void startPowerEvents() = 0;
};

// The backend this build was made with; defined once per backend folder.
std::unique_ptr<NativePlatform> createNativePlatform();

// The process's platform, created by `createNativePlatform()` on first use.
NativePlatform& nativePlatform();

// Replaces the process's platform (tests install a DummyPlatform before first use). The previous
// instance is destroyed; callers must not hold references into it. The instance is also
// destroyed with the application object (a later use creates a fresh one).
void setNativePlatform(std::unique_ptr<NativePlatform> platform);

} // namespace platform
