// Lenient JSON reading and Korvane's writer: never crash, and whatever is written reads back to the same value.
#include <boost/json.hpp>
#include <cstdint>
#include <cmath>
#include <cstdlib>

#include "base/json.hpp"

namespace {

// Doubles may come back a last digit apart (the parser isn't correctly rounded); everything else exactly.
bool same(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_double() || b.is_double()) {
        if (!a.is_number() || !b.is_number()) return false;
        double x = a.to_number<double>(), y = b.to_number<double>();
        return x == y || std::abs(x - y) <= 1e-12 * std::max(std::abs(x), std::abs(y));
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto &p = a.get_array(), &q = b.get_array();
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (!same(p[i], q[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto &p = a.get_object(), &q = b.get_object();
        if (p.size() != q.size()) return false;
        for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j)
            if (i->key() != j->key() || !same(i->value(), j->value())) return false;
        return true;
    }
    return a == b;
}

// The reader turns huge exponents into infinity, which JSON can't write; Korvane never echoes numbers it read.
bool nonFinite(const boost::json::value& v) {
    if (v.is_double()) return !std::isfinite(v.get_double());
    if (v.is_array())
        for (const auto& e : v.get_array())
            if (nonFinite(e)) return true;
    if (v.is_object())
        for (const auto& kv : v.get_object())
            if (nonFinite(kv.value())) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string clean = sanitizeUtf8(in);
    if (sanitizeUtf8(clean) != clean) std::abort();
    auto v = parseJson(in);
    if (!v) return 0;
    if (nonFinite(*v)) return 0;
    std::string out = writeJson(*v);
    auto back = parseJson(out);
    if (!back || !same(*back, *v)) std::abort();
    if (out.find_first_of("<>&") != std::string::npos) std::abort();
    return 0;
}
