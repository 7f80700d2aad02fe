/*
 * Runs command lines through parseOptions and compares the outcome with a table, then checks the
 * usage text. A row's status decides what is compared: for -1 the parsed options count, for 0 and
 * 2 only the message, which must mention -server URL. The default server is read from the
 * program's own constant, so changing it needs no change here.
 */
#include <gtest/gtest.h>

#include "base/options.hpp"
#include "build_info.hpp"

namespace {

struct OptCase {
    const char* name;
    std::vector<std::string> args;
    int status;  // -1 runs, 0 help, 2 malformed
    std::string server;
    bool background, daemon, uninstall;
};

class ParseOptions : public testing::TestWithParam<OptCase> {};

TEST_P(ParseOptions, ReadsTheCommandLine) {
    const auto& c = GetParam();
    auto p = parseOptions(c.args);
    EXPECT_EQ(p.exitStatus, c.status) << p.message;
    if (c.status != -1) {
        EXPECT_NE(p.message.find("-server URL"), std::string::npos);
        // Rows that end in help or an error stop here, so their server and flag columns are not
        // compared.
        return;
    }
    EXPECT_EQ(p.opts.server, c.server);
    EXPECT_EQ(p.opts.background, c.background);
    EXPECT_EQ(p.opts.daemon, c.daemon);
    EXPECT_EQ(p.opts.uninstall, c.uninstall);
}

// An owning string, so it can fill the rows and be joined with + further down.
const std::string def(defaultServer);

// The --bogus rows show where parsing stops: had it been read as an option, the status would be 2,
// as for --verbose. In the last row a flag takes no separate value, so --daemon alone sets true,
// false counts as the first non-option and --bogus is left alone.
INSTANTIATE_TEST_SUITE_P(CommandLines, ParseOptions, testing::Values(
    OptCase{"none", {}, -1, def, false, false, false},
    OptCase{"twoDashes", {"--background", "--daemon"}, -1, def, true, true, false},
    OptCase{"oneDash", {"-uninstall", "-server", "http://x"}, -1, "http://x", false, false, true},
    OptCase{"serverJoined", {"--server=http://y/", "-background=true"}, -1, "http://y/", true, false, false},
    OptCase{"flagFalse", {"--background=false", "--daemon=0", "--uninstall=T"}, -1, def, false, false, true},
    OptCase{"stopsAtNonOption", {"--daemon", "file", "--bogus"}, -1, def, false, true, false},
    OptCase{"stopsAfterDoubleDash", {"--", "--bogus"}, -1, def, false, false, false},
    OptCase{"singleDashIsNotAnOption", {"-", "--bogus"}, -1, def, false, false, false},
    OptCase{"emptyServer", {"--server="}, -1, "", false, false, false},
    OptCase{"help", {"-h"}, 0, "", false, false, false},
    OptCase{"helpLong", {"--help"}, 0, "", false, false, false},
    OptCase{"helpAfterOthers", {"--daemon", "-help"}, 0, "", false, false, false},
    OptCase{"unknown", {"--verbose"}, 2, "", false, false, false},
    OptCase{"missingValue", {"--server"}, 2, "", false, false, false},
    OptCase{"badFlagValue", {"--background=yes"}, 2, "", false, false, false},
    OptCase{"threeDashes", {"---daemon"}, 2, "", false, false, false},
    OptCase{"flagWithSeparateValueStops", {"--daemon", "false", "--bogus"}, -1, def, false, true, false}),
    [](const auto& info) { return info.param.name; });

TEST(Usage, ListsEveryOptionWithItsTextAndTheServerDefault) {
    std::string u = usage();
    for (const char* want : {"start without showing the window",
                             "macOS: run as the background process (the app bundle starts it)",
                             "relay URL, for testing against wrangler dev",
                             "remove the app, its login item and its settings"})
        EXPECT_NE(u.find(want), std::string::npos) << want;
    EXPECT_NE(u.find("(default \"" + def + "\")"), std::string::npos);
    EXPECT_EQ(u.find('`'), std::string::npos);
}

}  // namespace
