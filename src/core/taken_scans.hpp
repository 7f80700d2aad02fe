// The scans this run of Korvane has taken from the relay, by id, with their acknowledgements once known: a scan that
// the relay passes on again (after a dropped connection or a relay restart) is answered, never typed twice. The relay
// may also ask what became of an id; the answer comes from here, and nothing is typed by asking.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/platform.hpp"

class TakenScans {
public:
    using Reply = std::function<void(bool ok, const std::string& action, const std::string& error)>;
    using Clock = BootClock;

    // How long an answered id is kept and how many answered ids at most. The relay remembers ids ten minutes and
    // asks only about those: kept a minute longer, an id it asks about is never one forgotten for its age.
    struct Limits {
        std::chrono::milliseconds keep{11 * 60 * 1000};
        std::size_t most = 4096;
    };

    // What a scan's id is to take().
    enum class Taken {
        job,     // new (or empty, which names nothing): its job is to be queued, and finish() answers it
        repeat,  // known: `reply` gets the known answer at once, or with the others when the job ends
        closed,  // asked about before it came, and called not taken: never to be typed
    };

    // What the relay hears when it asks about an id.
    enum class Asked {
        answered,  // its job has ended: `reply` got the answer
        pending,   // queued or being typed: `reply` gets the answer when the job ends
        notTaken,  // never taken: closed now, so its scan, should it still come, is never typed
        unknown,   // not remembered, and it may have been forgotten since: nobody can say
    };

    TakenScans() = default;
    explicit TakenScans(Limits limits) : limits_(limits) {}

    Taken take(const std::string& id, Reply reply, Clock::time_point now);
    // The job of `id` has ended: every reply waiting for it gets the answer, which is kept for later repeats.
    void finish(const std::string& id, bool ok, const std::string& action, const std::string& error,
                Clock::time_point now);
    // The relay's question about `id`, which it passed on to this run some time within `Limits::keep`.
    Asked ask(const std::string& id, Reply reply, Clock::time_point now);

    // Ids remembered, answered, waiting or closed.
    std::size_t size();

private:
    struct Entry {
        Clock::time_point taken;
        bool done = false;
        bool closed = false;
        bool ok = false;
        std::string action, error;
        std::vector<Reply> waiting;
    };
    void forgetOld(Clock::time_point now);

    Limits limits_;
    std::mutex mu_;
    std::unordered_map<std::string, Entry> ids_;
    std::deque<std::pair<Clock::time_point, std::string>> answered_;  // in the order they were answered or closed
    // When the most recently taken of the ids forgotten so far was taken: an id not remembered that came after it
    // was never taken.
    std::optional<Clock::time_point> newestForgotten_;
};
