/*
 * Pins down the JSON helpers from both sides: what they write and what they accept. Replacement of
 * invalid UTF-8 is checked first on its own, since writing and parsing are both expected to apply
 * it too. The decoding tests go through decodeRec, which parses a text and then fills a Rec, so
 * one false result covers a failed parse as well as a wrong member type.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.hpp"

namespace json = boost::json;

struct Utf8Case {
    const char* name;
    std::string in;
    std::string want;
};

class SanitizeUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(SanitizeUtf8, ReplacesEachInvalidByte) { EXPECT_EQ(sanitizeUtf8(GetParam().in), GetParam().want); }

// Replacement is counted per byte, not per broken sequence: the surrogate ED A0 80 gives three
// U+FFFD. The NUL case passes a length because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(Cases, SanitizeUtf8,
    testing::Values(Utf8Case{"ascii", "abc", "abc"},
                    Utf8Case{"twoByte", "\xC3\xA9", "\xC3\xA9"},
                    Utf8Case{"astral", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                    Utf8Case{"loneContinuation", "a\x80z", "a\xEF\xBF\xBDz"},
                    Utf8Case{"truncatedAtEnd", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
                    Utf8Case{"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    Utf8Case{"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    Utf8Case{"aboveMax", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    Utf8Case{"embeddedNul", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& info) { return info.param.name; });

TEST(JsonWrite, EscapesMarkupAndLineSeparatorsInsideStrings) {
    json::object o;
    o["b"] = "<a href=\"x\">&</a>\xE2\x80\xA8\xE2\x80\xA9";
    // Two literals, because \xFF followed directly by b would be read as one longer hex escape.
    o["a"] = "bad\xFF" "byte\n";
    // The members come out in insertion order, b before a, not sorted.
    EXPECT_EQ(writeJson(o),
              R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028\u2029","a":"bad)"
              "\xEF\xBF\xBD"
              R"(byte\n"})");
    EXPECT_EQ(jsonString("x<y"), R"("x\u003cy")");
}

TEST(JsonRead, RejectsAnythingButOneValue) {
    for (const char* bad : {"", "   ", "{", "{\"a\":1} x", "{\"a\":1}{}", "{'a':1}", "[1,]", "nul"})
        EXPECT_FALSE(parseJson(bad)) << bad;
    EXPECT_TRUE(parseJson(" {\"a\": [1, 2]}\n"));
    // Invalid UTF-8 inside a string doesn't make the document invalid.
    auto v = parseJson("\"a\xFF\"");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_string(), "a\xEF\xBF\xBD");
}

TEST(JsonRead, DeepNestingIsParsedWithoutCrashing) {
    std::string deep(5000, '[');
    deep += std::string(5000, ']');
    EXPECT_TRUE(parseJson(deep));
    // 200,000 open brackets must come back as a failure rather than exhaust the stack.
    std::string tooDeep(200000, '[');
    EXPECT_FALSE(parseJson(tooDeep));
}

struct Rec {
    std::string name;
    bool flag = true;
    long long n = 0;
};

bool decodeRec(std::string_view text, Rec& r) {
    auto v = parseJson(text);
    // The && keeps the decoder from touching an empty result when parsing failed.
    return v && decodeObject(*v, {{"name", jsonText(r.name)}, {"flag", jsonFlag(r.flag)}, {"n", jsonInt(r.n)}});
}

TEST(JsonDecode, MatchesNamesRegardlessOfCaseAndLaterDuplicateWins) {
    Rec r;
    ASSERT_TRUE(decodeRec(R"({"NAME":"a","Flag":false,"other":{"x":1},"name":"b"})", r));
    EXPECT_EQ(r.name, "b");
    EXPECT_FALSE(r.flag);
}

TEST(JsonDecode, NullKeepsTheValueAndWrongTypeFails) {
    Rec r;
    r.name = "kept";
    ASSERT_TRUE(decodeRec(R"({"name":null,"flag":null})", r));
    EXPECT_EQ(r.name, "kept");
    EXPECT_TRUE(r.flag);
    for (const char* bad : {R"({"name":1})", R"({"flag":"false"})", R"({"n":1.5})", R"({"n":"1"})", "[]", "\"s\"", "3"}) {
        Rec x;
        EXPECT_FALSE(decodeRec(bad, x)) << bad;
    }
    Rec big;
    // A whole number written with a fraction part still fits an integer, while 1.5 above is
    // refused.
    EXPECT_TRUE(decodeRec(R"({"n":8080.0})", big));
    EXPECT_EQ(big.n, 8080);
}
