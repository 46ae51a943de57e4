// The TLS trust of every request to the service: the system's CA store, the built-in trust
// anchor and the PEM file named by the "extra_ca_file" setting (the local server's CA by
// default). Built on first use, so a start-up without network traffic never reads the CA store.
//
// Rule: the peer is always verified against this set. There is no switch to turn checking off,
// and a verification failure is a failed request (logged), never a retry without checks.
#pragma once

#include <QSslConfiguration>

namespace net {

// The configuration every request uses (peer verification on).
QSslConfiguration tlsConfiguration();
// Forget the built configuration: the next request reads the CA store and the extra CA file
// again (after "extra_ca_file" changed).
void reloadTrust();

} // namespace net
