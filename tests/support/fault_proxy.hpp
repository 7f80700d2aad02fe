// A TCP proxy on 127.0.0.1 between Korvane and a relay that breaks connections on cue: it can cut the relay's
// bytes part-way through a message, and end a connection with a normal close or a reset.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class FaultProxy {
public:
    enum class End { close, reset };  // FIN, or RST through a zero linger

    explicit FaultProxy(unsigned short upstreamPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    unsigned short port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The newest connection passes on `bytes` more bytes from the relay, then ends as `how`.
    void cutAfter(std::size_t bytes, End how);
    // Ends the newest connection now.
    void end(End how);
    std::size_t connections();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
};
