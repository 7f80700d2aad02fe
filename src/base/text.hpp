// Walking and cleaning UTF-8 text: the one decoder every part of Korvane uses, and the rules for codes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// The well-formed UTF-8 sequence at the start of `s`: its length, with its code point in `cp`; 0 when the first byte
// starts none (a stray continuation byte, an overlong form, a surrogate, a truncated sequence or a value past
// U+10FFFF) or `s` is empty.
std::size_t utf8Decode(std::string_view s, char32_t& cp);

// Calls `f(cp, bytes)` for each character of `s`; a byte that starts no well-formed sequence comes as U+FFFD with that
// one byte.
template <class F>
void forEachChar(std::string_view s, F&& f) {
    while (!s.empty()) {
        char32_t cp = 0;
        std::size_t n = utf8Decode(s, cp);
        if (n == 0) {
            cp = 0xFFFD;
            n = 1;
        }
        f(cp, s.substr(0, n));
        s.remove_prefix(n);
    }
}

inline constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// CRLF to LF, control characters other than tab and line feed dropped, invalid UTF-8 as U+FFFD.
std::string clean(std::string_view code);
// Number of code points of valid UTF-8 text.
std::size_t countChars(std::string_view s);

// Splits text at line feeds and tabs: (run, "") for each non-empty run, ("", "enter"/"tab") for each separator.
void segments(std::string_view text, const std::function<void(std::string_view run, std::string_view key)>& receiver);

// The dry-run log line's quoted form of a code.
std::string quoted(std::string_view s);
