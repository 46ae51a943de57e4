// A history item on its way to the service: whether it may leave the machine at all, and the
// {"history": ...} body the push and favourite calls send for it.
//
// Rules a maintainer must not break: a secret item never leaves the machine, and neither does one
// of a type that is not encrypted — nothing goes out in the clear. The key_hash in the body is
// always the active key's.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class History;

namespace net {

// Null when the item may be sent; otherwise why it stays ("is secret", "is not an encrypted
// type"), for the caller's log line. An empty item is the caller's to judge.
const char* whyKeptLocal(const History& item);

// The item's service map with "key_hash" = the active key's, and "content" = `sealedContent`
// when given (no "content" at all otherwise), as {"history": map} in indented JSON.
QByteArray historyBody(const History& item, const std::optional<QString>& sealedContent);

} // namespace net
