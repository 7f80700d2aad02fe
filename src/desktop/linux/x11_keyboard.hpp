// Typing on an X11 display from inside Korvane through the XTEST extension: no process per code, and a character
// the keyboard map lacks is bound to a spare key code before the first key that needs it. An application reads a
// key's character from the map it knows when it handles the key, and learns of a new map as soon as it reads the
// change off its socket, maybe before keys sent under the old one: so a binding that keys still unread may need is
// changed only once the window they went to has answered a ping (_NET_WM_PING) from its event loop, after them.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "desktop/after_key.hpp"

namespace x11 {

struct TypingOptions {
    // How long a code may wait for the X server. Past it the call fails and its connection is given up: a server
    // that stopped answering costs one scan, and the next scan opens a connection of its own.
    std::chrono::milliseconds limit{5000};
    // And this much more per key a code presses, so that a long code (64 KiB takes a while) isn't cut short.
    std::chrono::milliseconds perKey{20};
    // Pause after each key event; none by default (see bench/typing_bench.cpp).
    std::chrono::microseconds keyDelay{0};
    // How long a window may take to answer the ping that shows it has handled the keys typed so far, when a code
    // needs key codes that earlier keys used. Not counted against the limits above: a busy application isn't a
    // frozen server.
    std::chrono::milliseconds proofLimit{3000};
};
// Set before any thread types; tests and the benchmark change it.
extern TypingOptions typingOptions;

// A code needs more key codes for characters outside the keyboard map than are free, and the window reading its keys
// didn't show in time that it had read the keys before (it may not answer pings at all): nothing was typed.
inline const Error errUsePaste{
    "Couldn't type: this code has more characters outside your keyboard layout than can be typed safely into this "
    "window, so nothing was typed. Use the Paste mode for codes like this one"};
// Typing stopped partway: the window didn't show in time that it had read the keys already typed.
inline const Error errPartlyTyped{
    "Couldn't type the whole code: the application didn't read the keys in time, so typing stopped and part of the "
    "code may have been typed. Use the Paste mode for codes like this one"};

// Types `text` on the X display named `display`, line feeds and tabs as the Return and Tab keys, then presses Control+V
// when `paste` is set, then `after`. Held modifiers and Caps Lock are released while it types and restored afterwards.
// Fails when the display can't be opened or lacks XTEST, the connection breaks, the server doesn't answer within the
// limit, or no key code is free for a character; errUsePaste and errPartlyTyped as above.
Error typeKeys(const std::string& display, const std::string& text, bool paste, AfterKey after);

}  // namespace x11
