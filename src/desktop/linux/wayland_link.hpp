// A connection to the compositor of WAYLAND_DISPLAY whose every wait is bounded by `wayland::waitLimit`:
// libwayland's own round trip waits for ever. Shared by the virtual keyboard and the clipboard keeper.
#pragma once

#include <wayland-client.h>

#include "base/error.hpp"

namespace wayland {

class Link {
public:
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() { close(); }

    wl_display* display = nullptr;

    Error connect();
    void close();
    // Takes in whatever the compositor sent meanwhile; false once the connection has ended or failed.
    bool alive();
    // The connection's error as a phrase: a protocol error names its interface and code, others the system error.
    Error failure() const;
    Error flush();
    // Sends a sync and handles events until its answer arrives, so the compositor has taken every request before.
    Error roundtrip();
    // Waits for the connection to be ready for `events` (POLLIN, POLLOUT), up to the limit.
    Error wait(short events);
};

}  // namespace wayland
