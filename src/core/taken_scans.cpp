#include "core/taken_scans.hpp"

TakenScans::Taken TakenScans::take(const std::string& id, Reply reply, Clock::time_point now) {
    if (id.empty()) return Taken::job;
    bool ok = false;
    std::string action, error;
    {
        std::lock_guard lock(mu_);
        forgetOld(now);
        auto [it, fresh] = ids_.try_emplace(id);
        Entry& e = it->second;
        if (fresh) {
            e.taken = now;
            e.waiting.push_back(std::move(reply));
            return Taken::job;
        }
        if (e.closed) return Taken::closed;
        if (!e.done) {
            e.waiting.push_back(std::move(reply));
            return Taken::repeat;
        }
        ok = e.ok;
        action = e.action;
        error = e.error;
    }
    if (reply) reply(ok, action, error);
    return Taken::repeat;
}

void TakenScans::finish(const std::string& id, bool ok, const std::string& action, const std::string& error,
                        Clock::time_point now) {
    std::vector<Reply> waiting;
    {
        std::lock_guard lock(mu_);
        auto it = ids_.find(id);
        if (it == ids_.end() || it->second.done) return;
        Entry& e = it->second;
        e.done = true;
        e.ok = ok;
        e.action = action;
        e.error = error;
        // The replies hold their connections: let them go now, not when the id is forgotten.
        waiting.swap(e.waiting);
        answered_.emplace_back(now, id);
        forgetOld(now);
    }
    for (auto& r : waiting)
        if (r) r(ok, action, error);
}

TakenScans::Asked TakenScans::ask(const std::string& id, Reply reply, Clock::time_point now) {
    bool ok = false;
    std::string action, error;
    {
        std::lock_guard lock(mu_);
        forgetOld(now);
        if (auto it = ids_.find(id); it != ids_.end()) {
            Entry& e = it->second;
            if (e.closed) return Asked::notTaken;
            if (!e.done) {
                e.waiting.push_back(std::move(reply));
                return Asked::pending;
            }
            ok = e.ok;
            action = e.action;
            error = e.error;
        } else {
            // The relay passed it on within `keep`, so it was taken within `keep` if at all: had one of the ids
            // taken since then been forgotten (the cap makes room for new ones), it might be this one.
            if (newestForgotten_ && *newestForgotten_ >= now - limits_.keep) return Asked::unknown;
            Entry& e = ids_[id];
            e.taken = now;
            e.done = e.closed = true;
            answered_.emplace_back(now, id);
            forgetOld(now);
            return Asked::notTaken;
        }
    }
    if (reply) reply(ok, action, error);
    return Asked::answered;
}

std::size_t TakenScans::size() {
    std::lock_guard lock(mu_);
    return ids_.size();
}

// Ids still waiting for their job are never forgotten: a job ends within its tools' limits.
void TakenScans::forgetOld(Clock::time_point now) {
    while (!answered_.empty() &&
           (answered_.size() > limits_.most || now - answered_.front().first >= limits_.keep)) {
        auto it = ids_.find(answered_.front().second);
        if (it != ids_.end()) {
            if (!newestForgotten_ || it->second.taken > *newestForgotten_) newestForgotten_ = it->second.taken;
            ids_.erase(it);
        }
        answered_.pop_front();
    }
}
