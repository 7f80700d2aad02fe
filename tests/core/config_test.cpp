/*
 * Checks how the settings file is read, repaired, encoded and written. Loading is also a write:
 * whatever was found, the file afterwards holds exactly the encoding of the settings returned,
 * which the table of LoadCase rows checks for many damaged inputs. The later tests force read and
 * write errors with folders placed where files belong, and check that the old file survives. The
 * last one covers how pairing keys are made.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "core/config.hpp"
#include "support/temp_dir.hpp"

namespace {

const std::string key22 = "AAAAAAAAAAAAAAAAAAAAAA";

// regex_match must cover the whole string, so a longer key fails as well.
bool isKey(const std::string& k) { return std::regex_match(k, std::regex("[A-Za-z0-9_-]{22}")); }

struct LoadCase {
    const char* name;
    std::string file;  // contents of config.json
    std::string key;   // expected key; "new" means a freshly made one
    std::string mode;
    std::string after;
    bool startAtLogin;
};

// Runs once for each LoadCase row below; the row's name becomes part of the test name.
class LoadConfig : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadConfig, RepairsAndRewritesTheFile) {
    const auto& c = GetParam();
    TempDir dir;
    writeText(dir.file("config.json"), c.file);
    auto got = loadConfig(dir.str());
    ASSERT_FALSE(got.err) << got.err.text();
    if (c.key == "new") {
        EXPECT_TRUE(isKey(got.value.Key)) << got.value.Key;
        // A fresh key must not be taken from the rejected file, for instance from one whose member
        // had the wrong type.
        EXPECT_EQ(c.file.find(got.value.Key), std::string::npos);
    } else {
        EXPECT_EQ(got.value.Key, c.key);
    }
    EXPECT_EQ(got.value.Mode, c.mode);
    EXPECT_EQ(got.value.After, c.after);
    EXPECT_EQ(got.value.StartAtLogin, c.startAtLogin);
    // Holds for files that were already valid too: extra members vanish and the layout becomes the
    // standard one.
    EXPECT_EQ(readText(dir.file("config.json")), encodeConfig(got.value));
}

// Two kinds of damage are told apart. A wrong JSON type or broken syntax discards the whole file,
// so even a good key beside "startAtLogin":"false" is lost. A string that isn't a known value only
// falls back to its own default: "Tab" becomes enter, not tab. Member names match in either case,
// null counts as absent, and keys have a minimum length but no maximum or alphabet check.
INSTANTIATE_TEST_SUITE_P(Files, LoadConfig, testing::Values(
    LoadCase{"onlyMode", R"({"mode":"paste"})", "new", "paste", "enter", true},
    LoadCase{"capitalMemberName", R"({"Mode":"copy","AFTER":"tab"})", "new", "copy", "tab", true},
    LoadCase{"extraMemberIgnored", R"({"key":")" + key22 + R"(","extra":[1,2],"startAtLogin":false})", key22, "type", "enter", false},
    LoadCase{"stringForFlagInvalidatesAll", R"({"key":")" + key22 + R"(","mode":"copy","startAtLogin":"false"})", "new", "type", "enter", true},
    LoadCase{"numberForModeInvalidatesAll", R"({"mode":1,"after":"tab"})", "new", "type", "enter", true},
    LoadCase{"empty", "", "new", "type", "enter", true},
    LoadCase{"cutOff", R"({"mode":"copy","aft)", "new", "type", "enter", true},
    LoadCase{"trailingText", R"({"mode":"copy"} x)", "new", "type", "enter", true},
    LoadCase{"array", R"([{"mode":"copy"}])", "new", "type", "enter", true},
    LoadCase{"bareString", R"("copy")", "new", "type", "enter", true},
    LoadCase{"shortKeyReplaced", R"({"key":"AAAAAAAAAAAAAAAAAAAAA"})", "new", "type", "enter", true},
    LoadCase{"longOddKeyKept", R"({"key":"not base64 but long enough!!"})", "not base64 but long enough!!", "type", "enter", true},
    LoadCase{"wrongCaseValueRepaired", R"({"mode":"Type","after":"Tab"})", "new", "type", "enter", true},
    LoadCase{"nullKeepsDefault", R"({"mode":null,"startAtLogin":null})", "new", "type", "enter", true},
    LoadCase{"laterDuplicateWins", R"({"mode":"copy","mode":"paste"})", "new", "paste", "enter", true}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigFile, FirstStartWritesSixLinesWithMode0600) {
    TempDir dir;
    auto got = loadConfig(dir.str());
    ASSERT_FALSE(got.err);
    std::string text = readText(dir.file("config.json"));
    // Four members and two braces make the six lines; there is no newline after the last brace.
    EXPECT_EQ(text, "{\n  \"key\": \"" + got.value.Key + "\",\n  \"mode\": \"type\",\n  \"after\": \"enter\",\n"
                    "  \"startAtLogin\": true\n}");
    // The file holds the pairing key, so only its owner may read it.
    EXPECT_EQ(modeOf(dir.file("config.json")), 0600u);
    EXPECT_TRUE(isKey(got.value.Key));
}

TEST(ConfigFile, EncodesTextsWithJsonEscapes) {
    Config c{"k\"<\\" + key22, "type", "tab", false};
    EXPECT_EQ(encodeConfig(c), "{\n  \"key\": \"k\\\"\\u003c\\\\" + key22 +
                                   "\",\n  \"mode\": \"type\",\n  \"after\": \"tab\",\n  \"startAtLogin\": false\n}");
    Config back;
    ASSERT_TRUE(decodeConfig(encodeConfig(c), back));
    EXPECT_EQ(back, c);
}

// The temporary file of this process, beside config.json.
std::string ownTemp(const TempDir& dir) { return dir.file("config.json." + std::to_string(::getpid()) + ".tmp"); }

TEST(ConfigFile, LeftoverTempFilesDoNotDisturbLoading) {
    TempDir dir;
    const std::string garbage = "garbage that is much longer than the settings file would ever be ......";
    // Longer than the real settings, so a save that reused the file without truncating it would
    // leave garbage at the end.
    writeText(ownTemp(dir), garbage);             // an earlier copy that had this process id
    writeText(dir.file("config.json.tmp"), garbage);  // an earlier version's name
    auto got = loadConfig(dir.str());
    ASSERT_FALSE(got.err);
    // The save goes through this very name, and nothing of it may remain afterwards.
    EXPECT_FALSE(std::filesystem::exists(ownTemp(dir)));
    EXPECT_EQ(readText(dir.file("config.json")), encodeConfig(got.value));
}

TEST(ConfigFile, ReadErrorOtherThanMissingIsReturnedAndNothingWritten) {
    TempDir dir;
    // A folder opens or reads with an error other than "not found", so it must not be mistaken for
    // a first start, which would write new settings.
    std::filesystem::create_directory(dir.file("config.json"));
    auto got = loadConfig(dir.str());
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err.text().find("config.json"), std::string::npos) << got.err.text();
    EXPECT_FALSE(std::filesystem::exists(ownTemp(dir)));
}

TEST(ConfigFile, FailedWriteFailsLoadingAndKeepsTheOldFile) {
    TempDir dir;
    writeText(dir.file("config.json"), R"({"mode":"copy"})");
    // A folder where the temporary file belongs can't be written, not even by root.
    std::filesystem::create_directory(ownTemp(dir));
    auto got = loadConfig(dir.str());
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err.text().find(ownTemp(dir)), std::string::npos) << got.err.text();
    // The settings that were read come back along with the error, so a caller can still use them.
    EXPECT_EQ(got.value.Mode, "copy");
    // The new text goes to the temporary file first, so a failure there leaves config.json as it
    // was, not even repaired.
    EXPECT_EQ(readText(dir.file("config.json")), R"({"mode":"copy"})");
}

TEST(ConfigFile, SaveIntoMissingFolderFails) {
    TempDir dir;
    // Saving doesn't create the settings folder; that must exist beforehand.
    EXPECT_TRUE(saveConfig(dir.file("gone"), Config{key22}));
}

TEST(PairingKey, IsBase64UrlOf16RandomBytes) {
    // The bytes fb ff bf split into the 6-bit groups 62, 63, 62, 63, the two values where the URL
    // alphabet has "-" and "_" instead of "+" and "/".
    EXPECT_EQ(base64url(std::string("\xfb\xff\xbf", 3)), "-_-_");
    // 16 bytes are 128 bits: 21 full groups of six and 2 bits over, so 22 characters without "="
    // padding.
    EXPECT_EQ(base64url(std::string(16, '\0')), "AAAAAAAAAAAAAAAAAAAAAA");
    auto a = newKey(), b = newKey();
    ASSERT_FALSE(a.err);
    EXPECT_TRUE(isKey(a.value));
    EXPECT_NE(a.value, b.value);
}

}  // namespace
