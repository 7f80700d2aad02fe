// The scans this run of Korvane has taken from the relay, by id, with their acknowledgements once known: a scan that
// the relay passes on again (after a dropped connection or a relay restart) is answered, never typed twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/platform.hpp"

class TakenScans {
public:
    using Reply = std::function<void(bool ok, const std::string& action, const std::string& error)>;
    using Clock = BootClock;

    // How long an answered id is kept (as long as the relay remembers ids) and how many answered ids at most.
    struct Limits {
        std::chrono::milliseconds keep{10 * 60 * 1000};
        std::size_t most = 4096;
    };

    TakenScans() = default;
    explicit TakenScans(Limits limits) : limits_(limits) {}

    // True when `id` is new (or empty, which names nothing): its job is to be queued, and finish() answers it.
    // Otherwise `reply` gets the known answer at once, or with the others when the job ends.
    bool take(const std::string& id, Reply reply, Clock::time_point now);
    // The job of `id` has ended: every reply waiting for it gets the answer, which is kept for later repeats.
    void finish(const std::string& id, bool ok, const std::string& action, const std::string& error,
                Clock::time_point now);

    // Ids remembered, answered or not.
    std::size_t size();

private:
    struct Entry {
        bool done = false;
        bool ok = false;
        std::string action, error;
        std::vector<Reply> waiting;
    };
    void forgetOld(Clock::time_point now);

    Limits limits_;
    std::mutex mu_;
    std::unordered_map<std::string, Entry> ids_;
    std::deque<std::pair<Clock::time_point, std::string>> answered_;  // in the order they were answered
};
