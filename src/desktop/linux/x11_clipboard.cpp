#include "desktop/linux/x11_clipboard.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "desktop/linux/plain_errors.hpp"


namespace x11 {

namespace {

// Xcb rather than Xlib: every reply is polled for, so the keeper's thread never blocks inside the library and can
// always be stopped and joined, even when the server stops answering.
class XKeeper final : public clip::Keeper {
public:
    explicit XKeeper(std::string display) : Keeper("the X server"), name_(std::move(display)) { start(); }
    ~XKeeper() override { stop(); }

private:
    enum Atom { clipboard, targets, timestamp, utf8, text, plain, plainUtf8, stamp, atomCount };
    static constexpr std::array<const char*, atomCount> atomNames{
        "CLIPBOARD", "TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT", "text/plain", "text/plain;charset=utf-8",
        "KORVANE_TIMESTAMP"};

    std::string name_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    std::array<xcb_atom_t, atomCount> atoms_{};

    // The text the selection holds, the time Korvane took it, and whether it still owns it.
    std::string text_;
    xcb_timestamp_t since_ = 0;
    bool owner_ = false;
    // A claim under way: waiting for a timestamp, then for the server to name the owner.
    std::optional<Claim> claim_;
    std::optional<unsigned> ownerCheck_;
    // Round trips behind answers that handed the text out: each reply means the server has delivered the answer.
    std::vector<unsigned> handedOut_;

    void run() override {
        if (Error e = open()) {
            fail(e);
            if (c_) xcb_disconnect(c_);
            return;
        }
        serve();
        xcb_disconnect(c_);
    }

    Error open() {
        int screenNumber = 0;
        c_ = xcb_connect(name_.c_str(), &screenNumber);
        if (xcb_connection_has_error(c_))
            return plain::told(plain::errClipboardNotAnswering, "x11 clipboard", "can't open the X display " + name_);
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem)
            return plain::told(plain::errClipboardNotAnswering, "x11 clipboard", "the X display " + name_ + " has no screen");
        window_ = xcb_generate_id(c_);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, it.data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        std::array<unsigned, atomCount> asked{};
        for (std::size_t i = 0; i < atomCount; ++i)
            asked[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(atomNames[i])), atomNames[i])
                           .sequence;
        xcb_flush(c_);
        for (std::size_t i = 0; i < atomCount; ++i) {
            auto* reply = static_cast<xcb_intern_atom_reply_t*>(await(asked[i]));
            if (!reply)
                return plain::told(plain::errClipboardNotAnswering, "x11 clipboard",
                                   "the X display " + name_ + " didn't answer");
            atoms_[i] = reply->atom;
            std::free(reply);
        }
        return {};
    }

    // Waits for one reply while nothing else is under way (at the start); null when the server is gone or silent,
    // or the keeper is stopped.
    void* await(unsigned sequence) {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds{3};;) {
            void* reply = nullptr;
            xcb_generic_error_t* err = nullptr;
            if (xcb_poll_for_reply(c_, sequence, &reply, &err)) {
                std::free(err);
                return reply;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || stopping() || xcb_connection_has_error(c_)) return nullptr;
            pollfd p[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            ::poll(p, 2, static_cast<int>(left.count()));
            if (p[1].revents) wake_.drain();  // serve() takes the claim once the keeper is ready
        }
    }

