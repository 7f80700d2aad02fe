// The key pressed after each code. The settings file, the API and the state document carry it as text ("enter",
// "tab", "none"); the desktop code passes this type, read from the text once where a delivery starts.
#pragma once

#include <string_view>

enum class AfterKey { none, enter, tab };

// "enter" and "tab"; any other text ("none") presses nothing.
constexpr AfterKey afterKey(std::string_view text) {
    if (text == "enter") return AfterKey::enter;
    if (text == "tab") return AfterKey::tab;
    return AfterKey::none;
}

// The settings text of `key`, as the dry run's log line shows it.
constexpr std::string_view afterKeyName(AfterKey key) {
    switch (key) {
    case AfterKey::enter: return "enter";
    case AfterKey::tab: return "tab";
    case AfterKey::none: break;
    }
    return "none";
}
