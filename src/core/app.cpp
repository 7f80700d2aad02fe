#include "core/app.hpp"

#include <boost/asio/experimental/channel_error.hpp>
#include <algorithm>
#include <condition_variable>
#include <optional>

#include "core/log.hpp"
#include "core/text.hpp"
#include "desktop/install.hpp"

// ---- Context

std::shared_ptr<Context> Context::make() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::child() {
    auto c = make();
    std::weak_ptr<Context> weak = c;
    std::uint64_t handle = onCancel([weak] {
        if (auto live = weak.lock()) live->cancel();
    });
    c->parent_ = weak_from_this();
    c->parentHandle_ = handle;
    return c;
}

void Context::cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
    {
        std::lock_guard lock(mu_);
        if (done_) return;
        done_ = true;
        run.swap(callbacks_);
    }
    for (auto& [id, f] : run) f();
    if (auto p = parent_.lock()) p->forget(parentHandle_);
}

bool Context::done() const {
    std::lock_guard lock(mu_);
    return done_;
}

std::uint64_t Context::onCancel(std::function<void()> f) {
    {
        std::lock_guard lock(mu_);
        if (!done_) {
            callbacks_.emplace_back(++next_, std::move(f));
            return next_;
        }
    }
    f();
    return 0;
}

void Context::forget(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(callbacks_, [id](const auto& c) { return c.first == id; });
}

Context::~Context() {
    if (auto p = parent_.lock()) p->forget(parentHandle_);
}

// ---- App

namespace {

std::string trimSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string computerNameFrom(const std::string& host) {
    if (host.empty()) return "this computer";
    constexpr std::string_view suffix = ".local";
    if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
        return host.substr(0, host.size() - suffix.size());
    return host;
}

std::string computerName() { return computerNameFrom(hostName()); }

App::App(Config cfg, std::string dir_, std::string server_)
    : dir(std::move(dir_)),
      server(trimSlashes(std::move(server_))),
      pc(computerName()),
      run(newKey().value),
      jobs(io.get_executor(), jobQueueCapacity),
      reconnect(io.get_executor(), 1),
      pauseChanged(io.get_executor(), 1),
      cfg_(std::move(cfg)),
      quit_(quitPromise_.get_future().share()) {}

std::unique_ptr<App> newApp(Config cfg, const std::string& dir, const std::string& server) {
    return std::make_unique<App>(std::move(cfg), dir, server);
}

void App::changed() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mu_);
        listeners = notify_;
    }
    for (auto& f : listeners) f();
}

void App::addListener(std::function<void()> f) {
    std::lock_guard lock(mu_);
    notify_.push_back(std::move(f));
}

void App::setRelay(const std::string& state, const Error& err) {
    {
        std::lock_guard lock(mu_);
        relay_ = state;
        relayErr_ = err ? err.text() : std::string();
    }
    changed();
}

std::pair<std::string, std::string> App::relayState() {
    std::lock_guard lock(mu_);
    return {relay_, relayErr_};
}

Config App::config() {
    std::lock_guard lock(mu_);
    return cfg_;
}

bool App::isPaused() {
    std::lock_guard lock(mu_);
    return paused_;
}

void App::setPaused(bool p) {
    bool was;
    {
        std::lock_guard lock(mu_);
        was = std::exchange(paused_, p);
    }
    if (was != p) (void)pauseChanged.try_send(boost::system::error_code{});
    changed();
}

Error App::updateSettings(const std::string& mode, const std::string& after, std::optional<bool> startAtLogin) {
    bool newMode = false;
    {
        std::lock_guard lock(mu_);
        if (validMode(mode)) newMode = std::exchange(cfg_.Mode, mode) != mode;
        if (validAfter(after)) cfg_.After = after;
        if (startAtLogin) cfg_.StartAtLogin = *startAtLogin;
    }
    if (newMode) prepareDelivery(mode);
    if (startAtLogin) applyStartAtLogin(*this);
    changed();
    return persist();
}

