#include "core/taken_scans.hpp"

bool TakenScans::take(const std::string& id, Reply reply, Clock::time_point now) {
    if (id.empty()) return true;
    bool ok = false;
    std::string action, error;
    {
        std::lock_guard lock(mu_);
        forgetOld(now);
        auto [it, fresh] = ids_.try_emplace(id);
        if (fresh) {
            it->second.waiting.push_back(std::move(reply));
            return true;
        }
        if (!it->second.done) {
            it->second.waiting.push_back(std::move(reply));
            return false;
        }
        ok = it->second.ok;
        action = it->second.action;
        error = it->second.error;
    }
    if (reply) reply(ok, action, error);
    return false;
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

std::size_t TakenScans::size() {
    std::lock_guard lock(mu_);
    return ids_.size();
}

// Ids still waiting for their job are never forgotten: a job ends within its tools' limits.
void TakenScans::forgetOld(Clock::time_point now) {
    while (!answered_.empty() &&
           (answered_.size() > limits_.most || now - answered_.front().first >= limits_.keep)) {
        ids_.erase(answered_.front().second);
        answered_.pop_front();
    }
}
