/*
 * Holds the registered service client in one atomic pointer; syncAvailable also requires clipUtils
 * to report a stored sign-in.
 */
#include "ui/syncentrypoints.h"

#include "config/cliputils.h"

#include <atomic>

namespace {
std::atomic<SyncEntryPoints*> g_entryPoints{nullptr};
}

void SyncEntryPoints::install(SyncEntryPoints* entryPoints) { g_entryPoints.store(entryPoints); }

SyncEntryPoints* SyncEntryPoints::current() { return g_entryPoints.load(); }

bool SyncEntryPoints::syncAvailable() { return clipUtils::isLogin() && current() != nullptr; }
