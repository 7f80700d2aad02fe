// The one application state that every subsystem shares, its records and its queues.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/platform.hpp"
#include "core/config.hpp"
#include "core/desktop_port.hpp"
#include "core/taken_scans.hpp"

// One recent scan.
struct Scan {
    std::chrono::system_clock::time_point At;
    std::string Code;
    bool OK = false;
    std::string Action;
    std::string Error;
};

// One unit of work for the output loop. `reply` receives (ok, action, error) exactly once, after handling.
struct Job {
    std::string id;
    std::string code;
    bool test = false;
    std::function<void(bool, const std::string&, const std::string&)> reply;
};

// The clock of the keepalive's ticks, its sleep check, the wait for "pong" and the back-off. It counts time asleep,
// so the first tick after a sleep shows it. Tests put in a clock that they move themselves.
class RelayClock {
public:
    virtual ~RelayClock() = default;
    virtual BootClock::time_point now() { return BootClock::now(); }
    // How long a timer waits before it reads the clock again, for a wait that ends at `at`.
    virtual std::chrono::nanoseconds untilLook(BootClock::time_point at) { return at - now(); }
};

// Every duration of the relay client, the control server, its test route and the delivery tools, so tests can
// shorten them.
struct Timing {
    using ms = std::chrono::milliseconds;
    ms handshake{20'000};
    ms keepalive{30'000};
    ms sleepThreshold{60'000};
    ms pongWait{10'000};
    ms ackWrite{5'000};
    ms backoffFirst{1'000};
    ms backoffMax{30'000};
    ms longLived{60'000};
    ms testWait{300};
    ms readHeader{10'000};  // the control server's limit for a request's header
    ms readBody{10'000};    // and for its body, read before the token is compared
    ToolLimits tools;       // each run of a delivery tool
    std::shared_ptr<RelayClock> clock = std::make_shared<RelayClock>();
};

// A cancellation shared by tasks. A child ends with its parent or when cancelled itself.
class Context : public std::enable_shared_from_this<Context> {
public:
    static std::shared_ptr<Context> make();
    std::shared_ptr<Context> child();
    void cancel();
    bool done() const;
    // Calls `f` once when the context ends; at once, on this thread, when it already has.
    std::uint64_t onCancel(std::function<void()> f);
    void forget(std::uint64_t id);
    ~Context();

private:
    Context() = default;
    mutable std::mutex mu_;
    bool done_ = false;
    std::uint64_t next_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
    std::weak_ptr<Context> parent_;
    std::uint64_t parentHandle_ = 0;
};

using JobQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Job)>;
using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline constexpr std::size_t jobQueueCapacity = 64;
inline constexpr std::size_t maxRecentScans = 50;

class App {
public:
    App(Config cfg, std::string dir, std::string server);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The network thread's io_context: the relay client and the control server run on it, and the queues use it.
    boost::asio::io_context io;
    Timing timing;

    const std::string dir;
    const std::string server;  // the relay origin, trailing "/" removed
    const std::string pc;      // the computer's name
    const std::string run;     // this run's random name, for relays that take it; empty when none could be made

    JobQueue jobs;      // capacity 64; the output loop is its only consumer
    Signal reconnect;   // capacity 1; sent without waiting
    Signal pauseChanged;  // capacity 1; sent without waiting when the pause flag changes
    TakenScans taken;     // the relay's scan ids this run has taken, with their acknowledgements

    void changed();
    void addListener(std::function<void()> f);

    void setRelay(const std::string& state, const Error& err);
    std::pair<std::string, std::string> relayState();

    Config config();
    bool isPaused();
    void setPaused(bool p);
    Error updateSettings(const std::string& mode, const std::string& after, std::optional<bool> startAtLogin);
    Error newPairing();

    void addScan(Scan s);
    std::vector<Scan> recentScans();
    void clearScans();

    // Fires the quit signal once; later calls do nothing.
    void stop();
    void waitQuit();
    bool quitFired() const;

    // Runs jobs until `ctx` ends (the output loop); `handle` cleans, delivers and acknowledges one job.
    void outputLoop(const std::shared_ptr<Context>& ctx);
    void handle(Job j);

    // Sends the reconnect signal without waiting; a pending one is enough.
    void signalReconnect();

private:
    Error persist();

    std::mutex mu_;
    Config cfg_;
    std::string relay_ = "connecting";
    std::string relayErr_;
    bool paused_ = false;
    std::vector<Scan> scans_;
    std::vector<std::function<void()>> notify_;

    std::mutex saveMu_;  // serialises saves so the file always ends with the newest settings

    std::once_flag quitOnce_;
    std::promise<void> quitPromise_;
    std::shared_future<void> quit_;
};

std::unique_ptr<App> newApp(Config cfg, const std::string& dir, const std::string& server);

// The host name without one trailing ".local"; "this computer" when unknown.
std::string computerName();
std::string computerNameFrom(const std::string& host);
