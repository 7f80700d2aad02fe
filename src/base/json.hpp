// JSON as Korvane reads and writes it.
// Reading is lenient: invalid UTF-8 becomes U+FFFD, member names match regardless of letter case (an exact match
// preferred), a later duplicate wins, null keeps the default, unknown members are ignored, and a member of the wrong
// type makes the whole value invalid. Writing escapes < > & U+2028 U+2029 and never emits invalid UTF-8.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Replaces every byte that is not part of valid UTF-8 by U+FFFD.
std::string sanitizeUtf8(std::string_view in);

// Parses exactly one JSON value (surrounding white space allowed), after sanitizing the input; none when malformed.
std::optional<boost::json::value> parseJson(std::string_view text);

// Decodes the members of a JSON object into a record, field by field. Each field names its JSON key and a setter
// that receives the member's value and returns false when the value has the wrong type.
struct JsonField {
    std::string_view key;
    std::function<bool(const boost::json::value&)> set;
};
// False when `v` is not an object or a member has the wrong type; null members are skipped.
bool decodeObject(const boost::json::value& v, const std::vector<JsonField>& fields);

// Setters for the usual member types.
std::function<bool(const boost::json::value&)> jsonText(std::string& out);
std::function<bool(const boost::json::value&)> jsonFlag(bool& out);
std::function<bool(const boost::json::value&)> jsonFlag(std::optional<bool>& out);
std::function<bool(const boost::json::value&)> jsonInt(long long& out);

// Compact serialisation with Korvane's escaping; objects keep their insertion order.
std::string writeJson(const boost::json::value& v);
// One JSON string literal with the same escaping.
std::string jsonString(std::string_view s);
