/*
 * Runs a control server inside the test process, talks to it over real connections and checks both
 * the answer and what became of the App behind it. The shared fixture gives each of its tests a
 * server of its own, while tests that need other settings or several servers build them directly.
 * Requests go through srv.call where only the route matters, and through rawRequest with an
 * HttpConn where the Host, the token, the framing or the timing is the point. Since the App is at
 * hand, a refused request is also checked for having changed nothing. Global state such as TZ, the
 * tool paths and the log is put back in TearDown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <future>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "build_info.hpp"
#include "support/env.hpp"
#include "control/qr.hpp"
#include "control/ui_files.hpp"
#include "desktop/output.hpp"
#include "support/control_server.hpp"

namespace {

using namespace std::chrono_literals;

// Used to check that these headers are absent from a Host refusal. The expected values stand in
// expectProtected, so a header added to one place belongs in the other too.
const std::vector<std::string> protective = {"Cache-Control", "X-Frame-Options", "Content-Security-Policy",
                                             "Referrer-Policy"};

// Compares whole values, so a change to the content policy, even in its spacing, fails each test
// that calls this.
void expectProtected(const HttpAnswer& a) {
    EXPECT_EQ(a["Cache-Control"], "no-store");
    EXPECT_EQ(a["X-Frame-Options"], "DENY");
    EXPECT_EQ(a["Content-Security-Policy"],
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
    EXPECT_EQ(a["Referrer-Policy"], "no-referrer");
}

// The caller passes the text without its newline, which is added here: "Forbidden" expects the
// body "Forbidden\n". The protective headers are left to the caller, because a Host refusal lacks
// them and a token refusal has them.
void expectError(const HttpAnswer& a, int status, const std::string& text) {
    EXPECT_EQ(a.result_int(), status);
    EXPECT_EQ(a.body(), text + "\n");
    EXPECT_EQ(a["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(a["X-Content-Type-Options"], "nosniff");
}

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. Invalid text is
// thus recorded as a failure and a null value is returned in its place.
boost::json::value parse(const std::string& body) {
    auto v = parseJson(body);
    EXPECT_TRUE(v.has_value()) << body;
    return v ? *v : boost::json::value{};
}

// gtest builds a new fixture object for each test, so settings, scans and a fired quit signal
// never carry over from one test to the next.
class UITest : public testing::Test {
protected:
    // The read limits stay long: a client on a loaded machine may take a while between requests. The tests of the
    // limits make a server with short ones.
    ControlServer srv{[](Timing& t) { t.testWait = 20ms; }};
    // Must stay declared after srv: members are initialised in declaration order, and this
    // reference is bound through srv.app.
    App& app = *srv.app;

    // Opens a connection for this one request and drops it on return. Pass head as true for a HEAD
    // request, whose answer states a Content-Length but has no body to wait for. Callers assert
    // the result before using it, since it is empty when no answer was read.
    std::optional<HttpAnswer> send(const std::string& raw, bool head = false) {
        HttpConn c(srv.ui->port);
        EXPECT_TRUE(c.send(raw));
        return c.read(head);
    }
};

// --- Host check and token --------------------------------------------------------------------------------------

TEST_F(UITest, HostMustNameTheServerExactly) {
    const std::string port = std::to_string(srv.ui->port);
    struct Case {
        std::string host;
        bool served;
    } cases[] = {
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        {"LOCALHOST:" + port, false},
        {"Localhost:" + port, false},
        {"127.0.0.1", false},
        {"localhost", false},
        {"127.0.0.1:" + std::to_string(srv.ui->port + 1), false},
        {"[::1]:" + port, false},
        {"evil.example:" + port, false},
        {"127.0.0.1:" + port + ".evil.example", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // One page and one API route, to show that the rule covers both. The right token goes with
        // each request, so a 403 can only come from the Host.
        for (const char* target : {"/", "/api/ping"}) {
            SCOPED_TRACE(c.host + " " + target);
            auto a = send(rawRequest("GET", target, c.host, srv.ui->token));
            ASSERT_TRUE(a);
            if (c.served) {
                EXPECT_EQ(a->result_int(), 200);
                expectProtected(*a);
                continue;
            }
            expectError(*a, 403, "Forbidden");
            // A Host refusal carries none of the protective headers, unlike the token refusal in
            // EveryApiRouteNeedsTheExactToken.
            for (const auto& h : protective) EXPECT_EQ(a->count(h), 0u) << h;
        }
    }
}

TEST_F(UITest, TwoHostHeadersAreRefused) {
    // The valid Host line is there as well, and the page itself needs no token, so the second Host
    // line is the only ground for refusal.
    auto a = send(rawRequest("GET", "/", srv.host(), std::nullopt, "", "Host: evil.example\r\n"));
    ASSERT_TRUE(a);
    expectError(*a, 403, "Forbidden");
}

TEST_F(UITest, EveryApiRouteNeedsTheExactToken) {
    // Gives /api/clear something to destroy, so that a route which acted in spite of its 403 would
    // show up in the checks at the end.
    app.addScan(Scan{std::chrono::system_clock::now(), "kept", true, "typed", ""});
    const Config before = app.config();
    std::string upper = srv.ui->token;
    // Goes through unsigned char because std::toupper is undefined for negative values other than
    // EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::optional<std::string> wrongTokens[] = {
        std::nullopt,                               // missing
        std::string(),                              // empty
        upper,                                      // another letter case
        srv.ui->token.substr(0, 31),                // a prefix
        srv.ui->token + "0",                        // longer
        std::string(32, '0'),                       // same length, other bytes
    };
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/api/ping"},   {"GET", "/api/state"}, {"POST", "/api/settings"}, {"POST", "/api/pair"},
        {"POST", "/api/test"},  {"POST", "/api/clear"}, {"POST", "/api/show"},    {"POST", "/api/quit"},
        {"POST", "/api/startup-settings"}, {"POST", "/api/uninstall"},
    };
    for (const auto& [method, path] : routes) {
        for (const auto& token : wrongTokens) {
            SCOPED_TRACE(std::string(method) + " " + path + " token=" + token.value_or("(none)"));
            // Keeps a missing token apart from an empty one: nullopt stands for no token at all,
            // while an empty string is still a token that was given. The view points into
            // wrongTokens, which outlives the call.
            std::optional<std::string_view> tv;
            if (token) tv = *token;
            // The body would be a valid change for /api/settings, so the unchanged config and
            // pause state below prove that the token is checked before the body takes effect.
            auto a = send(rawRequest(method, path, srv.host(), tv, R"({"mode":"copy","paused":true})"));
            ASSERT_TRUE(a);
            expectError(*a, 403, "Forbidden");
            expectProtected(*a);
        }
    }
    // Checked once after all 60 requests, ten routes with six tokens each. Each side effect has
    // its own trace: the quit signal, the config with its pairing key, the pause, the kept scan
    // and the data directory.
    EXPECT_FALSE(app.quitFired());
    EXPECT_EQ(app.config(), before);
    EXPECT_FALSE(app.isPaused());
    EXPECT_EQ(app.recentScans().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(srv.dir.path));
}

TEST(UIToken, IsFreshLowercaseHexEachStart) {
    // Both servers are alive at the same time, so they cannot share a port and the comparison of
    // ports below holds.
    ControlServer a, b;
    for (auto* s : {&a, &b}) {
        EXPECT_EQ(s->ui->token.size(), 32u);
        EXPECT_EQ(s->ui->token.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(s->ui->url(), "http://127.0.0.1:" + std::to_string(s->ui->port) + "/?t=" + s->ui->token);
    }
    EXPECT_NE(a.ui->token, b.ui->token);
    EXPECT_NE(a.ui->port, b.ui->port);
}

// --- Simple routes ------------------------------------------------------------------------------------------------

TEST_F(UITest, PingAnswersTheVersionAlone) {
    auto a = srv.call("GET", "/api/ping");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200);
    EXPECT_EQ(a->body(), version);
    expectProtected(*a);

    // HEAD must state the length that GET would send, although its own body is empty.
    auto h = srv.call("HEAD", "/api/ping");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->result_int(), 200);
    EXPECT_EQ((*h)["Content-Length"], std::to_string(version.size()));
    EXPECT_EQ(h->body(), "");
}

TEST_F(UITest, QuitFiresTheSignalAndAnswersEmpty) {
    auto a = srv.call("POST", "/api/quit");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200);
    EXPECT_EQ(a->body(), "");
    EXPECT_EQ(a->count("Content-Type"), 0u);
    expectProtected(*a);
    // The signal fires once the answer is on its way, which may be just after the client has read it.
    for (int i = 0; i < 200 && !app.quitFired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above gives up after 200 rounds of 10 ms, about two seconds, so a signal that never
    // comes fails here instead of hanging the run.
    EXPECT_TRUE(app.quitFired());
    // The server keeps answering until the process is gone.
    auto again = srv.call("POST", "/api/quit");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result_int(), 200);
}

TEST_F(UITest, StartupSettingsDoesNothing) {
    auto a = srv.call("POST", "/api/startup-settings");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200);
    EXPECT_EQ(a->body(), "");
    EXPECT_EQ(a->count("Content-Type"), 0u);
}

TEST_F(UITest, ClearEmptiesTheRecentScans) {
    app.addScan(Scan{std::chrono::system_clock::now(), "1", true, "typed", ""});
    auto a = srv.call("POST", "/api/clear");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200);
    // The answer is the state document as it stands after the clearing, not an empty body as for
    // /api/quit.
    EXPECT_EQ(parse(a->body()).at("scans"), boost::json::array{});
    EXPECT_TRUE(app.recentScans().empty());
}

TEST_F(UITest, UninstallEndsKorvane) {
    auto a = srv.call("POST", "/api/uninstall");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200);
    EXPECT_EQ(a->body(), "");
    // Uninstalling ends in the same quit signal as /api/quit, so it is polled for in the same way,
    // for about two seconds at most.
    for (int i = 0; i < 200 && !app.quitFired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(app.quitFired());
}

// --- The state document --------------------------------------------------------------------------------------------

class ZoneTest : public UITest {
protected:
    // Optional so that one test can pass through several zones: emplace destroys the held value
    // before it builds the next, and two overrides never overlap.
    std::optional<ScopedEnv> tz;
    // The C library keeps its own reading of TZ, so tzset has to follow the change before local
    // times come out in the new zone.
    void zone(const char* name) {
        tz.emplace("TZ", name);
        ::tzset();
    }
    // The override has to go first. Calling tzset before the reset would leave the test's zone in
    // force for the tests that follow.
    void TearDown() override {
        tz.reset();
        ::tzset();
    }
};

TEST_F(ZoneTest, StateDocumentByteForByte) {
    zone("UTC0");
    using namespace std::chrono;
    // sys_days is midnight UTC, so this is 07:08:09 UTC whatever the zone of the machine.
    const auto base = sys_days{2024y / 5 / 6} + 7h + 8min + 9s;
    // The three scans cover the optional parts of an entry. An empty action or error is left out
    // of the JSON, and the fraction of a second drops its trailing zeros: none for base, .1234 for
    // 123400us and .000000001 for 1ns.
    app.addScan(Scan{base, "4006381333931", true, "typed", ""});
    app.addScan(Scan{base + 123400us, "<b>&\xE2\x80\xA8", false, "", "Paused on the computer"});
    // Added last but with an earlier time than the scan before it. It still comes first in the
    // expected document, so the list runs by order of adding, newest first, and not by time.
    app.addScan(Scan{base + 1ns, "x", false, "typed-copied", "Couldn't copy: no"});
    app.setRelay("offline", Error("Can't reach <relay> & co"));
    app.setPaused(true);
    ASSERT_FALSE(app.updateSettings("copy", "tab", std::nullopt));

    // The test server starts with a fixed pairing key, so the link can be written out here. The
    // computer's name differs between machines and may hold characters that need escaping in a
    // URL.
    const std::string url = "http://relay.test/tallyhop/scan/#pair=AAAAAAAAAAAAAAAAAAAAAA&pc=" + queryEscape(app.pc);
    // Builds the inside of the JSON array. The comma goes before each note but the first, so no
    // notes at all gives an empty array.
    std::string notes;
    for (const auto& n : setupNotes()) notes += (notes.empty() ? "" : ",") + jsonString(n);
    const std::string want =
        // The tests run from the build folder, where no copy starts at sign-in.
        R"({"app":{"help":)" + jsonString(std::string(defaultServer) + "/tallyhop/") + R"(,"loginItem":false,"os":)" +
        jsonString(osName()) + R"(,"pc":)" + jsonString(app.pc) + R"(,"store":false,"version":)" +
        jsonString(version) + R"(},"notes":[)" + notes + R"(],"pair":{"qr":)" + jsonString(qrSVG(url)) +
        R"(,"url":)" + jsonString(url) + "}," +
        R"("relay":{"error":"Can't reach \u003crelay\u003e \u0026 co","state":"offline"},)" +
        R"("scans":[{"at":"2024-05-06T07:08:09.000000001Z","code":"x","ok":false,"action":"typed-copied","error":"Couldn't copy: no"},)" +
        R"({"at":"2024-05-06T07:08:09.1234Z","code":"\u003cb\u003e\u0026\u2028","ok":false,"error":"Paused on the computer"},)" +
        R"({"at":"2024-05-06T07:08:09Z","code":"4006381333931","ok":true,"action":"typed"}],)" +
        R"("settings":{"after":"tab","mode":"copy","paused":true,"startAtLogin":false}})" + "\n";

    auto a = srv.call("GET", "/api/state");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200);
    EXPECT_EQ((*a)["Content-Type"], "application/json");
    expectProtected(*a);
    EXPECT_EQ(a->body(), want);
    EXPECT_EQ(a->body().find('<'), std::string::npos);  // the SVG travels escaped
    EXPECT_EQ(parse(a->body()).at("pair").at("qr").as_string(), qrSVG(url));
}

TEST_F(ZoneTest, ScanTimesCarryTheLocalOffset) {
    using namespace std::chrono;
    const auto at = sys_days{2024y / 1 / 15} + 12h + 500ms;
    app.addScan(Scan{at, "1", true, "typed", ""});
    // POSIX TZ values count the offset westwards, the reverse of the usual sign. "IST-5:30"
    // therefore lies east of UTC and turns 12:00 into 17:30+05:30, while "EST5" turns it into
    // 07:00-05:00.
    struct Case {
        const char* tz;
        const char* want;
    } cases[] = {
        {"UTC0", "2024-01-15T12:00:00.5Z"},
        {"IST-5:30", "2024-01-15T17:30:00.5+05:30"},
        {"EST5", "2024-01-15T07:00:00.5-05:00"},
    };
    // The same stored scan is read in all three zones, so the offset has to be applied when the
    // answer is written and not when the scan is added.
    for (const auto& c : cases) {
        zone(c.tz);
        auto a = srv.call("GET", "/api/state");
        ASSERT_TRUE(a);
        EXPECT_EQ(parse(a->body()).at("scans").at(0).at("at").as_string(), c.want) << c.tz;
    }
}

TEST_F(UITest, EmptyStateHasEmptyArraysAndBothRelayMembers) {
    auto a = srv.call("GET", "/api/state");
    ASSERT_TRUE(a);
    // Searches the raw text, since the point is that an empty error is still written as "" and an
    // empty list as [], where a scan entry would leave an empty error out.
    EXPECT_NE(a->body().find(R"("relay":{"error":"","state":"connecting"},"scans":[],)"), std::string::npos)
        << a->body();
}

TEST(UIState, UnencodableLinkLeavesQrEmpty) {
    // A relay origin so long that no QR version holds the link.
    ControlServer srv({}, "https://" + std::string(3000, 'r') + ".example");
    auto a = srv.call("GET", "/api/state");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200);
    auto doc = parse(a->body());
    // A QR code holds at most 2,953 bytes, and the origin alone is longer than 3,000. The request
    // still succeeds and the link is sent whole, with only the picture missing.
    EXPECT_EQ(doc.at("pair").at("qr").as_string(), "");
    EXPECT_EQ(doc.at("pair").at("url").as_string(), pairURL(*srv.app));
}

// --- Settings and pairing ------------------------------------------------------------------------------------------

TEST(UISettings, Requests) {
    // The mode, after and paused columns are the state expected afterwards; a new server starts at
    // type, enter and not paused. Member names match in any letter case but values do not, so
    // "MODE" is accepted and "Tab" is ignored. An unknown value is skipped with a 200, while a
    // wrong type refuses the whole request: {"paused":"yes","mode":"copy"} leaves the mode at
    // type.
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string mode;
        std::string after;
        bool paused;
    } cases[] = {
        {"paused alone", R"({"paused":true})", 200, "type", "enter", true},
        {"mode and after", R"({"mode":"copy","after":"tab"})", 200, "copy", "tab", false},
        {"names in another case", R"({"MODE":"paste","After":"none"})", 200, "paste", "none", false},
        {"invalid mode ignored", R"({"mode":"bogus","after":"Tab"})", 200, "type", "enter", false},
        {"unknown member ignored", R"({"colour":"red"})", 200, "type", "enter", false},
        {"wrong-typed paused", R"({"paused":"yes","mode":"copy"})", 400, "type", "enter", false},
        {"wrong-typed login item", R"({"mode":"copy","startAtLogin":1})", 400, "type", "enter", false},
        {"wrong-typed mode", R"({"mode":3,"paused":true})", 400, "type", "enter", false},
        {"not an object", R"(["copy"])", 400, "type", "enter", false},
        {"not JSON", "mode=copy", 400, "type", "enter", false},
        {"empty", "", 400, "type", "enter", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlServer s;
        // Clears away any file from the start of the server, so that its presence later can only
        // come from this request. A file that isn't there is no error for remove.
        std::filesystem::remove(s.dir.file("config.json"));
        auto a = s.call("POST", "/api/settings", c.body);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->result_int(), c.status);
        expectProtected(*a);
        EXPECT_EQ(s.app->config().Mode, c.mode);
        EXPECT_EQ(s.app->config().After, c.after);
        EXPECT_EQ(s.app->isPaused(), c.paused);
        EXPECT_FALSE(s.app->config().StartAtLogin);
        if (c.status == 400) {
            expectError(*a, 400, "Bad request");
            // A refused request must not reach the save, so the file removed above stays missing.
            EXPECT_FALSE(std::filesystem::exists(s.dir.file("config.json")));
            continue;
        }
        // Saved on every accepted request, also when nothing changed.
        EXPECT_TRUE(std::filesystem::exists(s.dir.file("config.json")));
        // An accepted request is answered with the state document after the change, so the caller
        // needs no second request to see it.
        auto doc = parse(a->body());
        EXPECT_EQ(doc.at("settings").at("mode").as_string(), c.mode);
        EXPECT_EQ(doc.at("settings").at("paused").as_bool(), c.paused);
    }
}

TEST_F(UITest, FailedSaveAnswers500AndKeepsTheChange) {
    // With its directory gone, the config cannot be written. That makes the save fail while the
    // change in memory goes through.
    std::filesystem::remove_all(srv.dir.path);
    auto a = srv.call("POST", "/api/settings", R"({"mode":"copy"})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 500);
    // The text of the error depends on the system, so only its form is checked: something before
    // the closing newline.
    EXPECT_EQ(a->body().back(), '\n');
    EXPECT_GT(a->body().size(), 1u);
    EXPECT_EQ((*a)["X-Content-Type-Options"], "nosniff");
    expectProtected(*a);
    EXPECT_EQ(app.config().Mode, "copy");

    const std::string key = app.config().Key;
    auto p = srv.call("POST", "/api/pair");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->result_int(), 500);
    // Pairing follows the same rule as the settings: the new key is in force although saving it
    // failed.
    EXPECT_NE(app.config().Key, key);
}

TEST_F(UITest, NewPairingChangesLinkAndCode) {
    auto before = parse(srv.call("GET", "/api/state")->body());
    auto a = srv.call("POST", "/api/pair");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200);
    auto after = parse(a->body());
    const std::string key = app.config().Key;
    // This is the fixed key the test server starts with, so any other value shows that a new one
    // was made.
    EXPECT_NE(key, "AAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_NE(std::string(after.at("pair").at("url").as_string()).find("#pair=" + key + "&pc="), std::string::npos);
    EXPECT_NE(after.at("pair").at("qr"), before.at("pair").at("qr"));
    // try_receive does not wait and returns false on an empty channel, so the message must have
    // been sent by the time the request was answered.
    EXPECT_TRUE(app.reconnect.try_receive([](boost::system::error_code) {}));
}

// --- The test scan -------------------------------------------------------------------------------------------------

TEST_F(UITest, TestScanGoesThroughTheJobQueueWithoutBlockingTheServer) {
    // Test scans are queued even while scanning is paused.
    app.setPaused(true);
    struct Case {
        std::string action, error, want;
    } cases[] = {
        {"typed", "", R"({"action":"typed","error":"","ok":true})"},
        {"", "Couldn't type: <no>", R"({"action":"","error":"Couldn't type: \u003cno\u003e","ok":false})"},
    };
    for (const auto& c : cases) {
        // The request is sent and read in two steps because its answer only comes after the test
        // has played the part of the job's consumer and called reply.
        HttpConn conn(srv.ui->port);
        ASSERT_TRUE(conn.send(rawRequest("POST", "/api/test", srv.host(), srv.ui->token)));
        auto job = app.jobs.async_receive(boost::asio::use_future);
        // Asserting here keeps a job that never arrives from blocking the test for good in get().
        ASSERT_EQ(job.wait_for(5s), std::future_status::ready);
        Job j = job.get();
        EXPECT_EQ(j.id, "");
        EXPECT_EQ(j.code, "4006381333931");
        EXPECT_TRUE(j.test);

        // While the test waits for its outcome, other requests are served.
        auto other = srv.call("GET", "/api/ping");
        ASSERT_TRUE(other);
        EXPECT_EQ(other->result_int(), 200);

        // Completes the request that conn is waiting on. A failed outcome is still a 200, with the
        // failure in the ok and error members. Unlike a scan in the state document, this answer
        // writes an empty action or error too.
        j.reply(c.error.empty(), c.action, c.error);
        auto a = conn.read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->result_int(), 200);
        EXPECT_EQ((*a)["Content-Type"], "application/json");
        EXPECT_EQ(a->body(), c.want + "\n");
    }
}

// --- Opening the window --------------------------------------------------------------------------------------------

class OpenTest : public UITest {
protected:
    // toolPaths is global to the process, so the copy made when the fixture is built is what
    // TearDown puts back for later tests.
    ToolPaths saved = toolPaths;
    void TearDown() override {
        toolPaths = saved;
        resetLog();
    }
};

TEST_F(OpenTest, ShowStartsTheBrowserToolWithTheAddress) {
    const std::string record = srv.dir.file("open.args");
    const std::string tool = srv.dir.file("open.sh");
    // The script writes the number of its arguments and then each argument on a line of its own,
    // because printf repeats its format for every value.
    writeText(tool, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + record + "\n");
    ::chmod(tool.c_str(), 0755);
    toolPaths.open = tool;

    auto a = srv.call("POST", "/api/show");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200);
    EXPECT_EQ(a->body(), "");
    // The tool is a separate process and may still be running when the answer arrives. The wait is
    // for content and not just for the file, since the shell creates the file before printf fills
    // it. It ends after 250 rounds of 20 ms, about five seconds.
    for (int i = 0; i < 250 && readText(record).empty(); ++i) std::this_thread::sleep_for(20ms);
    // The leading 1 proves that the address arrived as a single argument and was not split.
    EXPECT_EQ(readText(record), "1\n" + srv.ui->url() + "\n");
}

TEST_F(OpenTest, MissingBrowserToolIsLoggedAndTheRequestSucceeds) {
    setupLog(srv.dir.str());
    toolPaths.open = srv.dir.file("no-such-tool");
    auto a = srv.call("POST", "/api/show");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200);
    // Read without any waiting, so the failure has to be in the log before the request is
    // answered.
    const std::string log = readText(srv.dir.file("app.log"));
    EXPECT_NE(log.find(" open window: "), std::string::npos) << log;
    // The address handed to the tool contains the token, so a log line that quoted the whole
    // command would give it away.
    EXPECT_EQ(log.find(srv.ui->token), std::string::npos);
}

// --- Page files, methods and HTTP handling -------------------------------------------------------------------------

TEST_F(UITest, PageFilesNeedNoToken) {
    // The token stands only in the query, as in the address from url(). No token header is sent,
    // here or for the files below.
    auto a = send(rawRequest("GET", "/?t=" + srv.ui->token, srv.host(), std::nullopt));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200);
    EXPECT_EQ((*a)["Content-Type"], "text/html; charset=utf-8");
    expectProtected(*a);
    // The page names the relay this program was built for (a second build with another relay is tested in
    // tests/browser/page.test.mjs).
    const std::string host(relayHost), help = std::string(defaultServer) + "/tallyhop/";
    EXPECT_NE(a->body().find("It opens the scanner on " + host + ", paired with"), std::string::npos);
    EXPECT_NE(a->body().find("<a id=\"help\" href=\"" + help + "\""), std::string::npos);

    for (const auto& f : embeddedFiles()) {
        SCOPED_TRACE(std::string(f.path));
        auto g = send(rawRequest("GET", f.path, srv.host(), std::nullopt));
        ASSERT_TRUE(g);
        // The page is served under "/" alone; its file name only redirects there.
        if (f.path == "/index.html") {
            EXPECT_EQ(g->result_int(), 301);
            continue;
        }
        EXPECT_EQ(g->result_int(), 200);
        EXPECT_EQ((*g)["Content-Type"], f.contentType);
        expectProtected(*g);
        // The icon is binary and must arrive byte for byte as embedded. The other files may have
        // placeholders filled in on the way out, so they are only searched for a leftover "{{".
        if (f.path == "/icon.png") {
            EXPECT_EQ(g->body(), f.data);
        } else {
            EXPECT_EQ(g->body().find("{{"), std::string::npos) << "a placeholder left unfilled";
        }
        if (f.path == "/app.js") {
            EXPECT_NE(g->body().find("Connecting to " + host + "\u2026"), std::string::npos);
        }
    }
    // The export's CSV rules and the theme come from what the page shares with the scanner page (relay/shared/),
    // served beside the page's own files.
    auto csv = send(rawRequest("GET", "/csv.js", srv.host(), std::nullopt));
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->result_int(), 200);
    EXPECT_EQ((*csv)["Content-Type"], "text/javascript; charset=utf-8");
    EXPECT_NE(csv->body().find("export function csvText("), std::string::npos);
    // The outcomes' words, the same as the phone's.
    auto outcomes = send(rawRequest("GET", "/outcomes.js", srv.host(), std::nullopt));
    ASSERT_TRUE(outcomes);
    EXPECT_EQ(outcomes->result_int(), 200);
    EXPECT_EQ((*outcomes)["Content-Type"], "text/javascript; charset=utf-8");
    EXPECT_NE(outcomes->body().find("export function answered("), std::string::npos);
    // The spreadsheet writer too, as committed (minified), with its licences.
    auto xlsx = send(rawRequest("GET", "/xlsx.js", srv.host(), std::nullopt));
    ASSERT_TRUE(xlsx);
    EXPECT_EQ(xlsx->result_int(), 200);
    EXPECT_EQ((*xlsx)["Content-Type"], "text/javascript; charset=utf-8");
    EXPECT_NE(xlsx->body().find("scansXlsx"), std::string::npos);
    EXPECT_NE(xlsx->body().find("write-excel-file"), std::string::npos);
    auto theme = send(rawRequest("GET", "/theme.css", srv.host(), std::nullopt));
    ASSERT_TRUE(theme);
    EXPECT_EQ(theme->result_int(), 200);
    EXPECT_EQ((*theme)["Content-Type"], "text/css; charset=utf-8");
    EXPECT_NE(theme->body().find("--background:"), std::string::npos);
}

TEST_F(UITest, RoutingOutsideTheTable) {
    // Host and token are right in every case, so only the method and the path decide. An unknown
    // path is a 404, also when just its letter case differs, and a known path with the wrong
    // method is a 405 whose Allow header lists what would work. The redirect keeps the query:
    // "/index.html?t=abc" leads to "/?t=abc".
    struct Case {
        std::string method, target;
        int status;
        std::string header, value;
    } cases[] = {
        {"GET", "/index.html", 301, "Location", "/"},
        {"GET", "/index.html?t=abc", 301, "Location", "/?t=abc"},
        {"GET", "/nope.js", 404, "Content-Type", "text/plain; charset=utf-8"},
        {"GET", "/api/nope", 404, "Content-Type", "text/plain; charset=utf-8"},
        {"GET", "/API/state", 404, "Content-Type", "text/plain; charset=utf-8"},
        {"POST", "/", 405, "Allow", "GET, HEAD"},
        {"POST", "/index.html", 405, "Allow", "GET, HEAD"},
        {"PUT", "/api/state", 405, "Allow", "GET, HEAD"},
        {"GET", "/api/settings", 405, "Allow", "POST"},
        {"HEAD", "/api/quit", 405, "Allow", "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // A refused HEAD request has no body either, so the reader has to be told.
        auto a = send(rawRequest(c.method, c.target, srv.host(), srv.ui->token), c.method == "HEAD");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->result_int(), c.status);
        EXPECT_EQ((*a)[c.header], c.value);
        expectProtected(*a);
        if (c.status == 404) {
            EXPECT_EQ(a->body(), "Not found\n");
        }
    }
    // The table includes a HEAD of /api/quit, which must be refused without firing the signal.
    EXPECT_FALSE(app.quitFired());
}

TEST_F(UITest, HeadOfThePageSendsHeadersOnly) {
    auto a = send(rawRequest("HEAD", "/", srv.host(), std::nullopt), true);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200);
    EXPECT_EQ((*a)["Content-Type"], "text/html; charset=utf-8");
    // Fetches the same page with GET to learn its real size, which the Content-Length of the HEAD
    // answer has to match.
    auto page = send(rawRequest("GET", "/", srv.host(), std::nullopt));
    ASSERT_TRUE(page);
    EXPECT_EQ((*a)["Content-Length"], std::to_string(page->body().size()));
    expectProtected(*a);
}

TEST_F(UITest, KeepAliveServesSeveralRequests) {
    // One connection for all the requests, so a server that closed after the first answer would
    // fail the next round.
    HttpConn c(srv.ui->port);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(rawRequest("GET", "/api/ping", srv.host(), srv.ui->token)));
        auto a = c.read();
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->body(), version);
    }
    // HTTP/1.0 without keep-alive: one answer, then the connection ends.
    ASSERT_TRUE(c.send("GET /api/ping HTTP/1.0\r\nHost: " + srv.host() + "\r\nX-Token: " + srv.ui->token + "\r\n\r\n"));
    auto last = c.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body(), version);
    EXPECT_TRUE(c.closedWithin(2s));
}

// A control server whose read limits are short.
struct ShortLimits {
    ControlServer srv{[](Timing& t) {
        t.readHeader = 300ms;
        t.readBody = 300ms;
    }};
};

TEST(UILimits, SlowOrSilentClientsAreClosedAfterTheHeaderLimit) {
    ShortLimits s;
    auto& srv = s.srv;
    // Three stages of an unfinished header: nothing, the request line alone, and a Host line
    // without the blank line that would end the header. None of them can be answered, so only the
    // limit ends the connection.
    const std::string partial[] = {"", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: " + srv.host() + "\r\n"};
    for (const auto& bytes : partial) {
        SCOPED_TRACE(bytes);
        // Before connecting: the server's limit can only start later, so this bound holds on any machine.
        auto start = std::chrono::steady_clock::now();
        HttpConn c(srv.ui->port);
        if (!bytes.empty()) {
            ASSERT_TRUE(c.send(bytes));
        }
        EXPECT_TRUE(c.closedWithin(3s));
        // The lower bound shows that the limit closed the connection and not an immediate refusal;
        // closedWithin gives the upper bound.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
    // An idle keep-alive connection is closed the same way.
    HttpConn c(srv.ui->port);
    ASSERT_TRUE(c.send(rawRequest("GET", "/api/ping", srv.host(), srv.ui->token)));
    ASSERT_TRUE(c.read());
    EXPECT_TRUE(c.closedWithin(3s));
}

// A body that stops half-way holds the connection only until its limit, and nothing is handled for it, token or
// not: nobody is left to answer.
TEST(UILimits, StalledBodiesAreClosedAfterTheBodyLimit) {
    ShortLimits s;
    auto& srv = s.srv;
    for (bool withToken : {false, true}) {
        SCOPED_TRACE(withToken ? "with the token" : "without the token");
        std::string req = rawRequest("POST", "/api/settings", srv.host(),
                                     withToken ? std::optional<std::string_view>(srv.ui->token) : std::nullopt,
                                     R"({"mode":"copy"})");
        // Leaves {"mode":"cop while the header, made for the full body, still announces all of it.
        // The server therefore waits for three bytes that never arrive.
        req.resize(req.size() - 3);  // the body's last bytes never come
        auto start = std::chrono::steady_clock::now();
        HttpConn c(srv.ui->port);
        ASSERT_TRUE(c.send(req));
        EXPECT_TRUE(c.closedWithin(5s));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
    // Still the starting mode, so neither half-sent request was applied, not even the one with the
    // token.
    EXPECT_EQ(srv.app->config().Mode, "type");
}

TEST_F(UITest, BodyIsCutAtOneMebibyte) {
    // The JSON in the first body takes 15 bytes, and spaces, which are allowed after it, fill the
    // rest of the MiB. In the second body the cut falls inside the long "pad" string, which is
    // left without its closing quote.
    constexpr std::size_t mib = 1'048'576;
    // Valid JSON filling exactly the first MiB, then bytes that would spoil it: only the first MiB is read.
    std::string fits = R"({"mode":"copy"})";
    fits.resize(mib, ' ');
    fits += "garbage";
    // The same request with one byte more inside the object: cut, it no longer decodes.
    std::string cut = R"({"after":"tab","pad":")" + std::string(mib, 'a') + R"("})";

    for (const auto& [body, status] : {std::pair{fits, 200}, std::pair{cut, 400}}) {
        SCOPED_TRACE(status);
        HttpConn c(srv.ui->port);
        ASSERT_TRUE(c.send(rawRequest("POST", "/api/settings", srv.host(), srv.ui->token, body)));
        auto a = c.read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->result_int(), status);
        // The rest of the body was never read, so the connection cannot carry another request.
        EXPECT_EQ((*a)["Connection"], "close");
        EXPECT_TRUE(c.closedWithin(3s));
    }
    // The first request set the mode. The second had "tab" well within the part that was read, but
    // a body that does not decode changes nothing, so after keeps its starting value.
    EXPECT_EQ(app.config().Mode, "copy");
    EXPECT_EQ(app.config().After, "enter");
}

TEST_F(UITest, LargeCookieHeadersAreServed) {
    // Every local port shares the cookies of 127.0.0.1, so a browser may send far more than 8 KiB of them.
    auto a = send(rawRequest("GET", "/api/ping", srv.host(), srv.ui->token, "",
                             "Cookie: junk=" + std::string(40'000, 'c') + "\r\n"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body(), version);
}

TEST_F(UITest, ChunkedBodiesAreRead) {
    HttpConn c(srv.ui->port);
    // The chunks hold 5, 8 and 2 bytes and join to {"mode":"copy"}. They split a name and a value
    // in the middle, so the body has to be put together before it is decoded. There is no
    // Content-Length; the chunk of size 0 marks the end.
    std::string req = "POST /api/settings HTTP/1.1\r\nHost: " + srv.host() + "\r\nX-Token: " + srv.ui->token +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"mod\r\n8\r\ne\":\"copy\r\n2\r\n\"}\r\n0\r\n\r\n";
    ASSERT_TRUE(c.send(req));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200);
    EXPECT_EQ(app.config().Mode, "copy");
}

}  // namespace
