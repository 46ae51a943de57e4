// logtext: makes a value from the wire safe to put in a log line. Rule: every value a client
// chose (path, method, names) goes through escaped() before it is logged, so that a newline or
// another control character in it cannot forge or break log lines.
#pragma once

#include <QByteArray>
#include <string>

namespace server::logtext {

// Control characters (and DEL, and backslash itself) as \xNN; at most `max` input bytes, then "...".
inline QByteArray escaped(const std::string& value, size_t max = 256)
{
    static const char hex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(int(qMin(value.size(), max)) + 8);
    for (size_t i = 0; i < value.size() && i < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out.append("\\x");
            out.append(hex[c >> 4]);
            out.append(hex[c & 15]);
        } else {
            out.append(char(c));
        }
    }
    if (value.size() > max)
        out.append("...");
    return out;
}

} // namespace server::logtext
