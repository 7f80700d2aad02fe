// Typing on Wayland desktops in-process, through the compositor's virtual keyboard (zwp_virtual_keyboard_v1), with
// a keymap of Korvane's own that holds exactly the characters being typed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/after_key.hpp"

namespace wayland {

// The longest Korvane waits for the compositor to take or answer anything; a compositor that stays silent longer
// costs the scan an error, not the program. Tests shorten it.
inline std::chrono::milliseconds waitLimit{3000};
// The pause between a new virtual keyboard's keymap and its first key; paid once per connection.
inline std::chrono::milliseconds readyWait{100};

inline const Error errNoVirtualKeyboard{
    "Couldn't type: this desktop doesn't let programs type. Use the Copying mode, or log in with an X11 session "
    "(on GNOME, \"GNOME on Xorg\") to have scans typed"};

// Types `text` (line feeds as Return, tabs as Tab), then Control+V when `paste` is set, then `after`. Success means the
// compositor has taken every key.
Error sendKeys(const std::string& text, bool paste, AfterKey after);

// What the compositor of WAYLAND_DISPLAY offers, for the Setup card; a compositor's answer is remembered.
struct Offers {
    std::string error;  // why the compositor could not be asked; empty when it answered
    bool virtualKeyboard = false;
    bool dataControl = false;  // wlroots' data control, which Korvane's clipboard keeper speaks
};
Offers probe();

// ---- The keymap and the key plan, exposed for tests

// Linux input key codes (the compositor's keymap adds 8). Return, Tab and Control keep their own keys; the
// characters go on keys that applications treat as plain character keys whatever symbol they carry: Chromium takes
// Backspace, Escape, Tab, Enter, the arrows and the function keys by their key code, not by their symbol.
inline constexpr std::uint32_t keyTab = 15, keyReturn = 28, keyLeftCtrl = 29, keyV = 47;
inline constexpr std::uint32_t slotKeys[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 16, 17, 18, 19,
                                             20, 21, 22, 23, 24, 25, 26, 27, 30, 31, 32, 33, 34, 35, 36, 37,
                                             38, 39, 40, 41, 43, 44, 45, 46, 48, 49, 50, 51, 52, 53, 57, 86};
inline constexpr std::size_t slotCount = std::size(slotKeys);

// The XKB keymap with chars[i] on slotKeys[i], "v" on its own key for pasting, and Return, Tab and Control_L.
std::string keymapText(const std::vector<char32_t>& chars);

struct Press {
    std::uint32_t key;
    bool ctrl = false;
    bool operator==(const Press&) const = default;
};
// Keys pressed under one keymap; `keymap` is set when it must be uploaded before them.
struct Batch {
    std::optional<std::vector<char32_t>> keymap;
    std::vector<Press> presses;
    bool operator==(const Batch&) const = default;
};
// Plans the presses for `text`, `paste` and `after` given the characters already on the keyboard (`loaded`, or
// none when no keymap was uploaded yet); `loaded` becomes what the keyboard holds after the last batch. Text must be
// valid UTF-8.
std::vector<Batch> plan(const std::string& text, bool paste, AfterKey after,
                        std::optional<std::vector<char32_t>>& loaded);

}  // namespace wayland
