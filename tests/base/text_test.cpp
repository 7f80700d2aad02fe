/*
 * Checks four text helpers, mostly through tables of an input and the wanted result that share one
 * case type. clean normalizes line ends and drops controls, segments splits a text into runs and
 * keys, quoted makes it readable on one line and countChars counts code points. Invalid bytes are
 * treated differently: clean replaces them with U+FFFD, while quoted shows their values.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TextCase {
    const char* name;
    std::string in, want;
};
// Googletest accepts only letters, digits and underscores here, so the names in the tables have no
// spaces.
std::string caseName(const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; }

class Clean : public ::testing::TestWithParam<TextCase> {};
TEST_P(Clean, Table) { EXPECT_EQ(clean(GetParam().in), GetParam().want); }
// Each CR goes and LF stays, so CR LF becomes one LF and CR CR LF does too. C1 controls are
// dropped as whole code points: U+0085 is the two bytes C2 85, and neither may remain. Invalid
// input gives one U+FFFD a byte, five for the surrogate with the overlong pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, Clean,
    ::testing::Values(TextCase{"plain", "4006381333931", "4006381333931"},
                      TextCase{"crlfAndLoneCr", "A\r\nB\rC", "A\nBC"},
                      TextCase{"onlyCrlf", "\r\n", "\n"},
                      TextCase{"crCrLf", "\r\r\n", "\n"},
                      TextCase{"controlsDropped", std::string("\0\x1b\x7f", 3), ""},
                      TextCase{"tabAndLfKept", " a\tb\n ", " a\tb\n "},
                      TextCase{"c1Dropped", "a\u0085b\u009fc", "abc"},
                      TextCase{"latin1AndInvisiblesKept", "\u00a0\u00ff\u200b\u2028", "\u00a0\u00ff\u200b\u2028"},
                      TextCase{"invalidBytes", "a\xff\xc3" "b", "a\uFFFD\uFFFD" "b"},
                      TextCase{"truncatedAtEnd", "\xe2\x82", "\uFFFD\uFFFD"},
                      TextCase{"surrogateAndOverlong", "\xed\xa0\x80\xc0\xaf", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
                      TextCase{"astral", "\U0001F600", "\U0001F600"}),
    [](const auto& info) { return caseName(info); });

// Pieces of the text, with keys written as <enter>/<tab>.
std::string pieces(std::string_view text) {
    std::string out;
    segments(text, [&](std::string_view run, std::string_view key) {
        // Exactly one of the two is empty: a call carries either a run or a key.
        EXPECT_NE(run.empty(), key.empty());
        // Appended piece by piece: GCC 12 at -O3 reads "[" + std::string(...) as a memcpy of up to SIZE_MAX bytes.
        if (key.empty()) out.append("[").append(run).append("]");
        else out.append("<").append(key).append(">");
    });
    return out;
}
class Segments : public ::testing::TestWithParam<TextCase> {};
TEST_P(Segments, Table) { EXPECT_EQ(pieces(GetParam().in), GetParam().want); }
// Separators in a row yield one key each with no empty run between them, and an empty text yields
// no call at all.
INSTANTIATE_TEST_SUITE_P(Cases, Segments,
                         ::testing::Values(TextCase{"empty", "", ""}, TextCase{"run", "abc", "[abc]"},
                                           TextCase{"leadingTab", "\tA", "<tab>[A]"},
                                           TextCase{"separatorsInARow", "a\n\n\tb\n", "[a]<enter><enter><tab>[b]<enter>"},
                                           TextCase{"loneLineFeed", "\n", "<enter>"},
                                           TextCase{"nonAsciiBytesUnchanged", "é 😀\tß", "[é 😀]<tab>[ß]"}),
                         [](const auto& info) { return caseName(info); });

class Quoted : public ::testing::TestWithParam<TextCase> {};
// The :: keeps argument-dependent lookup from also finding std::quoted.
TEST_P(Quoted, Table) { EXPECT_EQ(::quoted(GetParam().in), GetParam().want); }
// A stray byte FF is written as \xff while a real U+FFFD stays as it is, so the two can be told
// apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, Quoted,
    ::testing::Values(TextCase{"plain", "4006381333931", R"("4006381333931")"},
                      TextCase{"quoteBackslash", R"(a"b\c)", R"("a\"b\\c")"},
                      TextCase{"tabLineFeed", "a\tb\n", R"("a\tb\n")"},
                      TextCase{"asciiControls", std::string("\0\r\x7f", 3), R"("\u0000\u000d\u007f")"},
                      TextCase{"printableNonAscii", "é€ß中😀", R"("é€ß中😀")"},
                      TextCase{"spaceKeptOtherSpacesEscaped", " \u00a0\u200b\u2028\u3000",
                               R"(" \u00a0\u200b\u2028\u3000")"},
                      TextCase{"formatAndNextLine", "\u00ad\u0085", R"("\u00ad\u0085")"},
                      TextCase{"astralNotPrintable", "\U000E0001\U000F0000", R"("\U000e0001\U000f0000")"},
                      TextCase{"combiningMark", "e\u0301", "\"e\u0301\""},
                      TextCase{"strayBytesShownAsBytes", "a\xff\xe2\x82", R"("a\xff\xe2\x82")"},
                      TextCase{"replacementCharacterItself", "\uFFFD", "\"\uFFFD\""}),
    [](const auto& info) { return caseName(info); });

TEST(CountChars, CountsCodePoints) {
    EXPECT_EQ(countChars(""), 0u);
    EXPECT_EQ(countChars("é1"), 2u);
    EXPECT_EQ(countChars("a\n😀"), 3u);
    EXPECT_EQ(countChars("\xff\xe2\x82"), 3u);  // each stray byte counts as the U+FFFD it becomes
}

}  // namespace
