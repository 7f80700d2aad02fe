// Typing on an X11 display from inside Korvane through the XTEST extension: no process per code, and every
// character the keyboard map lacks is bound to a spare key code before the code's first key, so the map never
// changes under an application that is still reading the code's keys.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace x11 {

struct TypingOptions {
    // How long a code may wait for the X server. Past it the call fails and its connection is given up: a server
    // that stopped answering costs one scan, and the next scan opens a connection of its own.
    std::chrono::milliseconds limit{5000};
    // And this much more per key a code presses, so that a long code (64 KiB takes a while) isn't cut short.
    std::chrono::milliseconds perKey{20};
    // Pause after each key event; none by default (see bench/typing_bench.cpp).
    std::chrono::microseconds keyDelay{0};
};
// Set before any thread types; tests and the benchmark change it.
extern TypingOptions typingOptions;

// Types `text` on the X display named `display`, line feeds and tabs as the Return and Tab keys, then presses
// Control+V when `paste` is set, then the after-key ("enter", "tab"; anything else presses nothing). Held
// modifiers and Caps Lock are released while it types and restored afterwards. Fails when the display can't be
// opened or lacks XTEST, the connection breaks, the server doesn't answer within the limit, or no key code is
// free for a character.
Error typeKeys(const std::string& display, const std::string& text, bool paste, const std::string& after);

}  // namespace x11
