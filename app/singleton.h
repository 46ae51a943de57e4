// Process-wide singletons: one instance per type, created on the first call of shared() and
// never destroyed.
//
// A constructor must not ask for its own singleton, directly or indirectly: the first caller
// would wait for itself.
#pragma once

#include "app/dispatch.h"

template <typename T> class Singleton {
public:
    static T* shared()
    {
        dispatch::once(s_token, [] { s_instance = new T; });
        return s_instance;
    }

    // True once the instance exists; never creates it.
    static bool exists() { return s_instance != nullptr; }

private:
    static inline dispatch::once_t s_token;
    static inline T* s_instance = nullptr;
};
