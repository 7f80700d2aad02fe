#ifdef __linux__
#include "support/fake_compositor.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "virtual-keyboard-unstable-v1-server-protocol.h"
#include "wlr-data-control-unstable-v1-server-protocol.h"

namespace {

constexpr std::uint32_t keyTab = 15, keyReturn = 28, keyLeftCtrl = 29, keyV = 47, controlMask = 1u << 2;

FakeCompositor* self(wl_resource* r) { return static_cast<FakeCompositor*>(wl_resource_get_user_data(r)); }
void destroyResource(wl_client*, wl_resource* r) { wl_resource_destroy(r); }

}  // namespace

// The request handlers, which reach the compositor's private state.
struct FakeCompositorHandlers {
    static constexpr struct zwlr_data_control_offer_v1_interface offer{
        [](wl_client*, wl_resource*, const char*, std::int32_t fd) { ::close(fd); }, destroyResource};

    static constexpr struct zwlr_data_control_source_v1_interface source{
        [](wl_client*, wl_resource* r, const char* type) {
            auto* c = self(r);
            for (auto& s : c->sources_)
                if (s.resource == r) {
                    if (c->selection_ == &s) {
                        wl_resource_post_error(r, ZWLR_DATA_CONTROL_SOURCE_V1_ERROR_INVALID_OFFER,
                                               "offer after set_selection");
                        return;
                    }
                    s.types.emplace_back(type);
                }
        },
        destroyResource};

    static void sourceGone(wl_resource* r) {
        auto* c = self(r);
        if (c->selection_ && c->selection_->resource == r) c->selection_ = nullptr;
        c->sources_.remove_if([r](const FakeCompositor::Source& s) { return s.resource == r; });
    }

    static constexpr struct zwlr_data_control_v1_interface control{
        [](wl_client*, wl_resource* r, wl_resource* source) {
            auto* c = self(r);
            FakeCompositor::Source* next = nullptr;
            for (auto& s : c->sources_)
                if (s.resource == source) next = &s;
            if (c->selection_ && c->selection_ != next)
                zwlr_data_control_source_v1_send_cancelled(c->selection_->resource);
            c->selection_ = next;
            c->announceAll();
        },
        destroyResource};

    static void controlGone(wl_resource* r) {
        auto& v = self(r)->controls_;
        v.erase(std::remove(v.begin(), v.end(), r), v.end());
    }

    static constexpr struct zwlr_data_control_manager_v1_interface manager{
        [](wl_client* client, wl_resource* r, std::uint32_t id) {
            auto* c = self(r);
            wl_resource* s = wl_resource_create(client, &zwlr_data_control_source_v1_interface, 1, id);
            wl_resource_set_implementation(s, &source, c, sourceGone);
            c->sources_.push_back({s, {}});
        },
        [](wl_client* client, wl_resource* r, std::uint32_t id, wl_resource*) {
            auto* c = self(r);
            wl_resource* d = wl_resource_create(client, &zwlr_data_control_v1_interface, 1, id);
            wl_resource_set_implementation(d, &control, c, controlGone);
            c->controls_.push_back(d);
            c->announce(d);  // a new control learns the current selection at once, as from wlroots
        },
        destroyResource};

    static constexpr struct zwp_virtual_keyboard_v1_interface keyboard{
        [](wl_client*, wl_resource*, std::uint32_t, std::int32_t fd, std::uint32_t) { ::close(fd); },
        [](wl_client*, wl_resource* r, std::uint32_t, std::uint32_t key, std::uint32_t state) {
            if (state == WL_KEYBOARD_KEY_STATE_PRESSED) self(r)->key(key);
        },
        [](wl_client*, wl_resource* r, std::uint32_t depressed, std::uint32_t, std::uint32_t, std::uint32_t) {
            self(r)->ctrl_ = depressed & controlMask;
        },
        destroyResource};

