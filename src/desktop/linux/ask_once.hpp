// What a desktop offers (a compositor's protocols, a bus's portal) doesn't change while it runs, and the control page
// asks for its state often: each place's answer is kept. A failed answer is not: the next call asks again.
#pragma once

#include <map>
#include <mutex>
#include <string>

// `ask()` answers an Offers with an `error` member, empty on success. Each call site keeps answers of its own.
template <class Offers, class Ask>
Offers askOnce(const std::string& where, Ask ask) {
    static std::mutex mu;
    static std::map<std::string, Offers> answers;
    {
        std::lock_guard lock(mu);
        if (auto it = answers.find(where); it != answers.end()) return it->second;
    }
    Offers out = ask();
    if (out.error.empty()) {
        std::lock_guard lock(mu);
        answers[where] = out;
    }
    return out;
}
