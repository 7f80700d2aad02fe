// The log file: kept under its size limit, whole lines from any thread, and standard error when it can't be opened.
#include "base/log.hpp"

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

class LogTest : public testing::Test {
protected:
    TempDir dir;
    // Runs before the members are destroyed, so the log is let go while its directory still
    // exists.
    void TearDown() override { resetLog(); }
};

TEST_F(LogTest, OversizedLogIsReplacedAndOneOfExactlyOneMebibyteKept) {
    // One byte over 1 MiB, then exactly 1 MiB: the first must leave only the new line, the second
    // must keep the old text.
    for (std::size_t size : {1'048'577u, 1'048'576u}) {
        writeText(dir.file("app.log"), std::string(size, 'x'));
        setupLog(dir.str());
        logLine("hello");
        resetLog();
        std::string text = readText(dir.file("app.log"));
        if (size > 1'048'576) {
            EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n)"))) << text;
        } else {
            // Added are 19 characters of date and time, a space, the 5 of hello and a line feed:
            // 26.
            EXPECT_EQ(text.size(), size + 26);
        }
    }
    EXPECT_EQ(modeOf(dir.file("app.log")), 0600u);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
    setupLog(dir.str());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // Built in place: GCC 12 sees a false out-of-bounds copy in `std::string(n, c) + "\n"` here.
            std::string line(100, static_cast<char>('a' + t));
            line += '\n';
            for (int i = 0; i < 200; ++i) logLine(line);
        });
    for (auto& th : threads) th.join();
    resetLog();
    std::istringstream in(readText(dir.file("app.log")));
    std::string line;
    int lines = 0;
    // The back-reference asks for 99 more copies of the first letter, so a line mixing two
    // threads' text fails, and so does an empty line from a doubled line feed.
    std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([a-h])\1{99})");
    while (std::getline(in, line)) {
        ++lines;
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
    EXPECT_EQ(lines, 1600);
}

TEST_F(LogTest, UnopenableLogFallsBackToStandardErrorOnly) {
    // A directory of that name can't be opened for writing as a file.
    fs::create_directory(dir.file("app.log"));
    setupLog(dir.str());
    testing::internal::CaptureStderr();
    logLine("still here");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" still here\n"), std::string::npos);
}

}  // namespace
