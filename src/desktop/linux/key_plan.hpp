// Which keys a code is typed with, the same on every Linux typing path (X11, Wayland's virtual keyboard, the
// portal): each character in turn, line feeds and tabs as the Return and Tab keys, then Control+V when pasting,
// then the after-key. Each path turns the steps into its own keys (keysyms, a keymap of its own) and sends them.
#pragma once

#include <string>

#include "desktop/after_key.hpp"
#include <vector>

namespace keys {

struct KeyStep {
    enum Kind { character, enter, tab, paste };
    Kind kind = character;
    char32_t ch = 0;  // the character, for `character`
    bool operator==(const KeyStep&) const = default;
};

// The steps for `text`, then Control+V when `paste` is set, then `after`. Cleaned codes are valid UTF-8; a stray byte
// becomes U+FFFD.
std::vector<KeyStep> keySteps(const std::string& text, bool paste, AfterKey after);

}  // namespace keys
