// Backend for builds without a supported window system: every service records only.
#include "platform/dummy/dummyplatform.h"

namespace platform {

std::unique_ptr<NativePlatform> createNativePlatform() { return std::make_unique<DummyPlatform>(); }

} // namespace platform

#include "platform/selectionreader.h"

namespace platform {

// No desktop clipboard: the process's own clipboard is read in-process.
std::unique_ptr<SelectionReader> createSelectionReader() { return nullptr; }

} // namespace platform
