/*
 * Builds CaptureLimits from the settings, keeping each default unless the stored value is a
 * positive whole number.
 */
#include "capture/capturelimits.h"

#include "config/cliputils.h"

namespace {

qint64 positive(const char* key, qint64 fallback)
{
    bool ok = false;
    // Absent, non-numeric, zero or negative values all give the fallback, so "abc" and "-5" keep
    // the default.
    const qint64 v = clipUtils::text(QString::fromLatin1(key)).toLongLong(&ok);
    return ok && v > 0 ? v : fallback;
}

} // namespace

CaptureLimits CaptureLimits::fromSettings()
{
    CaptureLimits limits;
    // Capped at 600000 ms before the conversion to int; fileBytes has no key and always keeps its
    // default.
    limits.timeMs = int(std::min<qint64>(positive("capture_time_limit", limits.timeMs), 600000));
    limits.textBytes = positive("text_size_limit", limits.textBytes);
    limits.imageBytes = positive("image_data_limit", limits.imageBytes);
    limits.imagePixels = positive("image_pixel_limit", limits.imagePixels);
    limits.historyBytes = positive("history_byte_budget", limits.historyBytes);
    return limits;
}
