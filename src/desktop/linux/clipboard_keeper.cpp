/*
 * Hands clipboard text from a caller to the keeper's thread and waits for the outcome. hold posts
 * a numbered claim, rings wake_ and sleeps on cv_; takeClaim collects the claim, and claimed or
 * fail records the outcome and wakes the sleeper. mu_ guards the state they share.
 */
#include "desktop/linux/clipboard_keeper.hpp"

#include "base/text.hpp"
#include "desktop/linux/plain_errors.hpp"

namespace clip {

// U+00E9 becomes the single byte 0xE9; U+20AC lies above 0xFF, so a text containing it gives
// nullopt as a whole.
std::optional<std::string> latin1(const std::string& utf8) {
    std::string out;
    bool fits = true;
    forEachChar(utf8, [&](char32_t cp, std::string_view) {
        if (cp > 0xFF) fits = false;
        else out += static_cast<char>(cp);
    });
    if (!fits) return std::nullopt;
    return out;
}

Error Keeper::hold(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (failed_) return *failed_;
    // The number ties an answer to its claim, and clearing result_ keeps an earlier answer from
    // ending this wait.
    claim_ = Claim{++lastClaim_, text};
    result_.reset();
    wake_.ring();
    if (!cv_.wait_for(lock, limit, [&] { return result_.has_value() || failed_.has_value(); })) {
        // A late answer still makes the keeper the owner; this scan has failed either way.
        claim_.reset();
        return plain::told(plain::errClipboardNotAnswering, "clipboard",
                           display_ + " didn't answer within " + std::to_string(limit.count()) + " ms");
    }
    return result_ ? *result_ : *failed_;
}

bool Keeper::broken() const {
    std::lock_guard lock(mu_);
    return failed_.has_value();
}

Error Keeper::failure() const {
    std::lock_guard lock(mu_);
    return failed_.value_or(Error{});
}

void Keeper::start() {
    if (!wake_.ok()) {
        fail(plain::told(plain::errClipboardNotAnswering, "clipboard", "no event file for the clipboard"));
        return;
    }
    thread_ = std::thread([this] { run(); });
}

void Keeper::stop() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.ring();
    if (thread_.joinable()) thread_.join();
}

std::optional<Keeper::Claim> Keeper::takeClaim() {
    std::lock_guard lock(mu_);
    auto out = std::move(claim_);
    claim_.reset();
    return out;
}

void Keeper::claimed(std::uint64_t id, Error e) {
    {
        std::lock_guard lock(mu_);
        // If claim 1 timed out and claim 2 has been posted since, a late answer to 1 is dropped
        // here.
        if (id != lastClaim_) return;
        result_ = std::move(e);
    }
    cv_.notify_all();
}

bool Keeper::stopping() const {
    std::lock_guard lock(mu_);
    return stop_;
}

void Keeper::fail(const Error& why) {
    {
        std::lock_guard lock(mu_);
        // The first reason is kept, and while it is set hold returns it at once.
        if (!failed_) failed_ = why;
    }
    cv_.notify_all();
    fetches.end();
}

}  // namespace clip
