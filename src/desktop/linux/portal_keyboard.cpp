#include "desktop/linux/portal_keyboard.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/folders.hpp"
#include "base/text.hpp"
#include "desktop/linux/ask_once.hpp"
#include "desktop/linux/key_plan.hpp"
#include "desktop/linux/portal_session.hpp"

namespace portal {

namespace {

constexpr std::uint32_t keysymControl = XKB_KEY_Control_L, keysymV = XKB_KEY_v;

std::uint32_t keysymOf(char32_t c) {
    if (c == U'\n') return XKB_KEY_Return;
    if (c == U'\t') return XKB_KEY_Tab;
    return xkb_utf32_to_keysym(c);
}

}  // namespace

std::vector<KeyEvent> keyPlan(const std::string& text, bool paste, AfterKey after, bool capsLock) {
    const std::vector<keys::KeyStep> steps = keys::keySteps(text, paste, after);
    std::vector<KeyEvent> out;
    auto tap = [&](std::uint32_t sym) {
        out.push_back({sym, true});
        out.push_back({sym, false});
    };
    if (capsLock && !steps.empty()) tap(XKB_KEY_Caps_Lock);
    for (const keys::KeyStep& s : steps) {
        switch (s.kind) {
        case keys::KeyStep::character: tap(keysymOf(s.ch)); break;
        case keys::KeyStep::enter: tap(XKB_KEY_Return); break;
        case keys::KeyStep::tab: tap(XKB_KEY_Tab); break;
        case keys::KeyStep::paste:
            out.push_back({keysymControl, true});
            tap(keysymV);
            out.push_back({keysymControl, false});
            break;
        }
    }
    if (capsLock && !out.empty()) tap(XKB_KEY_Caps_Lock);
    return out;
}

bool capsLockLit(const std::string& leds) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(leds, ec)) {
        std::string name = entry.path().filename().string();
        if (!name.ends_with("::capslock")) continue;
        std::ifstream in(entry.path() / "brightness");
        int level = 0;
        if (in >> level && level > 0) return true;
    }
    return false;
}

namespace {

// The keysyms every layout of `keymap` can type; printable ASCII, Return and Tab when there is no keymap to read.
std::set<xkb_keysym_t> typable(const std::string& keymap) {
    std::unique_ptr<xkb_context, void (*)(xkb_context*)> ctx(xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES),
                                                            xkb_context_unref);
    std::unique_ptr<xkb_keymap, void (*)(xkb_keymap*)> map(
        ctx ? xkb_keymap_new_from_string(ctx.get(), keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                         XKB_KEYMAP_COMPILE_NO_FLAGS)
            : nullptr,
        xkb_keymap_unref);
    // The keysyms every layout can type: a user may switch layouts at any moment, and Korvane can't see which is on.
    std::set<xkb_keysym_t> common;
    if (map) {
        xkb_layout_index_t layouts = xkb_keymap_num_layouts(map.get());
        for (xkb_layout_index_t l = 0; l < layouts; ++l) {
            std::set<xkb_keysym_t> mine;
            for (xkb_keycode_t k = xkb_keymap_min_keycode(map.get()); k <= xkb_keymap_max_keycode(map.get()); ++k) {
                xkb_level_index_t levels = xkb_keymap_num_levels_for_key(map.get(), k, l);
                for (xkb_level_index_t lv = 0; lv < levels; ++lv) {
                    const xkb_keysym_t* syms = nullptr;
                    int n = xkb_keymap_key_get_syms_by_level(map.get(), k, l, lv, &syms);
                    mine.insert(syms, syms + n);
                }
            }
            if (l == 0) common = std::move(mine);
            else std::erase_if(common, [&](xkb_keysym_t s) { return !mine.contains(s); });
        }
    } else {
        // No layout to look at: printable ASCII, which nearly every layout's first group has.
        for (char32_t c = 0x20; c < 0x7f; ++c) common.insert(xkb_utf32_to_keysym(c));
        common.insert({XKB_KEY_Return, XKB_KEY_Tab});
    }
    return common;
}

std::optional<char32_t> firstMissing(const std::string& text, const std::set<xkb_keysym_t>& keysyms) {
    std::optional<char32_t> missing;
    forEachChar(text, [&](char32_t c, std::string_view) {
        if (!missing && !keysyms.contains(keysymOf(c))) missing = c;
    });
    return missing;
}

}  // namespace

