#include "desktop/linux/wayland_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "desktop/linux/pipe_readers.hpp"
#include "desktop/linux/plain_errors.hpp"
#include "desktop/linux/wayland_keyboard.hpp"
#include "desktop/linux/wayland_link.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace wayland {

namespace {

// The types the text is offered as: what GTK, Qt, Chromium and X11 programs through Xwayland ask for.
constexpr const char* mimeTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "TEXT", "STRING", "text/plain"};

Error copyError(const Error& e) { return plain::couldnt("copy", e); }

// How often a written transfer's pipe is looked at until the application has closed it, and for how long (as long
// as a paste waits): one that keeps it open after reading it all has its fetch counted then. A busy window can take
// more than a second to get to the end of the text.
constexpr auto readersPeriod = std::chrono::milliseconds{2};
constexpr auto readersLimit = std::chrono::milliseconds{5000};

const Error errControlEnded{"Couldn't copy: the desktop took the clipboard back from Korvane. Scan again"};

class WlKeeper final : public clip::Keeper {
public:
    WlKeeper() : Keeper("the Wayland compositor") { start(); }
    ~WlKeeper() override { stop(); }

private:
    // One application's fetch: the text written into its pipe as the pipe takes it, then the wait for the
    // application to close the pipe.
    struct Transfer {
        int fd;
        std::string text;
        pipes::Readers readers;
        std::size_t written = 0;
        std::chrono::steady_clock::time_point closed{};
        bool done = false;
    };

    Link link_;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_v1* control_ = nullptr;
    zwlr_data_control_offer_v1* offer_ = nullptr;  // the selection as the compositor last announced it
    zwlr_data_control_source_v1* source_ = nullptr;
    std::string text_;
    std::list<Transfer> transfers_;
    // The claim waiting for the compositor's answer to the sync sent behind set_selection.
    std::optional<Claim> claim_;
    wl_callback* claimSync_ = nullptr;