    void serve() {
        const int fd = xcb_get_file_descriptor(c_);
        while (!stopping()) {
            if (auto claim = takeClaim()) begin(std::move(*claim));
            xcb_flush(c_);
            for (bool progress = true; progress;) {
                progress = false;
                while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                    handle(ev);
                    std::free(ev);
                    progress = true;
                }
                progress |= replies();
                while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c_)) {
                    handle(ev);
                    std::free(ev);
                    progress = true;
                }
                xcb_flush(c_);
            }
            if (xcb_connection_has_error(c_)) {
                const Error lost = plain::told(plain::errClipboardNotAnswering, "x11 clipboard",
                                               "the connection to the X display " + name_ + " was lost");
                if (claim_) claimed(claim_->id, lost);
                fail(lost);
                return;
            }
            pollfd p[2] = {{fd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            ::poll(p, 2, -1);
            if (p[1].revents) wake_.drain();
        }
    }

    // A claim starts with a timestamp from the server (an empty append to a property of our own window), as ICCCM
    // asks of selection owners: CurrentTime would let a late request be answered with the wrong text.
    void begin(Claim claim) {
        claim_ = std::move(claim);
        ownerCheck_.reset();
        xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, atoms_[stamp], XCB_ATOM_STRING, 8, 0, nullptr);
    }

    bool replies() {
        bool progress = false;
        auto poll = [&](unsigned sequence) {
            void* reply = nullptr;
            xcb_generic_error_t* err = nullptr;
            if (!xcb_poll_for_reply(c_, sequence, &reply, &err)) return std::optional<void*>{};
            std::free(err);
            progress = true;
            return std::optional<void*>{reply};
        };
        if (ownerCheck_) {
            if (auto got = poll(*ownerCheck_)) {
                auto* reply = static_cast<xcb_get_selection_owner_reply_t*>(*got);
                owner_ = reply && reply->owner == window_;
                std::free(reply);
                ownerCheck_.reset();
                claimed(claim_->id, owner_ ? Error() : Error("Couldn't copy: another program took the clipboard"));
                claim_.reset();
            }
        }
        for (auto it = handedOut_.begin(); it != handedOut_.end();) {
            if (auto got = poll(*it)) {
                std::free(*got);
                it = handedOut_.erase(it);
                fetches.add();
            } else {
                ++it;
            }
        }
        return progress;
    }

    void handle(xcb_generic_event_t* ev) {
        switch (ev->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
            auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
            if (e->window != window_ || e->atom != atoms_[stamp] || !claim_ || ownerCheck_) return;
            // The new text is what requests made from here on get.
            text_ = claim_->text;
            since_ = e->time;
            xcb_set_selection_owner(c_, window_, atoms_[clipboard], since_);
            ownerCheck_ = xcb_get_selection_owner(c_, atoms_[clipboard]).sequence;
            return;
        }
        case XCB_SELECTION_CLEAR: {
            auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
            if (e->selection == atoms_[clipboard] && e->owner == window_) owner_ = false;
            return;
        }
        case XCB_SELECTION_REQUEST:
            answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
            return;
        default:
            return;
        }
    }

    void answer(const xcb_selection_request_event_t& r) {
        // Obsolete clients name no property: the target's name is used instead.
        const xcb_atom_t property = r.property ? r.property : r.target;
        bool ok = false, handed = false;
        const bool ours = r.selection == atoms_[clipboard] && owner_ && (r.time == XCB_CURRENT_TIME || r.time >= since_);
        if (ours) {
            if (r.target == atoms_[targets]) {
                const std::array<xcb_atom_t, 7> offered{atoms_[targets],   atoms_[timestamp], atoms_[utf8],
                                                        atoms_[plainUtf8], atoms_[text],      atoms_[plain],
                                                        XCB_ATOM_STRING};
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, 32,
                                    offered.size(), offered.data());
                ok = true;
            } else if (r.target == atoms_[timestamp]) {
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_INTEGER, 32, 1,
                                    &since_);
                ok = true;
            } else if (auto bytes = convert(r.target); bytes && fits(bytes->size())) {
                // TEXT lets the owner pick the encoding: UTF8_STRING says which.
                xcb_atom_t type = r.target == atoms_[text] ? atoms_[utf8] : r.target;
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, property, type, 8,
                                    static_cast<std::uint32_t>(bytes->size()), bytes->data());
                ok = handed = true;
            }
        }
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = r.time;
        n.requestor = r.requestor;
        n.selection = r.selection;
        n.target = r.target;
        n.property = ok ? property : XCB_NONE;
        xcb_send_event(c_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
        // Counted once the server has delivered the answer: a round trip behind it. Any key typed after that
        // reaches the application behind the answer.
        if (handed) handedOut_.push_back(xcb_get_input_focus(c_).sequence);
    }

    // The text as `target` asks for it: UTF-8 for every text target but STRING, which is Latin-1 and is refused
    // for a text that has other characters.
    std::optional<std::string> convert(xcb_atom_t target) const {
        if (target == atoms_[utf8] || target == atoms_[text] || target == atoms_[plainUtf8]) return text_;
        if (target != XCB_ATOM_STRING && target != atoms_[plain]) return std::nullopt;
        return clip::latin1(text_);
    }

    // Barcode-sized texts go in one property; one too large for a request would need INCR, which Korvane doesn't
    // offer, and is refused.
    bool fits(std::size_t size) const {
        return size + 64 <= static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4;
    }
};

}  // namespace

std::unique_ptr<clip::Keeper> clipboardKeeper(const std::string& display) {
    return std::make_unique<XKeeper>(display);
}

}  // namespace x11
