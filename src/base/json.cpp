/*
 * Moves JSON between raw bytes and C++ variables. On the way in, parseJson sanitizes and parses
 * the text, then decodeObject hands members to setters such as those from jsonText, jsonFlag and
 * jsonInt, which write straight into the caller's variables. On the way out, writeJson and
 * jsonString sanitize strings, serialise, and escape the finished text last. Boost.JSON's
 * implementation is compiled here through its src.hpp, so no other source file of the same program
 * may include that header.
 */
#include "base/json.hpp"

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <cstring>

#include "base/text.hpp"

namespace json = boost::json;

namespace {

// Folds only A to Z, whatever the locale, so the bytes of multi-byte characters must match
// exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Escapes that keep JSON safe inside HTML and JavaScript; these bytes only occur inside strings.
std::string escapeForWeb(const std::string& in) {
    std::string out;
    out.reserve(in.size() + in.size() / 8);
    std::size_t from = 0;
    for (;;) {
        // 0xE2 starts U+2028 (E2 80 A8) and U+2029 (E2 80 A9), but also characters such as the
        // euro sign (E2 82 AC); for those the lone byte is copied below and the next pass appends
        // the rest.
        std::size_t i = in.find_first_of("<>&\xE2", from);
        out.append(in, from, i == std::string::npos ? std::string::npos : i - from);
        if (i == std::string::npos) break;
        char c = in[i];
        from = i + 1;
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
            out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            from = i + 3;
        } else {
            out += c;
        }
    }
    return out;
}

// Strings inside a value built by Korvane may hold bytes from outside; make every one valid UTF-8.
void sanitizeValue(json::value& v) {
    if (v.is_string()) {
        auto& s = v.get_string();
        std::string_view sv(s.data(), s.size());
        std::string clean = sanitizeUtf8(sv);
        // Each replaced byte grows from one byte to three, so equal sizes mean nothing changed.
        if (clean.size() != sv.size()) s = clean;
    } else if (v.is_array()) {
        for (auto& e : v.get_array()) sanitizeValue(e);
    } else if (v.is_object()) {
        for (auto& kv : v.get_object()) sanitizeValue(kv.value());
    }
}

}  // namespace

std::string sanitizeUtf8(std::string_view in) {
    // Most texts are plain ASCII: check that first, one word at a time.
    std::size_t ascii = 0;
    for (std::uint64_t w; ascii + 8 <= in.size(); ascii += 8) {
        std::memcpy(&w, in.data() + ascii, 8);
        if (w & 0x8080808080808080ull) break;
    }
    while (ascii < in.size() && static_cast<unsigned char>(in[ascii]) < 0x80) ++ascii;
    if (ascii == in.size()) return std::string(in);
    // Everything before this point is ASCII, so the cut can't split a character.
    std::string out(in.substr(0, ascii));
    out.reserve(in.size());
    forEachChar(in.substr(ascii), [&](char32_t cp, std::string_view bytes) {
        out += cp == 0xFFFD ? replacementChar : bytes;
    });
    return out;
}

std::optional<json::value> parseJson(std::string_view text) {
    std::string clean = sanitizeUtf8(text);
    json::parse_options opt;
    // Boost's default depth limit is 32, and deeper input would be refused.
    opt.max_depth = 10'000;
    json::error_code ec;
    json::value v = json::parse(clean, ec, {}, opt);
    if (ec) return std::nullopt;
    return v;
}

// Setters run as the members are walked, so a false return leaves the fields set before it already
// changed.
bool decodeObject(const json::value& v, const std::vector<JsonField>& fields) {
    if (!v.is_object()) return false;
    for (const auto& kv : v.get_object()) {
        std::string_view key(kv.key().data(), kv.key().size());
        const JsonField* match = nullptr;
        for (const auto& f : fields)
            if (f.key == key) match = &f;
        if (!match)
            for (const auto& f : fields)
                if (asciiEqualFold(f.key, key)) {
                    match = &f;
                    break;
                }
        if (!match || kv.value().is_null()) continue;
        if (!match->set(kv.value())) return false;
    }
    return true;
}

// The returned setter keeps a reference, so `out` must outlive it.
std::function<bool(const json::value&)> jsonText(std::string& out) {
    return [&out](const json::value& v) {
        if (!v.is_string()) return false;
        out.assign(v.get_string().data(), v.get_string().size());
        return true;
    };
}

std::function<bool(const json::value&)> jsonFlag(bool& out) {
    return [&out](const json::value& v) {
        if (!v.is_bool()) return false;
        out = v.get_bool();
        return true;
    };
}

std::function<bool(const json::value&)> jsonFlag(std::optional<bool>& out) {
    return [&out](const json::value& v) {
        if (!v.is_bool()) return false;
        out = v.get_bool();
        return true;
    };
}

std::function<bool(const json::value&)> jsonInt(long long& out) {
    return [&out](const json::value& v) {
        if (v.is_int64()) {
            out = v.get_int64();
            return true;
        }
        if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
            out = static_cast<long long>(v.get_uint64());
            return true;
        }
        // Integral values written with a fraction or exponent ("8080.0", "1e3") still name an integer.
        if (v.is_double()) {
            double d = v.get_double();
            // The bounds sit just inside the 64-bit range, where the cast is defined; NaN fails
            // them too. 1e3 gives 1000, while 1.5 is cut to 1, differs from the original and is
            // refused.
            if (d >= -9.2e18 && d <= 9.2e18 && static_cast<double>(static_cast<long long>(d)) == d) {
                out = static_cast<long long>(d);
                return true;
            }
        }
        return false;
    };
}

std::string writeJson(const json::value& v) {
    // Sanitizing edits strings in place, so it works on a copy of the caller's value.
    json::value copy = v;
    sanitizeValue(copy);
    return escapeForWeb(json::serialize(copy));
}

std::string jsonString(std::string_view s) {
    return escapeForWeb(json::serialize(json::value(json::string_view(sanitizeUtf8(s)))));
}
