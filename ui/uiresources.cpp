#include "ui/uiresources.h"

#include <QtGlobal>
#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace.
static void initNuboUiResources() { Q_INIT_RESOURCE(nubo_ui); }

namespace uiresources {
void ensure()
{
    static std::once_flag once;
    std::call_once(once, initNuboUiResources);
}
} // namespace uiresources
