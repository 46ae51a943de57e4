#include "platform/nativeplatform.h"

#include <QCoreApplication>

namespace platform {

namespace {

std::unique_ptr<NativePlatform>& instance()
{
    static std::unique_ptr<NativePlatform> s_platform;
    return s_platform;
}

// The X11 parts release their grabs on Qt's connection, which dies with the application object:
// drop the platform while the application is being destroyed, never later at static destruction.
void releaseWithApplication()
{
    static bool s_registered = false;
    if (s_registered || !QCoreApplication::instance())
        return;
    qAddPostRoutine([] { instance().reset(); });
    s_registered = true;
}

} // namespace

NativePlatform& nativePlatform()
{
    auto& platform = instance();
    if (!platform) {
        platform = createNativePlatform();
        releaseWithApplication();
    }
    return *platform;
}

void setNativePlatform(std::unique_ptr<NativePlatform> platform)
{
    instance() = std::move(platform);
    releaseWithApplication();
}

} // namespace platform
