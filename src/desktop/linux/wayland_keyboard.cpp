#include "desktop/linux/wayland_keyboard.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstring>

#include "base/text.hpp"
#include "desktop/linux/ask_once.hpp"
#include "desktop/linux/key_plan.hpp"
#include "desktop/linux/plain_errors.hpp"
#include "desktop/linux/wayland_link.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace wayland {

namespace {

std::optional<std::uint32_t> fixedKey(char32_t c) {
    if (c == U'\n') return keyReturn;
    if (c == U'\t') return keyTab;
    if (c == U'v') return keyV;
    return std::nullopt;
}

}  // namespace

std::vector<Batch> plan(const std::string& text, bool paste, AfterKey after,
                        std::optional<std::vector<char32_t>>& loaded) {
    std::vector<Batch> batches(1);
    std::vector<char32_t> map = loaded.value_or(std::vector<char32_t>{});
    bool dirty = !loaded;  // a new keyboard needs a keymap before its first key, even one without characters
    auto finish = [&] {
        if (dirty) batches.back().keymap = map;
        dirty = false;
    };
    auto press = [&](char32_t c, bool ctrl) {
        if (auto key = fixedKey(c)) {
            batches.back().presses.push_back({*key, ctrl});
            return;
        }
        auto at = std::find(map.begin(), map.end(), c);
        if (at == map.end()) {
            // Characters are only ever added behind those already planned in this batch, so their keys stay put
            // and one upload before the batch serves all of it. A full keymap starts a new batch.
            if (map.size() == slotCount) {
                finish();
                batches.emplace_back();
                map.clear();
            }
            map.push_back(c);
            dirty = true;
            at = map.end() - 1;
        }
        batches.back().presses.push_back({slotKeys[at - map.begin()], ctrl});
    };

    for (const keys::KeyStep& s : keys::keySteps(text, paste, after)) {
        switch (s.kind) {
        case keys::KeyStep::character: press(s.ch, false); break;
        case keys::KeyStep::enter: press(U'\n', false); break;
        case keys::KeyStep::tab: press(U'\t', false); break;
        case keys::KeyStep::paste: press(U'v', true); break;
        }
    }
    finish();
    loaded = map;
    return batches;
}


namespace {

// A keysym as the keymap's text names it; characters without a name of their own become U+XXXX keysyms.
std::string keysymName(char32_t c) {
    xkb_keysym_t sym = xkb_utf32_to_keysym(c);
    char name[64];
    if (sym == XKB_KEY_NoSymbol || xkb_keysym_get_name(sym, name, sizeof name) <= 0)
        std::snprintf(name, sizeof name, "U%04X", static_cast<unsigned>(c));
    return name;
}

}  // namespace

std::string keymapText(const std::vector<char32_t>& chars) {
    std::string codes, symbols;
    auto add = [&](std::uint32_t key, const std::string& sym) {
        std::string name = "<K" + std::to_string(key + 8) + ">";
        codes += "    " + name + " = " + std::to_string(key + 8) + ";\n";
        symbols += "    key " + name + " { [ " + sym + " ] };\n";
    };
    add(keyTab, "Tab");
    add(keyReturn, "Return");
    add(keyLeftCtrl, "Control_L");
    add(keyV, "v");
    for (std::size_t i = 0; i < chars.size() && i < slotCount; ++i) add(slotKeys[i], keysymName(chars[i]));
    // xkbcommon ignores "maximum" and ends the keymap at its highest key, and GTK 3 on Wayland finds a shortcut's
    // keys below that one only: with v on top, as after a code of few characters, Control+V pasted nothing.
    // A key Korvane never presses, without symbols, stays on top.
    codes += "    <K255> = 255;\n";
    // One level per key: the symbol is the character whatever the modifiers, so only Control+V ever combines.
    return "xkb_keymap {\n"
           "  xkb_keycodes \"korvane\" {\n    minimum = 8;\n    maximum = 255;\n" +
           codes +
           "  };\n"
           "  xkb_types \"korvane\" { include \"complete\" };\n"
           "  xkb_compatibility \"korvane\" { include \"complete\" };\n"
           "  xkb_symbols \"korvane\" {\n" +
           symbols +
           "    modifier_map Control { <K" + std::to_string(keyLeftCtrl + 8) + "> };\n"
           "  };\n"
           "};\n";
}

namespace {

constexpr std::uint32_t controlMask = 1u << 2;  // XKB's real modifiers come in a fixed order: Shift, Lock, Control
// Requests buffered between flushes; libwayland's buffer holds about 200 key requests and fails when it overflows.
constexpr std::size_t pressesPerFlush = 32;

Error typingError(const Error& e) { return plain::couldnt("type", e); }

// A virtual keyboard kept between scans: one that lives on is ready for every later key, and its keymap usually
// holds the next code's characters already, so most scans upload nothing.
class Keyboard {
public:
    ~Keyboard() { close(); }

