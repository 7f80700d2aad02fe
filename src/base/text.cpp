/*
 * Decodes UTF-8 one character at a time and builds the filtering, counting and quoting of text on
 * that. Those three go through forEachChar, which calls utf8Decode and passes on U+FFFD with a
 * single byte when it returns 0, so malformed input is stepped over byte by byte. Splitting into
 * runs and keys works on raw bytes instead. No state is kept between calls.
 */
#include "base/text.hpp"

#include <utf8proc.h>

#include <cstdio>

std::size_t utf8Decode(std::string_view s, char32_t& cp) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The index is checked before the byte is read, so a sequence cut off by the end of the text
    // fails here instead of reading past it.
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i < s.size() && b(i) >= lo && b(i) <= hi;
    };
    unsigned c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which is
    // overlong.
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        cp = ((c & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
        // give a surrogate, from U+D800. E2 82 AC passes and gives 0x2000 + 0x80 + 0x2C = U+20AC.
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2)) return 0;
        cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // The same narrowing for four bytes: F0 90 80 80 is U+10000, the lowest value allowed, and
        // F4 8F BF BF is U+10FFFF, the highest.
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
        cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        return 4;
    }
    return 0;
}

namespace {

bool isControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t cp) {
    if (cp == U' ') return true;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    // Relies on the order of utf8proc's category values: unassigned comes before LU, and
    // separators, controls and format characters come after SO.
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

}  // namespace

std::string clean(std::string_view code) {
    std::string out;
    out.reserve(code.size());
    // Dropping every carriage return covers both rules: a CRLF pair becomes its line feed, a lone one goes.
    forEachChar(code, [&](char32_t cp, std::string_view bytes) {
        if (cp == 0xFFFD) out += replacementChar;
        else if (!isControl(cp) || cp == U'\t' || cp == U'\n') out += bytes;
    });
    return out;
}

std::size_t countChars(std::string_view s) {
    std::size_t count = 0;
    forEachChar(s, [&](char32_t, std::string_view) { ++count; });
    return count;
}

void segments(std::string_view text, const std::function<void(std::string_view, std::string_view)>& receiver) {
    // Tab and line feed never occur inside a multi-byte UTF-8 sequence, so splitting bytes splits characters.
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\n' && c != '\t') continue;
        // Empty runs are skipped but separators are not: "a\n\tb" gives "a", enter, tab, "b".
        if (i > start) receiver(text.substr(start, i - start), "");
        receiver("", c == '\n' ? "enter" : "tab");
        start = i + 1;
    }
    if (start < text.size()) receiver(text.substr(start), "");
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    char esc[16];
    forEachChar(s, [&](char32_t cp, std::string_view bytes) {
        // The length tells a stray byte from a real U+FFFD in the text, which is three bytes long
        // and is printed as it is.
        if (cp == 0xFFFD && bytes.size() == 1) {
            // Cleaned codes are valid UTF-8; a stray byte still shows as itself rather than as a guess.
            std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(bytes[0]));
            out += esc;
        } else if (cp == U'"' || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (isPrintable(cp)) {
            out += bytes;
        } else {
            std::snprintf(esc, sizeof esc, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(cp));
            out += esc;
        }
    });
    out += '"';
    return out;
}
