// Start at log-in: one per-user entry that names the executable to start.
//
// Callers rely on three things only: the entry can be set, removed, and read back as the
// executable path it names.
#pragma once

#include <QString>

namespace platform {

void setAutoStart(const QString& appName, const QString& executablePath);
void removeAutoStart(const QString& appName);
// The executable path the entry names, or an empty string when there is none.
QString autoStartPath(const QString& appName);

} // namespace platform