    static constexpr struct zwp_virtual_keyboard_manager_v1_interface keyboards{
        [](wl_client* client, wl_resource* r, wl_resource*, std::uint32_t id) {
            wl_resource* k = wl_resource_create(client, &zwp_virtual_keyboard_v1_interface, 1, id);
            wl_resource_set_implementation(k, &keyboard, self(r), nullptr);
        }};
};

namespace {

// Binding a global makes its resource, with the handlers of its requests when it has any.
template <const wl_interface* Iface, auto Impl>
void bindGlobal(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    wl_resource* r = wl_resource_create(client, Iface, static_cast<int>(std::min(version, 1u)), id);
    if constexpr (!std::is_null_pointer_v<decltype(Impl)>) wl_resource_set_implementation(r, Impl, data, nullptr);
}

// The newer, standard data-control protocol, known here by its name alone: Korvane's keeper doesn't speak it.
const wl_interface extDataControlInterface{"ext_data_control_manager_v1", 1, 0, nullptr, 0, nullptr};

}  // namespace

FakeCompositor::FakeCompositor(Globals globals) {
    display_ = wl_display_create();
    if (wl_display_add_socket(display_, std::getenv("WAYLAND_DISPLAY")) != 0) {
        wl_display_destroy(std::exchange(display_, nullptr));
        return;
    }
    if (globals.seat) wl_global_create(display_, &wl_seat_interface, 1, this, bindGlobal<&wl_seat_interface, nullptr>);
    if (globals.dataControl)
        wl_global_create(display_, &zwlr_data_control_manager_v1_interface, 1, this,
                         bindGlobal<&zwlr_data_control_manager_v1_interface, &FakeCompositorHandlers::manager>);
    if (globals.virtualKeyboard)
        wl_global_create(display_, &zwp_virtual_keyboard_manager_v1_interface, 1, this,
                         bindGlobal<&zwp_virtual_keyboard_manager_v1_interface, &FakeCompositorHandlers::keyboards>);
    if (globals.extDataControl)
        wl_global_create(display_, &extDataControlInterface, 1, this, bindGlobal<&extDataControlInterface, nullptr>);
    wakeSource_ = wl_event_loop_add_fd(
        wl_display_get_event_loop(display_), wake_, WL_EVENT_READABLE,
        [](int fd, std::uint32_t, void* data) {
            std::uint64_t n;
            (void)!::read(fd, &n, sizeof n);
            static_cast<FakeCompositor*>(data)->runTasks();
            return 0;
        },
        this);
    thread_ = std::thread([this] {
        wl_event_loop* loop = wl_display_get_event_loop(display_);
        while (!stop_) {
            wl_event_loop_dispatch(loop, 20);
            wl_display_flush_clients(display_);
        }
    });
}

// wl_display_destroy frees no clients: one whose hang-up the loop never got to dispatch (a busy machine stops the
// loop first) would leak, so they go explicitly, after the loop has stopped; event sources too.
void FakeCompositor::stop() {
    stop_ = true;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (display_) {
        wl_display_destroy_clients(display_);
        for (auto& t : timers_) wl_event_source_remove(t.source);
        timers_.clear();
        if (wakeSource_) wl_event_source_remove(std::exchange(wakeSource_, nullptr));
        wl_display_destroy(std::exchange(display_, nullptr));
    }
    if (wake_ >= 0) ::close(std::exchange(wake_, -1));
}

void FakeCompositor::runTasks() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
}

// Tells one data control of the selection: a new offer with the source's types, then the selection event.
void FakeCompositor::announce(wl_resource* control) {
    if (!selection_) {
        zwlr_data_control_v1_send_selection(control, nullptr);
        return;
    }
    wl_resource* offer = wl_resource_create(wl_resource_get_client(control), &zwlr_data_control_offer_v1_interface,
                                            1, 0);
    wl_resource_set_implementation(offer, &FakeCompositorHandlers::offer, this, nullptr);
    zwlr_data_control_v1_send_data_offer(control, offer);
    for (const auto& t : selection_->types) zwlr_data_control_offer_v1_send_offer(offer, t.c_str());
    zwlr_data_control_v1_send_selection(control, offer);
}

