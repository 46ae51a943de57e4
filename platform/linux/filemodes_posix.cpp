/*
 * Applies owner-only creation modes to the whole process through the POSIX umask.
 */
#include "platform/filemodes.h"

#include <sys/stat.h>

namespace platform {

void restrictNewFileModes() { ::umask(077); }

} // namespace platform
