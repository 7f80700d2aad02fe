// Waiting for what another thread or process does, without a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

// Polls `done` every 10 ms until it holds or `limit` has passed; whether it held. The limit is far beyond what the
// wait takes, so that a loaded machine is slow but never wrong.
template <class F>
bool eventually(F done, std::chrono::steady_clock::duration limit = std::chrono::seconds{15}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return true;
}
