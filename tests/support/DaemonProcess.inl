#pragma once

#include <unistd.h>

template <typename Predicate>
bool WaitUntil(Predicate predicate, int timeoutMs) {
    for (int waited = 0;; waited += 20) {
        if (predicate()) return true;
        if (waited >= timeoutMs) return false;
        ::usleep(20 * 1000);
    }
}
