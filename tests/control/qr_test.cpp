#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>

#include "base/json.hpp"
#include "control/control_server.hpp"
#include "control/qr.hpp"
#include "support/control_server.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(QueryEscape, KeepsUnreservedBytesAndEscapesTheRest) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"Studio-Mac", "Studio-Mac"},
        {"a-b.c_d~e09AZ", "a-b.c_d~e09AZ"},
        {"Anna's Mac", "Anna%27s+Mac"},
        {"this computer", "this+computer"},
        {"Zo\xC3\xAB", "Zo%C3%AB"},
        {"\xE6\x97\xA5", "%E6%97%A5"},
        {"/?#&=+%", "%2F%3F%23%26%3D%2B%25"},
        {"\x01\x7F\xFF", "%01%7F%FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(queryEscape(c.in), c.want) << c.in;
}

TEST(PairURL, JoinsOriginKeyAndEscapedName) {
    TempDir dir;
    auto app = newApp(Config{"abcdefghijklmnopqrstu_", "type", "enter", false}, dir.str(), "https://r.example//");
    EXPECT_EQ(pairURL(*app), "https://r.example/tallyhop/scan/#pair=abcdefghijklmnopqrstu_&pc=" + queryEscape(app->pc));
    // A fresh snapshot each call: a new pairing shows at once.
    ASSERT_FALSE(app->newPairing());
    EXPECT_NE(pairURL(*app).find("#pair=" + app->config().Key + "&pc="), std::string::npos);
}

// Dark modules of a drawing, as (column, row) of the symbol without its margin.
std::set<std::pair<int, int>> darkModules(const std::string& svg) {
    std::set<std::pair<int, int>> dark;
    std::regex entry("M(\\d+) (\\d+)h1v1h-1z");
    for (std::sregex_iterator it(svg.begin(), svg.end(), entry), end; it != end; ++it)
        dark.emplace(std::stoi((*it)[1]) - 4, std::stoi((*it)[2]) - 4);
    return dark;
}

std::string drawingFrame(int n) {
    const std::string s = std::to_string(n);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + s + " " + s +
           "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"Pairing QR code\"><rect width=\"" + s +
           "\" height=\"" + s + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
}

TEST(QrSVG, OneLineInTheFixedForm) {
    // 30 bytes need version 3 (29 modules) at level M; version 2 holds only 26.
    const std::string text(30, 'a');
    const std::string svg = qrSVG(text);
    ASSERT_EQ(svg.rfind(drawingFrame(37), 0), 0u) << svg.substr(0, 300);
    // The finder pattern's corner is always dark, so the path starts with it.
    EXPECT_EQ(svg.substr(drawingFrame(37).size(), 12), "M4 4h1v1h-1z");
    EXPECT_EQ(svg.substr(svg.size() - 9), "\"/></svg>");
    EXPECT_EQ(svg.find('\n'), std::string::npos);

    // Nothing but entries between the frame and the end, and every one inside the 29-module symbol.
    std::string path = svg.substr(drawingFrame(37).size(), svg.size() - drawingFrame(37).size() - 9);
    EXPECT_TRUE(std::regex_match(path, std::regex("(M\\d+ \\d+h1v1h-1z)+")));
    auto dark = darkModules(svg);
    for (auto [x, y] : dark) {
        EXPECT_GE(x, 0);
        EXPECT_LT(x, 29);
        EXPECT_GE(y, 0);
        EXPECT_LT(y, 29);
    }
}

TEST(QrSVG, StaysAtLevelMWhereAHigherLevelWouldFit) {
    // "hello" fits version 1 even at level H; the format bits must still say M. They sit in row 8, columns 0
    // and 1 (bits 14 and 13 after the standard mask): M is dark, light.
    auto dark = darkModules(qrSVG("hello"));
    ASSERT_FALSE(dark.empty());
    EXPECT_TRUE(dark.count({0, 8}));
    EXPECT_FALSE(dark.count({1, 8}));
}

TEST(QrSVG, LargestVersionAndTooLong) {
    // Version 40 at level M holds 2331 bytes.
    const std::string fits(2331, 'a');
    EXPECT_EQ(qrSVG(fits).rfind(drawingFrame(185), 0), 0u);
    EXPECT_EQ(qrSVG(fits + "a"), "");
}

// Runs a command line of fixed words; returns its standard output.
std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Renders a drawing to pixels and reads it back with a real decoder.
std::string decode(const TempDir& dir, const std::string& svg) {
    writeText(dir.file("code.svg"), svg);
    output("rsvg-convert -w 600 -h 600 -b white -o " + dir.file("code.png") + " " + dir.file("code.svg") + " 2>/dev/null");
    return output("zbarimg --raw -q " + dir.file("code.png") + " 2>/dev/null");
}

class QrDecode : public testing::Test {
protected:
    void SetUp() override {
        if (output("command -v rsvg-convert").empty() || output("command -v zbarimg").empty())
            GTEST_SKIP() << "rsvg-convert and zbarimg come with scripts/setup";
    }
    TempDir dir;
};

TEST_F(QrDecode, ServedCodeReadsBackAsTheLink) {
    ControlServer srv;
    auto a = srv.call("GET", "/api/state");
    ASSERT_TRUE(a);
    auto doc = parseJson(a->body());
    ASSERT_TRUE(doc);
    const std::string url(doc->at("pair").at("url").as_string());
    const std::string svg(doc->at("pair").at("qr").as_string());
    ASSERT_FALSE(svg.empty());
    EXPECT_EQ(decode(dir, svg), url);
}

TEST_F(QrDecode, LinksOfManyShapesReadBack) {
    const std::string links[] = {
        "https://korvane.example/tallyhop/scan/#pair=AAAAAAAAAAAAAAAAAAAAAA&pc=this+computer",
        "https://korvane.example/tallyhop/scan/#pair=Zx-_09azAZqwertyuiopas&pc=" + queryEscape("Zoë's Mac (2)"),
        "http://127.0.0.1:8787/tallyhop/scan/#pair=AAAAAAAAAAAAAAAAAAAAAA&pc=" + queryEscape(std::string(200, 'x')),
    };
    for (const auto& link : links) EXPECT_EQ(decode(dir, qrSVG(link)), link);
}

}  // namespace