std::optional<char32_t> untypable(const std::string& text, const std::string& keymap) {
    return firstMissing(text, typable(keymap));
}

std::string tokenPath() {
    auto dir = configDir();
    return dir.err ? std::string() : dir.value + "/desktop-permission";
}

namespace {

// What the compositor tells a keyboard client: its layout and when it repeats a held key.
struct Keyboard {
    std::string keymap;  // an XKB keymap; empty when there was none to read
    std::optional<std::chrono::milliseconds> repeatDelay;  // none when keys don't repeat
};

// The keyboard of WAYLAND_DISPLAY's seat as its clients see it; no keymap when the seat has no keyboard or the
// compositor doesn't answer in time, and then GNOME's default repeat delay.
Keyboard compositorKeyboard() {
    Keyboard out{{}, std::chrono::milliseconds{500}};
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return out;
    struct State {
        wl_seat* seat = nullptr;
        wl_keyboard* keyboard = nullptr;
        Keyboard* out;
        bool keymap = false, repeat = false;  // both come at once when the keyboard is made
        std::uint32_t version = 1;
        bool done = false;
    } st{.out = &out};
    static constexpr wl_keyboard_listener keyboardListener{
        [](void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
            auto* s = static_cast<State*>(data);
            if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
                void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
                if (p != MAP_FAILED) {
                    s->out->keymap.assign(static_cast<const char*>(p),
                                          ::strnlen(static_cast<const char*>(p), size));
                    ::munmap(p, size);
                }
            }
            ::close(fd);
            s->keymap = true;
            s->done = s->repeat || s->version < WL_KEYBOARD_REPEAT_INFO_SINCE_VERSION;
        },
        [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
        [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
        [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
        [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
        [](void* data, wl_keyboard*, std::int32_t rate, std::int32_t delay) {
            auto* s = static_cast<State*>(data);
            s->out->repeatDelay = rate > 0 ? std::optional(std::chrono::milliseconds{delay}) : std::nullopt;
            s->repeat = true;
            s->done = s->keymap;
        }};
    static constexpr wl_seat_listener seatListener{
        [](void* data, wl_seat* seat, std::uint32_t caps) {
            auto* s = static_cast<State*>(data);
            if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !s->keyboard) {
                s->keyboard = wl_seat_get_keyboard(seat);
                wl_keyboard_add_listener(s->keyboard, &keyboardListener, s);
            } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD)) {
                s->done = true;
            }
        },
        [](void*, wl_seat*, const char*) {}};
    static constexpr wl_registry_listener registryListener{
        [](void* data, wl_registry* registry, std::uint32_t name, const char* iface, std::uint32_t version) {
            auto* s = static_cast<State*>(data);
            if (!s->seat && std::strcmp(iface, wl_seat_interface.name) == 0) {
                s->version = std::min(version, static_cast<std::uint32_t>(WL_KEYBOARD_REPEAT_INFO_SINCE_VERSION));
                s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, s->version));
                wl_seat_add_listener(s->seat, &seatListener, s);
            }
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &st);
    // libwayland's own round trip waits for ever; this waits `callLimit` at most.
    auto end = std::chrono::steady_clock::now() + callLimit;
    while (!st.done) {
        if (wl_display_dispatch_pending(display) < 0 || wl_display_flush(display) < 0) break;
        if (st.done) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (wl_display_prepare_read(display) != 0) continue;
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            wl_display_cancel_read(display);
            break;
        }
        if (wl_display_read_events(display) < 0) break;
    }
    if (st.keyboard) wl_keyboard_destroy(st.keyboard);
    if (st.seat) wl_seat_destroy(st.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return out;
}

std::string shown(char32_t c) {
    std::string s;
    char buf[8];
    int n = xkb_keysym_to_utf8(xkb_utf32_to_keysym(c), buf, sizeof buf);
    if (n > 1) s.assign(buf, static_cast<std::size_t>(n - 1));
    return s;
}

std::mutex mu;  // only the output loop types; held while it waits for an answer
std::unique_ptr<Session> session;  // under `mu`: the started session the output loop types through
std::optional<std::chrono::steady_clock::time_point> copiedAt;  // under `mu`
// What the compositor's layout can type, read once per session: compiling a keymap costs 15-25 ms.
std::optional<std::set<xkb_keysym_t>> layout;
std::optional<std::chrono::milliseconds> repeatDelay;  // read with the layout