Error App::newPairing() {
    {
        std::lock_guard lock(mu_);
        auto key = newKey();
        if (key.err) return key.err;
        cfg_.Key = key.value;
    }
    if (Error e = persist()) return e;
    signalReconnect();
    changed();
    return {};
}

// Saves under a lock of its own, taking the settings afresh once it holds it: overlapping saves then write in
// turn, and the last one to finish always writes the newest settings, so a later change is never overwritten
// by an earlier copy.
Error App::persist() {
    std::lock_guard save(saveMu_);
    return saveConfig(dir, config());
}

void App::signalReconnect() { (void)reconnect.try_send(boost::system::error_code{}); }

void App::addScan(Scan s) {
    {
        std::lock_guard lock(mu_);
        std::vector<Scan> next;
        next.reserve(std::min(scans_.size() + 1, maxRecentScans));
        next.push_back(std::move(s));
        for (auto& old : scans_) {
            if (next.size() == maxRecentScans) break;
            next.push_back(old);
        }
        scans_ = std::move(next);
    }
    changed();
}

std::vector<Scan> App::recentScans() {
    std::lock_guard lock(mu_);
    return scans_;
}

void App::clearScans() {
    {
        std::lock_guard lock(mu_);
        scans_.clear();
    }
    changed();
}

void App::stop() {
    std::call_once(quitOnce_, [this] { quitPromise_.set_value(); });
}

void App::waitQuit() { quit_.wait(); }

bool App::quitFired() const { return quit_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// ---- Output loop

namespace {

// Where a waiting receive leaves its job and where the end of the context wakes the loop. The end needs no help
// from the network thread, and a receive abandoned at the end may still fill it later, so it is shared.
struct Mailbox {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::optional<std::pair<boost::system::error_code, Job>> got;
};

}  // namespace

void App::outputLoop(const std::shared_ptr<Context>& ctx) {
    auto box = std::make_shared<Mailbox>();
    auto hook = ctx->onCancel([this, box] {
        {
            std::lock_guard lock(box->mu);
            box->ended = true;
        }
        box->cv.notify_all();
        jobs.cancel();  // completes the receive left waiting
    });

    while (!ctx->done()) {
        // A job already queued is taken here, on this thread, without a hand-off.
        std::optional<Job> ready;
        if (jobs.try_receive([&](boost::system::error_code ec, Job j) {
                if (!ec) ready = std::move(j);
            })) {
            if (ready) handle(std::move(*ready));
            continue;
        }

        // Otherwise wait. The handler runs on the network thread that sent the job; asio::use_future would pass it
        // on to a thread of Asio's own first, a second hand-off per job.
        jobs.async_receive([box](boost::system::error_code ec, Job j) {
            {
                std::lock_guard lock(box->mu);
                box->got.emplace(ec, std::move(j));
            }
            box->cv.notify_all();
        });
        std::unique_lock lock(box->mu);
        box->cv.wait(lock, [&] { return box->got || box->ended; });
        if (box->ended) break;
        auto [ec, j] = std::move(*box->got);
        box->got.reset();
        lock.unlock();
        if (ec == boost::asio::experimental::channel_errc::channel_closed) break;
        if (!ec) handle(std::move(j));
    }
    ctx->forget(hook);
}

void App::handle(Job j) {
    Config cfg = config();
    std::string code = clean(j.code);
    std::size_t n = countChars(code);

    std::string action;
    Error err;
    if (isPaused() && !j.test) err = errPaused;
    else if (code.empty()) err = errNothingToType;
    else std::tie(action, err) = deliver(code, cfg.Mode, afterKey(cfg.After), timing.tools);

    bool ok = !err;
    if (err) logLine("scan not delivered (" + std::to_string(n) + " characters): " + err.text());
    else logLine("scan " + action + " (" + std::to_string(n) + " characters)");

    if (!j.test) addScan(Scan{std::chrono::system_clock::now(), code, ok, action, err.text()});

    if (j.reply) {
        try {
            j.reply(ok, action, err.text());
        } catch (...) {
            // The reply belongs to its producer; whatever it does must not stop the loop.
        }
    }
}
