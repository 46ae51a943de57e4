// The user at the other end of a local (Unix-domain) socket, as the kernel reports it.
//
// Rule: this is the only trustworthy answer to "who is talking to us"; what a peer says about
// itself in its messages is not.
#pragma once

#include <optional>

namespace platform {

// The user id of the process connected to the socket `fd`; empty when the system cannot tell.
std::optional<unsigned> peerUid(long long fd);
// The user id of this process.
unsigned currentUid();

} // namespace platform
