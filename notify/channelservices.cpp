/*
 * Holds the registered instance in one atomic pointer; install replaces it, current reads it.
 */
#include "notify/channelservices.h"

#include <atomic>

namespace {
std::atomic<ChannelServices*> g_services{nullptr};
}

void ChannelServices::install(ChannelServices* services) { g_services.store(services); }

ChannelServices* ChannelServices::current() { return g_services.load(); }
