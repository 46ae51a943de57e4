// The bounds of one capture: how long it may take, how much it may read, decode and keep. Each
// is a settings key with a default, read once per capture on the GUI thread.
//
// Rule: every capture is bounded by all of these; what exceeds one is skipped with a log line
// saying which bound and by how much, never cut short and stored.
#pragma once

#include <QtGlobal>

struct CaptureLimits {
    // "capture_time_limit" (ms): the whole capture, from asking the owner to the stored row.
    int timeMs = 2000;
    // "text_size_limit" (bytes of the offered text).
    qint64 textBytes = 5767168;
    // Copied files larger than this (5.5 MiB) are not recorded.
    qint64 fileBytes = 5767168;
    // "image_data_limit" (bytes of the offered image file).
    qint64 imageBytes = 64 * 1024 * 1024;
    // "image_pixel_limit": width × height of a decoded image.
    qint64 imagePixels = 40000000;
    // "history_byte_budget": bytes of the content and zip files of the history; the oldest
    // history items go when a capture goes over it.
    qint64 historyBytes = 512ll * 1024 * 1024;

    // The limits from the settings, defaults for absent or invalid values.
    static CaptureLimits fromSettings();
};
