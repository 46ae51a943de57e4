// Backend for builds without a supported window system: every service records only.
#include "platform/dummy/dummyplatform.h"

namespace platform {

std::unique_ptr<NativePlatform> createNativePlatform() { return std::make_unique<DummyPlatform>(); }

} // namespace platform
