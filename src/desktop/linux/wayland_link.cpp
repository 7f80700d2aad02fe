/*
 * Opens, checks and closes the connection to the Wayland compositor and bounds the waits on it.
 * After a successful connect(), the other methods hand `display` to libwayland unchecked; only
 * close() accepts a null one. roundtrip() sends through flush(), both sleep in wait(), and
 * failure() turns the display's error or errno into the Error they return.
 */
#include "desktop/linux/wayland_link.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "desktop/linux/plain_errors.hpp"
#include "desktop/linux/wayland_keyboard.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace wayland {

Error Link::connect() {
    display = wl_display_connect(nullptr);
    if (!display)
        return plain::told(plain::reasonScreenNotAnswering, "wayland",
                           "can't reach the Wayland compositor (" + std::string(std::strerror(errno)) + ")");
    return {};
}

void Link::close() {
    if (!display) return;
    // Disconnecting doesn't send what is still buffered, such as destroy requests queued just
    // before.
    wl_display_flush(display);
    wl_display_disconnect(display);
    display = nullptr;
}

bool Link::alive() {
    if (wl_display_get_error(display)) return false;
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    // The zero timeout keeps this from blocking; a silent connection counts as alive.
    if (::poll(&p, 1, 0) <= 0) return true;
    if (p.revents & (POLLHUP | POLLERR)) return false;
    if (wl_display_prepare_read(display) == 0 && wl_display_read_events(display) < 0) return false;
    return wl_display_dispatch_pending(display) >= 0;
}

Error Link::failure() const {
    int err = wl_display_get_error(display);
    // Only a protocol error carries an interface and code to report.
    if (err == EPROTO) {
        const wl_interface* iface = nullptr;
        std::uint32_t code = wl_display_get_protocol_error(display, &iface, nullptr);
        if (iface == &zwp_virtual_keyboard_manager_v1_interface &&
            code == ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED)
            return plain::told(plain::reasonDesktopRefused, "wayland",
                               "the Wayland compositor doesn't allow Korvane a virtual keyboard");
        return plain::told(plain::reasonDesktopRefused, "wayland",
                           "the Wayland compositor reported protocol error " + std::to_string(code) + " on " +
                               (iface ? iface->name : "an object"));
    }
    // With no error recorded on the display, errno must still be the failed call's.
    return plain::told(plain::reasonScreenStopped, "wayland",
                       "lost the Wayland compositor (" + std::string(std::strerror(err ? err : errno)) + ")");
}

Error Link::flush() {
    while (wl_display_flush(display) < 0) {
        if (errno != EAGAIN) return failure();
        // The socket is full: wait for room, then send the rest.
        if (Error e = wait(POLLOUT)) return e;
    }
    return {};
}

Error Link::roundtrip() {
    bool done = false;
    wl_callback* cb = wl_display_sync(display);
    static constexpr wl_callback_listener listener{
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(cb, &listener, &done);
    Error e;
    while (!done && !e) {
        // Nonzero means events are already queued; they must be dispatched before a read can be
        // prepared, and may include the answer.
        if (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) e = failure();
            continue;
        }
        if ((e = flush()) || (e = wait(POLLIN))) {
            // A prepared read must be either done or cancelled, or later readers could hang.
            wl_display_cancel_read(display);
            break;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) e = failure();
    }
    // A callback proxy is only ours: destroying it unanswered keeps a late answer from reaching `done`.
    wl_callback_destroy(cb);
    return e;
}

Error Link::wait(short events) {
    for (;;) {
        pollfd p{wl_display_get_fd(display), events, 0};
        // The limit holds for each wait, not the whole roundtrip: at 3000 ms, unrelated events
        // every 2000 ms keep it going.
        int n = ::poll(&p, 1, static_cast<int>(waitLimit.count()));
        // Hangups and errors also land here; the caller's next read or flush reports them.
        if (n > 0) return {};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure();
        return plain::told(plain::reasonScreenNotAnswering, "wayland",
                           "the Wayland compositor didn't answer within " + std::to_string(waitLimit.count()) + " ms");
    }
}

}  // namespace wayland