    Error type(const std::string& text, bool paste, AfterKey after) {
        if (link_.display && !link_.alive()) close();
        if (!link_.display) {
            if (Error e = open()) {
                close();
                return e;
            }
        }
        Error e = send(text, paste, after);
        if (e) close();  // what the keyboard holds is unknown now; the next scan starts afresh
        return e;
    }

private:
    Link link_;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    std::optional<std::vector<char32_t>> loaded_;
    bool fresh_ = false;

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
        auto* self = static_cast<Keyboard*>(data);
        if (!self->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0)
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (!self->manager_ && std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
            self->manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener registryListener{global, globalRemove};

    Error open() {
        if (Error e = link_.connect()) return typingError(e);
        registry_ = wl_display_get_registry(link_.display);
        wl_registry_add_listener(registry_, &registryListener, this);
        if (Error e = link_.roundtrip()) return typingError(e);
        if (!manager_) return errNoVirtualKeyboard;
        if (!seat_) return plain::told(plain::errDesktopWontType, "wayland", "the Wayland compositor has no seat to type on");
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
        loaded_.reset();
        fresh_ = true;
        return {};
    }

    void close() {
        if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        link_.close();
        keyboard_ = nullptr;
        manager_ = nullptr;
        seat_ = nullptr;
        registry_ = nullptr;
        loaded_.reset();
    }

    Error upload(const std::vector<char32_t>& chars) {
        std::string map = keymapText(chars);
        int fd = ::memfd_create("korvane-keymap", MFD_CLOEXEC);
        if (fd < 0)
            return plain::told(plain::errKeyboardSetup, "wayland",
                               "no memory for the keymap (" + std::string(std::strerror(errno)) + ")");
        // The compositor maps the file; the keymap's size counts its terminating NUL.
        auto size = map.size() + 1;
        bool ok = ::write(fd, map.c_str(), size) == static_cast<ssize_t>(size);
        if (ok) zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
        ::close(fd);
        if (!ok) return plain::told(plain::errKeyboardSetup, "wayland", "couldn't write the keymap");
        // The compositor must have taken the keymap before the first key that needs it.
        if (Error e = link_.roundtrip()) return typingError(e);
        // A new keyboard isn't ready at once: sway hands it to the focused window by taking the focus away and
        // giving it back, and on a seat that had no keyboard the window must first ask for one. Keys sent meanwhile
        // were lost, the whole first scan.
        if (fresh_) std::this_thread::sleep_for(readyWait);
        fresh_ = false;
        return {};
    }

    Error send(const std::string& text, bool paste, AfterKey after) {
        auto loaded = loaded_;
        auto batches = plan(text, paste, after, loaded);
        auto now = [] {
            return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count());
        };
        auto* kb = keyboard_;
        for (const auto& batch : batches) {
            if (batch.keymap) {
                if (Error e = upload(*batch.keymap)) return e;
            }
            std::size_t sinceFlush = 0;
            for (const auto& p : batch.presses) {
                std::uint32_t t = now();
                if (p.ctrl) {
                    zwp_virtual_keyboard_v1_key(kb, t, keyLeftCtrl, WL_KEYBOARD_KEY_STATE_PRESSED);
                    zwp_virtual_keyboard_v1_modifiers(kb, controlMask, 0, 0, 0);
                }
                zwp_virtual_keyboard_v1_key(kb, t, p.key, WL_KEYBOARD_KEY_STATE_PRESSED);
                zwp_virtual_keyboard_v1_key(kb, t, p.key, WL_KEYBOARD_KEY_STATE_RELEASED);
                if (p.ctrl) {
                    zwp_virtual_keyboard_v1_modifiers(kb, 0, 0, 0, 0);
                    zwp_virtual_keyboard_v1_key(kb, t, keyLeftCtrl, WL_KEYBOARD_KEY_STATE_RELEASED);
                }
                if (++sinceFlush == pressesPerFlush) {
                    sinceFlush = 0;
                    if (Error e = link_.flush()) return typingError(e);
                }
            }
        }
        // "Typed" only once the compositor has taken every key.
        if (Error e = link_.roundtrip()) return typingError(e);
        loaded_ = loaded;
        return {};
    }
};

std::mutex keyboardMu;

}  // namespace

namespace {
Offers ask();
}  // namespace

Error sendKeys(const std::string& text, bool paste, AfterKey after) {
    if (keys::keySteps(text, paste, after).empty()) return {};
    // Made on first use and kept for the life of the process; only the output loop types.
    static Keyboard* keyboard = new Keyboard;
    std::lock_guard lock(keyboardMu);
    return keyboard->type(text, paste, after);
}

Offers probe() {
    auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
    return askOnce<Offers>(env("XDG_RUNTIME_DIR") + "/" + env("WAYLAND_DISPLAY"), [] { return ask(); });
}

namespace {

Offers ask() {
    Offers out;
    Link link;
    if (Error e = link.connect()) {
        out.error = e.text();
        return out;
    }
    static constexpr wl_registry_listener listener{
        [](void* data, wl_registry*, std::uint32_t, const char* iface, std::uint32_t) {
            auto* o = static_cast<Offers*>(data);
            if (std::strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) o->virtualKeyboard = true;
            // Only the protocol the clipboard keeper speaks: where there is none, wl-copy copies.
            if (std::strcmp(iface, "zwlr_data_control_manager_v1") == 0) o->dataControl = true;
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(link.display);
    wl_registry_add_listener(registry, &listener, &out);
    // The answer to a sync sent right behind get_registry comes after every global.
    Error e = link.roundtrip();
    wl_registry_destroy(registry);
    if (e) return Offers{e.text()};
    return out;
}

}  // namespace

}  // namespace wayland
