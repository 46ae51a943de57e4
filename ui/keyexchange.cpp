/*
 * Keeps the registered KeyExchange in one atomic pointer that install replaces and current reads.
 */
#include "ui/keyexchange.h"

#include <atomic>

namespace {
std::atomic<KeyExchange*> g_exchange{nullptr};
}

void KeyExchange::install(KeyExchange* exchange) { g_exchange.store(exchange); }

KeyExchange* KeyExchange::current() { return g_exchange.load(); }