// The question to the user, asked on a thread of its own so that it can stay open longer than a scan waits.
std::mutex askMu;
std::condition_variable answered;
bool asking = false;                // under askMu
std::unique_ptr<Session> granted;   // under askMu: the session a question won, until the output loop takes it
Error outcome;                      // under askMu: why the last question won none
std::atomic<Permission> answer{Permission::notAsked};  // read by the Setup card without waiting for the answer

// Starts a question; askMu is held.
void askNow() {
    asking = true;
    answer = Permission::asking;
    std::thread([] {
        auto s = std::make_unique<Session>();
        Error e = s->start(tokenPath());
        if (e) s->close();
        std::lock_guard lock(askMu);
        asking = false;
        if (e) {
            outcome = e;
            answer = e.is(errRefused) ? Permission::refused : Permission::notAsked;
        } else {
            granted = std::move(s);
            answer = Permission::allowed;
        }
        answered.notify_all();
    }).detach();
}

// A started session for the output loop: the one it has, one a question has won meanwhile, or one the user grants
// within `scanWait` of a question this call asks or finds open.
Error startedSession() {
    if (session && session->active()) return {};
    session.reset();
    std::unique_lock lock(askMu);
    if (!granted && !asking) askNow();
    answered.wait_for(lock, scanWait, [] { return !asking; });
    if (granted) {
        session = std::move(granted);
        layout.reset();
        return {};
    }
    return asking ? errAsking : outcome;
}

}  // namespace

Error sendKeys(const std::string& text, bool paste, AfterKey after) {
    auto events = keyPlan(text, paste, after, capsLockLit());
    if (events.empty()) return {};
    std::lock_guard lock(mu);
    // A scan that finds a character missing reads the layout again, so a layout the user has just added counts.
    auto read = [] {
        Keyboard k = compositorKeyboard();
        layout = typable(k.keymap);
        repeatDelay = k.repeatDelay;
    };
    if (!layout) read();
    auto missing = firstMissing(text, *layout);
    if (missing) {
        read();
        missing = firstMissing(text, *layout);
    }
    if (missing)
        return Error("Couldn't type: \"" + shown(*missing) +
                     "\" isn't on your keyboard layout, and this desktop types only what the layout has. Use "
                     "the Paste mode for codes like this one");

    if (copiedAt) std::this_thread::sleep_until(*copiedAt + focusSettle);
    copiedAt.reset();
    if (Error e = startedSession()) return e;
    Error e = session->send(events, repeatDelay);
    if (e && !e.is(errSlowKey)) {
        session.reset();
        if (e.is(errRevoked)) answer = Permission::refused;
        return e;
    }
    if (paste) std::this_thread::sleep_for(pasteWait);
    return e;
}

void prepare() {
    std::lock_guard lock(askMu);
    if (!asking && !granted && answer != Permission::allowed) askNow();
}

void reset() {
    std::lock_guard lock(mu);
    session.reset();
    layout.reset();
    copiedAt.reset();
    std::unique_lock ask(askMu);
    answered.wait(ask, [] { return !asking; });
    granted.reset();
    outcome = {};
    answer = Permission::notAsked;
}

void clipboardSet() {
    std::lock_guard lock(mu);
    copiedAt = std::chrono::steady_clock::now();
}

Permission permission() { return answer.load(); }

std::string note() {
    const std::string how = "on GNOME: switch on \"Allow remote interaction\", then choose Share";
    const std::string layout = " Only the characters of your keyboard layout can be typed this way: use the Paste "
                               "mode for codes with others.";
    switch (permission()) {
    case Permission::allowed:
        return "Typing goes through your desktop's remote control permission: allowed. To take it back, stop the "
               "remote control from the desktop's top bar; Korvane asks again at the next scan." + layout;
    case Permission::refused:
        return "Korvane isn't allowed to type: the desktop's request was refused or withdrawn. Scan again and allow "
               "it when the desktop asks (" + how + ").";
    case Permission::asking:
        return "Your desktop is asking whether Korvane may control the keyboard: answer its question (" + how +
               "). Scans fail until then.";
    case Permission::notAsked:
        break;
    }
    std::string out = "Typing goes through your desktop's remote control permission: when Korvane starts, or at the "
                      "next scan, your desktop may ask whether Korvane may control the keyboard (" + how + ").";
    out += probe().version >= 2 ? " It asks once: the answer is remembered."
                                : " This desktop asks again each time Korvane starts.";
    return out + layout;
}

Offers probe() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return askOnce<Offers>(bus ? bus : "", [] { return ask(); });
}

}  // namespace portal