void FakeCompositor::announceAll() {
    for (auto* d : controls_) announce(d);
}

std::optional<std::vector<std::string>> FakeCompositor::selection() {
    return call([this]() -> std::optional<std::vector<std::string>> {
        if (!selection_) return std::nullopt;
        return selection_->types;
    });
}

std::size_t FakeCompositor::controls() {
    return call([this] { return controls_.size(); });
}

std::size_t FakeCompositor::sources() {
    return call([this] { return sources_.size(); });
}

int FakeCompositor::fetch(const std::string& mimeType) {
    return call([this, mimeType] {
        if (!selection_) return -1;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        // libwayland sends a copy of the descriptor: the compositor keeps no write end, so the reader sees the end
        // of the data when the source closes its own.
        zwlr_data_control_source_v1_send_send(selection_->resource, mimeType.c_str(), fds[1]);
        ::close(fds[1]);
        return fds[0];
    });
}

void FakeCompositor::takeSelection() {
    call([this] {
        if (selection_) zwlr_data_control_source_v1_send_cancelled(selection_->resource);
        selection_ = nullptr;
        announceAll();
    });
}

void FakeCompositor::finishControls() {
    call([this] {
        for (auto* d : controls_) zwlr_data_control_v1_send_finished(d);
    });
}

void FakeCompositor::pasteAfter(std::optional<std::chrono::milliseconds> after) {
    call([this, after] { pasteAfter_ = after; });
}

std::string FakeCompositor::typed() {
    return call([this] { return typed_; });
}

std::string FakeCompositor::waitTyped(const std::string& want, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
        std::string now = typed();
        if (now == want || std::chrono::steady_clock::now() > end) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
}

// The focused application handles its keys in order; a paste starts a fetch, and keys that come before the fetch
// ends land first, as they would in a real one.
void FakeCompositor::key(std::uint32_t key) {
    if (key == keyV && ctrl_) {
        ++pastesAsked_;
        if (!pasteAfter_) return;
        auto& timer = timers_.emplace_back(Timer{this});
        timer.source = wl_event_loop_add_timer(
            wl_display_get_event_loop(display_),
            [](void* data) {
                auto* t = static_cast<Timer*>(data);
                FakeCompositor* c = t->compositor;
                wl_event_source_remove(t->source);
                c->timers_.remove_if([t](const Timer& x) { return &x == t; });
                c->startPaste();
                return 0;
            },
            &timer);
        // A timer of 0 ms is disarmed rather than due.
        wl_event_source_timer_update(timer.source, std::max<int>(1, static_cast<int>(pasteAfter_->count())));
    } else if (key == keyReturn) {
        typed_ += "\n";
    } else if (key == keyTab) {
        typed_ += "\t";
    } else if (key != keyLeftCtrl) {
        typed_ += "#";
    }
}

// The application reads the paste to its end before its next event, as Qt does. For one that reads between its
// events (GTK), the keeper waits until the application has closed its end of the pipe, which it sees in /proc for
// other processes only: this fake, in the test's own process, can't show it (paste.test.mjs does, with GTK).
void FakeCompositor::startPaste() {
    if (!selection_) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    zwlr_data_control_source_v1_send_send(selection_->resource, "text/plain;charset=utf-8", fds[1]);
    ::close(fds[1]);
    wl_client_flush(wl_resource_get_client(selection_->resource));
    std::string bytes;
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    typed_ += bytes;
}

std::size_t FakeCompositor::pastesAsked() {
    return call([this] { return pastesAsked_; });
}

int startSilentCompositor() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", std::getenv("XDG_RUNTIME_DIR"),
                  std::getenv("WAYLAND_DISPLAY"));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}
#endif
