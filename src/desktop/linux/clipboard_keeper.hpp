// What Korvane's clipboard keepers (X11, Wayland) share. A keeper holds the clipboard from a thread of its own and
// answers every application that asks for it; it counts the times an application has fetched the code, so a paste
// presses its after-key only once the application has taken the text, however busy it is.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace clip {

// The text in Latin-1, as X11's STRING target has it; none for a text with characters beyond it.
std::optional<std::string> latin1(const std::string& utf8);

// Fetches of the held text that an application has completed.
class Fetches {
public:
    std::uint64_t count() const {
        std::lock_guard lock(mu_);
        return n_;
    }
    void add() {
        {
            std::lock_guard lock(mu_);
            ++n_;
        }
        cv_.notify_all();
    }
    // True once the count is past `seen`; false when `limit` passed first, or the keeper ended (no fetch can come).
    bool waitPast(std::uint64_t seen, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, limit, [&] { return n_ > seen || ended_; });
        return n_ > seen;
    }
    void end() {
        {
            std::lock_guard lock(mu_);
            ended_ = true;
        }
        cv_.notify_all();
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::uint64_t n_ = 0;
    bool ended_ = false;
};

// Wakes a keeper's thread out of poll(): the caller has a new text for it, or wants it to stop.
class Wake {
public:
    Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Wake() {
        if (fd_ >= 0) ::close(fd_);
    }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void ring() const {
        std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
    void drain() const {
        std::uint64_t n;
        (void)!::read(fd_, &n, sizeof n);
    }

private:
    int fd_;
};

// A keeper's thread and what it shares with its callers. A subclass's run() serves the clipboard until stopping()
// or its display is lost; its destructor calls stop() first, so the thread is always joined.
class Keeper {
public:
    virtual ~Keeper() = default;
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // Has the keeper's thread hold `text` as the clipboard; returns once the display names Korvane as its owner,
    // or an error (the display refused, or didn't answer within `limit`).
    Error hold(const std::string& text, std::chrono::milliseconds limit);
    // The display was lost or never reached: make a new keeper.
    bool broken() const;
    // Why the keeper is broken; no error while it isn't.
    Error failure() const;

    Fetches fetches;

protected:
    // `display` names the display server in errors ("the X server", "the Wayland compositor").
    explicit Keeper(std::string display) : display_(std::move(display)) {}
    void start();
    void stop();
    virtual void run() = 0;

    // The keeper's thread's side: a text to claim, if a caller gave one, with its number; the claim's outcome,
    // which reaches the caller only if it still waits for that claim; the end.
    struct Claim {
        std::uint64_t id;
        std::string text;
    };
    std::optional<Claim> takeClaim();
    void claimed(std::uint64_t id, Error e);
    bool stopping() const;
    // Ends the keeper: every later hold() fails with `why` at once.
    void fail(const Error& why);

    Wake wake_;

private:
    std::string display_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Claim> claim_;
    std::uint64_t lastClaim_ = 0;
    std::optional<Error> result_;
    std::optional<Error> failed_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace clip
