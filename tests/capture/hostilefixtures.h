// Fixtures of the hostile capture test: image files whose headers lie, broken images, and the
// measures of a case (longest pause of the GUI event loop, peak resident memory).
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

namespace hostile {

// A small valid image of `format` ("png", "bmp", "jpg", "tiff", "gif").
QByteArray smallImage(const char* format);
// The same image with its header claiming `width` × `height` pixels.
QByteArray withClaimedSize(const char* format, int width, int height);
// The first half of a valid image; a valid image with its middle scrambled.
QByteArray truncated(const char* format);
QByteArray corrupted(const char* format);

// Peak resident memory of this process since the last reset, in MiB (/proc/self/status VmHWM).
double peakRssMb();
void resetPeakRss();

// Measures the longest time the GUI event loop did not run, ticking every 2 ms while active.
class LoopWatch : public QObject {
public:
    LoopWatch();
    void start();
    qint64 stop(); // the longest gap in ms

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

} // namespace hostile
