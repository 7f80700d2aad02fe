// A relay the tests control, on 127.0.0.1 at a port of the system's choice, with its own thread.
// It records every handshake and message, and can refuse, stall, send anything and drop connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TestRelay {
public:
    using ms = std::chrono::milliseconds;

    struct Handshake {
        std::string target;
        std::string authorization;
        std::string userAgent;
        std::string protocol;    // Sec-WebSocket-Protocol
        std::string extensions;  // Sec-WebSocket-Extensions
    };

    TestRelay();
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    unsigned short port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // 0 accepts upgrades; any other status refuses them with that status.
    void refuseWith(int status);
    // Accepted TCP connections get no answer at all while on, or from the n-th on.
    void stall(bool on);
    void stallFrom(std::size_t n);
    // Names these features in the answer to each later upgrade, as a relay that understands them does.
    void advertise(const std::string& features);
    // Answers each "ping" with "pong" while on (the default).
    void autoPong(bool on);
    // Upgraded connections read nothing more, once their current read has ended, while on; Korvane's writes
    // then back up.
    void pauseReading(bool on);

    // TCP connections accepted, and upgrades accepted, so far.
    std::size_t attempts();
    std::size_t connections();
    bool waitAttempts(std::size_t n, ms timeout = ms{5000});
    bool waitConnections(std::size_t n, ms timeout = ms{5000});
    Handshake handshake(std::size_t i);

    // The next message from Korvane that is not "ping", on any connection.
    std::optional<std::string> nextMessage(ms timeout = ms{5000});
    std::size_t pings();
    bool waitPings(std::size_t n, ms timeout = ms{5000});

    // Sends to the newest upgraded connection.
    void send(const std::string& message, bool binary = false);
    // Sends a close frame with `code` to the newest upgraded connection, after the messages sent before it, as a
    // relay that restarts does.
    void closeWith(int code);
    // Drops the newest connection's TCP connection.
    void drop();
    // Stalled connections accepted so far, and closing them all.
    bool waitStalled(std::size_t n, ms timeout = ms{5000});
    void dropStalled();
    // Waits until upgraded connection i has ended.
    bool waitEnded(std::size_t i, ms timeout = ms{5000});
    // The close code that Korvane sent on connection i, if it sent a close frame.
    std::optional<int> closeCode(std::size_t i);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
};
