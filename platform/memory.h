// Background work's share of the machine: returning freed heap memory to the system, and the
// priority of worker threads.
//
// Returning freed heap memory to the system: The C library keeps large freed blocks (an image's
// pixels, its TIFF form) in the process for reuse, which leaves an idle client megabytes larger
// than it needs to be after one image copy.
//
// Rule: call it after work that freed large buffers, off the GUI thread (it walks the heap).
#pragma once

namespace platform {

// Gives free heap pages back to the system (glibc's malloc_trim); nothing where unsupported.
void releaseFreeMemory();

// Lowers the calling thread's scheduling priority a little (nice +5), so that heavy background
// work (decoding and encoding images) yields the CPU to the GUI thread on a busy machine.
void lowerCurrentThreadPriority();

} // namespace platform