    void run() override {
        if (Error e = open()) fail(copyError(e));
        else serve();
        close();
    }

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t) {
        auto* self = static_cast<WlKeeper*>(data);
        if (!self->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0)
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (!self->manager_ && std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
            self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
    static const wl_registry_listener registryListener;

    // The compositor tells every data control of each new selection; only the latest offer is kept (and never
    // read: Korvane only writes the clipboard).
    static const zwlr_data_control_v1_listener controlListener;

    static const zwlr_data_control_source_v1_listener sourceListener;

    static const wl_callback_listener syncListener;

    Error open() {
        if (Error e = link_.connect()) return e;
        registry_ = wl_display_get_registry(link_.display);
        wl_registry_add_listener(registry_, &registryListener, this);
        if (Error e = link_.roundtrip()) return e;
        if (!manager_)
            return plain::told(plain::reasonDesktopRefused, "wayland clipboard",
                               "the Wayland compositor offers no clipboard protocol (data control)");
        if (!seat_) return plain::told(plain::reasonDesktopRefused, "wayland clipboard", "the Wayland compositor has no seat");
        control_ = zwlr_data_control_manager_v1_get_data_control(manager_, seat_);
        zwlr_data_control_v1_add_listener(control_, &controlListener, this);
        return {};
    }

    void dropControl() {
        if (control_) zwlr_data_control_v1_destroy(control_);
        control_ = nullptr;
    }

    void close() {
        for (auto& t : transfers_)
            if (t.fd >= 0) ::close(t.fd);
        transfers_.clear();
        if (claimSync_) wl_callback_destroy(claimSync_);
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        if (offer_) zwlr_data_control_offer_v1_destroy(offer_);
        dropControl();
        if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        link_.close();
    }

    // A new source for the text, made the selection; the previous one is dropped (the compositor would cancel it).
    void begin(Claim claim) {
        if (!control_) {
            claimed(claim.id, errControlEnded);
            return;
        }
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
        zwlr_data_control_source_v1_add_listener(source_, &sourceListener, this);
        for (const char* type : mimeTypes) zwlr_data_control_source_v1_offer(source_, type);
        zwlr_data_control_v1_set_selection(control_, source_);
        text_ = claim.text;
        if (claimSync_) wl_callback_destroy(claimSync_);
        if (claim_) claimed(claim_->id, Error("Couldn't copy: a newer scan took the clipboard first"));
        claim_ = std::move(claim);
        claimSync_ = wl_display_sync(link_.display);
        wl_callback_add_listener(claimSync_, &syncListener, this);
    }

    void send(zwlr_data_control_source_v1* source, const char* type, int fd) {
        auto text = source == source_ ? convert(type) : std::nullopt;
        if (!text) {
            ::close(fd);
            return;
        }
        // Non-blocking: an application that stops reading holds its own transfer, not the keeper.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        transfers_.push_back({fd, std::move(*text), pipes::Readers::of(fd)});
        write(transfers_.back());
    }

    // The text as `type` asks for it: UTF-8, but for STRING, which Xwayland passes on from X11 programs by that
    // name: Latin-1 there, and refused for a text that has other characters.
    std::optional<std::string> convert(const char* type) const {
        if (std::strcmp(type, "STRING") != 0) return text_;
        return clip::latin1(text_);
    }

    // Writes what the pipe takes, and closes it after the whole text: the end of the text.
    void write(Transfer& t) {
        while (t.written < t.text.size()) {
            ssize_t n = ::write(t.fd, t.text.data() + t.written, t.text.size() - t.written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n < 0) {
                ::close(t.fd);  // the application gave up on it (EPIPE): not a fetch
                t.fd = -1;
                t.done = true;
                return;
            }
            t.written += static_cast<std::size_t>(n);
        }
        ::close(t.fd);
        t.fd = -1;
        t.closed = std::chrono::steady_clock::now();
        watch(t);
    }

    // The application has the text once it has read the end and closed its side of the pipe. Its key events come
    // on another channel than the text: an after-key pressed before then can reach it before the text does.
    void watch(Transfer& t) {
        if (t.readers.open() && std::chrono::steady_clock::now() - t.closed < readersLimit) return;
        t.done = true;
        fetches.add();
    }

    void serve() {
        wl_display* d = link_.display;
        while (!stopping()) {
            if (auto claim = takeClaim()) begin(std::move(*claim));
            for (auto it = transfers_.begin(); it != transfers_.end();)
                it = it->done ? transfers_.erase(it) : std::next(it);
            const bool watching = std::any_of(transfers_.begin(), transfers_.end(), [](auto& t) { return t.fd < 0; });
            while (wl_display_prepare_read(d) != 0)
                if (wl_display_dispatch_pending(d) < 0) return lost();
            const bool unsent = wl_display_flush(d) < 0 && errno == EAGAIN;
            std::vector<pollfd> p{{wl_display_get_fd(d), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0},
                                  {wake_.fd(), POLLIN, 0}};
            for (auto& t : transfers_) p.push_back({t.fd, POLLOUT, 0});  // poll() skips a closed one's -1
            if (::poll(p.data(), p.size(), watching ? static_cast<int>(readersPeriod.count()) : -1) < 0 &&
                errno != EINTR) {
                wl_display_cancel_read(d);
                return lost();
            }
            if (p[0].revents & POLLIN) {
                if (wl_display_read_events(d) < 0) return lost();
            } else {
                wl_display_cancel_read(d);
            }
            if (wl_display_dispatch_pending(d) < 0) return lost();
            if (p[1].revents) wake_.drain();
            std::size_t i = 2;
            for (auto& t : transfers_) {
                if (i < p.size() && p[i++].revents && t.fd >= 0) write(t);
                else if (t.fd < 0 && !t.done) watch(t);
            }
            if (p[0].revents & (POLLHUP | POLLERR)) return lost();
        }
    }

    void lost() {
        Error e = copyError(link_.failure());
        if (claim_) claimed(claim_->id, e);
        claim_.reset();
        fail(e);
    }
};

const wl_registry_listener WlKeeper::registryListener{global, [](void*, wl_registry*, std::uint32_t) {}};

const zwlr_data_control_v1_listener WlKeeper::controlListener{
    [](void*, zwlr_data_control_v1*, zwlr_data_control_offer_v1*) {},
    [](void* data, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<WlKeeper*>(data);
        if (self->offer_) zwlr_data_control_offer_v1_destroy(self->offer_);
        self->offer_ = offer;
    },
    // The seat has gone: this keeper can't copy again, and a broken one is replaced at the next copy.
    [](void* data, zwlr_data_control_v1*) {
        auto* self = static_cast<WlKeeper*>(data);
        self->dropControl();
        self->fail(errControlEnded);
    }};

const zwlr_data_control_source_v1_listener WlKeeper::sourceListener{
    [](void* data, zwlr_data_control_source_v1* source, const char* type, std::int32_t fd) {
        static_cast<WlKeeper*>(data)->send(source, type, fd);
    },
    [](void* data, zwlr_data_control_source_v1* source) {
        auto* self = static_cast<WlKeeper*>(data);
        if (self->source_ == source) self->source_ = nullptr;
        zwlr_data_control_source_v1_destroy(source);
    }};

const wl_callback_listener WlKeeper::syncListener{[](void* data, wl_callback* cb, std::uint32_t) {
    auto* self = static_cast<WlKeeper*>(data);
    wl_callback_destroy(cb);
    self->claimSync_ = nullptr;
    if (self->claim_) self->claimed(self->claim_->id, {});
    self->claim_.reset();
}};

}  // namespace

std::unique_ptr<clip::Keeper> clipboardKeeper() { return std::make_unique<WlKeeper>(); }

}  // namespace wayland
