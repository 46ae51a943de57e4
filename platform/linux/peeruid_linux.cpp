/*
 * Reads the user id of the process at the other end of a Unix socket through SO_PEERCRED.
 */
#include "platform/peeruid.h"

#include <sys/socket.h>
#include <unistd.h>

namespace platform {

std::optional<unsigned> peerUid(long long fd)
{
    struct ucred credentials = {};
    socklen_t size = sizeof(credentials);
    // A negative descriptor, a failed call or a short answer yields no uid.
    if (fd < 0 || ::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
        || size != sizeof(credentials))
        return std::nullopt;
    return unsigned(credentials.uid);
}

unsigned currentUid() { return ::getuid(); }

} // namespace platform
