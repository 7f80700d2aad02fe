// A clock for the relay client that only the test moves, so keepalive and back-off tests don't depend on how fast
// the machine runs. Waits on it look at it every millisecond of real time.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "core/app.hpp"

class ManualClock : public RelayClock {
public:
    using time_point = BootClock::time_point;

    time_point now() override {
        std::lock_guard lock(mu_);
        return now_;
    }

    std::chrono::nanoseconds untilLook(time_point at) override {
        std::lock_guard lock(mu_);
        waits_.insert(at);
        if (auto_) now_ = std::max(now_, at);
        return at <= now_ ? std::chrono::nanoseconds{0} : std::chrono::nanoseconds{std::chrono::milliseconds{1}};
    }

    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mu_);
        now_ += d;
    }

    // While on, every wait jumps the clock to its end at once: a loop of waits runs through without the test.
    void autoAdvance(bool on) {
        std::lock_guard lock(mu_);
        auto_ = on;
    }

    // Whether anything has waited, or waits, for the moment `at`.
    bool waitedFor(time_point at) {
        std::lock_guard lock(mu_);
        return waits_.count(at) != 0;
    }

private:
    std::mutex mu_;
    time_point now_{std::chrono::hours{1000}};
    bool auto_ = false;
    std::set<time_point> waits_;
};
