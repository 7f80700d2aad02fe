#include "client/relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "build_info.hpp"
#include "core/app.hpp"
#include "desktop/output.hpp"
#include "support/io_thread.hpp"
#include "support/manual_clock.hpp"
#include "support/next_job.hpp"
#include "support/temp_dir.hpp"
#include "support/test_relay.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string reachSentence = "Can't reach " + std::string(relayHost) + ". Check the internet connection";
const std::string keySentence = "The relay didn't accept this computer's pairing key";

// ---- Pure parts: endpoint, sentences, scan decoding, acknowledgement bytes

TEST(RelayEndpoint, ReplacesTheFirstHttpOnly) {
    struct Case {
        std::string server, want;
    } cases[] = {
        {"https://korvane.example", "wss://korvane.example/tallyhop/api/ws"},
        {"http://127.0.0.1:8787", "ws://127.0.0.1:8787/tallyhop/api/ws"},
        {"https://http.example", "wss://http.example/tallyhop/api/ws"},
        {"wss://relay.example", "wss://relay.example/tallyhop/api/ws"},
        {"relay.example/http", "relay.example/ws/tallyhop/api/ws"},
    };
    for (const auto& c : cases) EXPECT_EQ(relayEndpoint(c.server), c.want) << c.server;
}

TEST(Friendly, FirstMatchingRuleDecides) {
    struct Case {
        std::string err, want;
    } cases[] = {
        {"relay answered 401: websocket: bad handshake", keySentence},
        {"keepalive: relay answered 401: x", keySentence},
        {"relay answered 401: dial tcp: keepalive", keySentence},
        // Only the refused handshake's own words count: a 401 in an address, a port or a size is no refusal.
        {"dial tcp 127.0.0.1:14010: connect: connection refused", reachSentence},
        {"dial tcp 10.0.40.1:443: i/o timeout", reachSentence},
        {"keepalive: 401", "The connection dropped. Reconnecting"},
        {"read: 94012 bytes", "Disconnected from the relay. Reconnecting"},
        {"relay answered 4010: x", "Disconnected from the relay. Reconnecting"},
        {"dial tcp 127.0.0.1:9: connect: connection refused", reachSentence},
        {"dial tcp: lookup relay.example: no such host", reachSentence},
        {"connectex: No connection could be made", reachSentence},
        {"dial tcp 10.0.0.1:443: keepalive", reachSentence},
        {"keepalive: no answer", "The connection dropped. Reconnecting"},
        {"End of file", "Disconnected from the relay. Reconnecting"},
        {"relay answered 500: websocket: bad handshake", "Disconnected from the relay. Reconnecting"},
    };
    for (const auto& c : cases) EXPECT_EQ(friendly(Error(c.err)).text(), c.want) << c.err;
}

TEST(DecodeScan, LenientNamesStrictTypes) {
    struct Case {
        std::string name, message;
        bool ok;
        std::string id, code;
    } cases[] = {
        {"plain", R"({"type":"scan","id":"a1","code":"4006381333931"})", true, "a1", "4006381333931"},
        {"other letter case in names", R"({"Type":"scan","ID":"a2","Code":"x"})", true, "a2", "x"},
        {"later duplicate wins", R"({"type":"scan","id":"a","id":"b","code":"c"})", true, "b", "c"},
        {"unknown members ignored", R"({"type":"scan","id":"a","code":"c","extra":[1,2]})", true, "a", "c"},
        {"missing code", R"({"type":"scan","id":"a3"})", true, "a3", ""},
        {"missing id", R"({"type":"scan","code":"z"})", true, "", "z"},
        {"numeric id", R"({"type":"scan","id":7,"code":"z"})", false, "", ""},
        {"code as object", R"({"type":"scan","id":"a","code":{}})", false, "", ""},
        {"type in capitals", R"({"type":"SCAN","id":"a","code":"z"})", false, "", ""},
        {"no type", R"({"id":"a","code":"z"})", false, "", ""},
        {"array", R"([{"type":"scan"}])", false, "", ""},
        {"not JSON", "pong ", false, "", ""},
        {"two values", R"({"type":"scan"} {})", false, "", ""},
        {"empty", "", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decodeScan(c.message);
        ASSERT_EQ(got.has_value(), c.ok);
        if (!got) continue;
        EXPECT_EQ(got->id, c.id);
        EXPECT_EQ(got->code, c.code);
    }
}

TEST(AckMessage, FixedOrderCompactAndEscaped) {
    EXPECT_EQ(ackMessage("a1", true, "typed", ""), R"({"action":"typed","error":"","id":"a1","ok":true,"type":"ack"})");
    EXPECT_EQ(ackMessage("", false, "", "Nothing to type"),
              R"({"action":"","error":"Nothing to type","id":"","ok":false,"type":"ack"})");
    EXPECT_EQ(ackMessage("<a&b>\xE2\x80\xA8\xFF", false, "", "\"q\"\n"),
              "{\"action\":\"\",\"error\":\"\\\"q\\\"\\n\",\"id\":\"\\u003ca\\u0026b\\u003e\\u2028\xEF\xBF\xBD\","
              "\"ok\":false,\"type\":\"ack\"}");
}

// ---- Against the test relay

// Polls until `app` reports the relay state `state`.
bool reports(App& app, const std::string& state) {
    for (int i = 0; i < 1000; ++i) {
        if (app.relayState().first == state) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

const std::string testKey = "AAAAAAAAAAAAAAAAAAAAAA";

// A relay state as a listener saw it, with the App's clock at that moment.
struct State {
    std::string state, err;
    BootClock::time_point at;
};

class RelayClient : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korvane-relay-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setupLog(dir);
        Config cfg;
        cfg.Key = testKey;
        app = newApp(cfg, dir, relay.origin());
        auto& t = app->timing;
        t.handshake = 2s;
        t.keepalive = 60s;  // out of the way unless a test shortens it
        t.sleepThreshold = 120s;
        t.pongWait = 2s;
        t.ackWrite = 1s;
        t.backoffFirst = 20ms;
        t.backoffMax = 40ms;
        t.longLived = 60s;
        app->addListener([this] {
            auto [state, err] = app->relayState();
            auto at = app->timing.clock->now();
            std::lock_guard lock(mu);
            states.push_back({state, err, at});
            cv.notify_all();
        });
    }

    // Puts the keepalive and the back-off on a clock that only the test moves.
    void useManualClock() {
        clock = std::make_shared<ManualClock>();
        app->timing.clock = clock;
    }

    void startIo() { io.emplace(app->io); }

    void TearDown() override {
        ctx->cancel();
        io.reset();
        app.reset();
        resetLog();
        std::filesystem::remove_all(dir);
    }

    Error connectOnce() {
        startIo();
        auto f = startConnect(*app, ctx);
        if (f.wait_for(10s) != std::future_status::ready) return Error("test: connect did not return");
        return f.get();
    }

    void runLoop() {
        startIo();
        startRelayLoop(*app, ctx);
    }

    std::optional<Job> nextJob(std::chrono::milliseconds timeout = 5s) { return ::nextJob(*app, timeout); }

    std::vector<State> statesSoFar() {
        std::lock_guard lock(mu);
        return states;
    }
    bool waitState(const std::string& state, std::size_t count = 1, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] {
            return std::count_if(states.begin(), states.end(), [&](const State& s) { return s.state == state; }) >=
                   static_cast<long>(count);
        });
    }
    static std::size_t occurrences(const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
        return n;
    }
    // Lines are logged just after the state they report is set.
    bool waitLog(const std::string& needle, std::size_t count = 1) {
        for (int i = 0; i < 500; ++i) {
            if (occurrences(logText(), needle) >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string logText() {
        std::ifstream in(dir + "/app.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    TestRelay relay;
    std::string dir;
    std::unique_ptr<App> app;
    std::shared_ptr<Context> ctx = Context::make();
    std::optional<IoThread> io;
    std::shared_ptr<ManualClock> clock;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<State> states;
};

TEST_F(RelayClient, HandshakeCarriesKeyAndAgentAndNoExtras) {
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    auto h = relay.handshake(0);
    EXPECT_EQ(h.target, "/tallyhop/api/ws");
    EXPECT_EQ(h.authorization, "Bearer " + testKey);
    EXPECT_EQ(h.userAgent, "Korvane/" + std::string(version) + " (" + std::string(osName()) + ")");
    EXPECT_EQ(h.protocol, "");
    EXPECT_EQ(h.extensions, "");
    EXPECT_TRUE(waitLog("relay: connected\n"));
}

TEST_F(RelayClient, RefusedKeyIsRelayAnsweredWithTheDialErrorAsCause) {
    relay.refuseWith(401);
    Error err = connectOnce();
    EXPECT_THAT(err.text(), StartsWith("relay answered 401: "));
    EXPECT_GT(err.text().size(), std::string("relay answered 401: ").size());
    EXPECT_EQ(friendly(err).text(), keySentence);
    EXPECT_EQ(app->relayState().first, "connecting");  // connect itself never reports offline
}

TEST_F(RelayClient, RefusedKeyShowsOfflineAndKeepsRetrying) {
    relay.refuseWith(401);
    runLoop();
    ASSERT_TRUE(relay.waitAttempts(3));
    ASSERT_TRUE(waitState("offline"));
    auto offline = statesSoFar();
    auto it = std::find_if(offline.begin(), offline.end(), [](const State& s) { return s.state == "offline"; });
    EXPECT_EQ(it->err, keySentence);
    EXPECT_TRUE(waitLog("relay: relay answered 401: "));
}

// One connection of an App other than the fixture's, with its io_context (where its queues live) run alongside.
Error connectWithOwnIo(App& a, const std::shared_ptr<Context>& ctx) {
    IoThread net(a.io);
    auto f = startConnect(a, ctx);
    return f.wait_for(10s) == std::future_status::ready ? f.get() : Error("test: connect did not return");
}

TEST_F(RelayClient, UnreachableRelayGivesDialErrors) {
    // A port that was free a moment ago: nothing listens there.
    unsigned short freePort;
    {
        asio::io_context tmp;
        asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
        freePort = a.local_endpoint().port();
    }
    struct Case {
        std::string server, want;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(freePort),
         "dial tcp 127.0.0.1:" + std::to_string(freePort) + ": connect: connection refused"},
        {"http://relay.invalid", "dial tcp: lookup relay.invalid: no such host"},
    };
    for (const auto& c : cases) {
        App other(Config{testKey}, dir, c.server);
        Error err = connectWithOwnIo(other, ctx);
        EXPECT_EQ(err.text(), c.want);
        EXPECT_EQ(friendly(err).text(), reachSentence);
    }
}

TEST_F(RelayClient, SecureOriginSpeaksTlsFirst) {
    // The test relay speaks no TLS: the handshake fails in the TLS step, not as a dial error.
    App secure(Config{testKey}, dir, "https://127.0.0.1:" + std::to_string(relay.port()));
    Error err = connectWithOwnIo(secure, ctx);
    EXPECT_THAT(err.text(), StartsWith("tls: "));
    EXPECT_EQ(friendly(err).text(), "Disconnected from the relay. Reconnecting");
    EXPECT_EQ(relay.connections(), 0u);
}

TEST_F(RelayClient, SilentRelayHitsTheHandshakeLimit) {
    relay.stall(true);
    app->timing.handshake = 200ms;
    Error err = connectOnce();
    EXPECT_THAT(err.text(), HasSubstr("i/o timeout"));
}

TEST_F(RelayClient, ScanBecomesJobAndReplyWritesTheAck) {
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    relay.send(R"({"type":"scan","id":"s-1","code":"4006381333931"})");
    auto job = nextJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, "s-1");
    EXPECT_EQ(job->code, "4006381333931");
    EXPECT_FALSE(job->test);
    job->reply(true, "typed", "");
    EXPECT_EQ(relay.nextMessage(), R"({"action":"typed","error":"","id":"s-1","ok":true,"type":"ack"})");
}

TEST_F(RelayClient, WhatIsNotAScanIsDroppedSilently) {
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    std::string deep = std::string(30'000, '[') + std::string(30'000, ']');
    const std::string junk[] = {
        R"({"type":"scan","id":5,"code":"x"})", R"({"type":"SCAN","id":"a","code":"x"})", "PONG", "pong ",
        deep, "null", R"({"type":"ack"})",
    };
    for (const auto& j : junk) relay.send(j);
    relay.send("\xFF\xFE", true);  // text frames must be UTF-8; binary ones may hold anything
    relay.send("{\"type\":\"scan\",\"id\":\"bin\",\"code\":\"b\xFF\"}", true);
    relay.send(R"({"type":"scan","code":"after"})");
    auto job = nextJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, "bin");
    EXPECT_EQ(job->code, "b\xEF\xBF\xBD");
    job = nextJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, "");
    EXPECT_EQ(job->code, "after");
    EXPECT_EQ(relay.connections(), 1u);
}

TEST_F(RelayClient, ReadLimitIsInclusiveAndOverflowClosesWith1009ThenReconnects) {
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    // Exactly at the limit: still a scan, and the connection stays.
    std::string head = R"({"type":"scan","id":"big","code":")";
    std::string code(65'536 - head.size() - 2, '7');
    relay.send(head + code + "\"}");
    auto job = nextJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->code.size(), code.size());

    relay.send(std::string(65'537, 'x'));
    ASSERT_TRUE(relay.waitEnded(0));
    EXPECT_EQ(relay.closeCode(0), 1009);
    EXPECT_TRUE(relay.waitConnections(2));
    EXPECT_EQ(relay.connections(), 2u);
}

// The keepalive runs on the manual clock: "pong" must have been read before the clock passes the wait, whatever the
// machine's speed. A scan sent after an answer shows, once it is a job, that the answer has been read.
TEST_F(RelayClient, PingsGetOnlyAnExactPong) {
    struct Case {
        std::string answer;
        bool survives;
    } cases[] = {{"pong", true}, {"PONG", false}, {"pong ", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        TestRelay r;
        r.autoPong(false);
        App a(Config{testKey}, dir, r.origin());
        auto manual = std::make_shared<ManualClock>();
        a.timing.clock = manual;
        a.timing.keepalive = 1s;
        a.timing.pongWait = 500ms;
        IoThread net(a.io);
        auto cctx = Context::make();
        auto f = startConnect(a, cctx);
        ASSERT_TRUE(r.waitConnections(1));
        // The first tick is due one period after the connection was made, before it reported "connected".
        ASSERT_TRUE(reports(a, "connected"));
        manual->advance(1s);
        ASSERT_TRUE(r.waitPings(1));
        r.send(c.answer);
        r.send(R"({"type":"scan","id":"mark","code":"1"})");
        ASSERT_TRUE(::nextJob(a, 5s));
        manual->advance(500ms);  // the wait is over: only a "pong" read before now counts
        if (c.survives) {
            manual->advance(500ms);
            EXPECT_TRUE(r.waitPings(2));
            EXPECT_NE(f.wait_for(0s), std::future_status::ready);
            cctx->cancel();
        }
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        if (!c.survives) {
            EXPECT_EQ(f.get().text(), "keepalive: no answer");
            EXPECT_EQ(r.pings(), 1u);
        }
    }
}

TEST_F(RelayClient, EarlyPongSatisfiesTheNextPing) {
    useManualClock();
    relay.autoPong(false);
    app->timing.keepalive = 1s;
    app->timing.pongWait = 500ms;
    startIo();
    auto f = startConnect(*app, ctx);
    ASSERT_TRUE(relay.waitConnections(1));
    relay.send("pong");
    relay.send("pong");  // the second is dropped: only one may wait
    relay.send(R"({"type":"scan","id":"mark","code":"1"})");
    ASSERT_TRUE(nextJob());  // both have been read before the first ping
    ASSERT_TRUE(reports(*app, "connected"));
    clock->advance(1s);
    ASSERT_TRUE(relay.waitPings(1));
    clock->advance(1s);  // the kept pong answered the first ping, so the second comes at the next tick
    ASSERT_TRUE(relay.waitPings(2));
    clock->advance(500ms);  // nobody answers it
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get().text(), "keepalive: no answer");
    EXPECT_EQ(relay.pings(), 2u);  // a kept second pong would have answered a third
}

TEST_F(RelayClient, ClockJumpPastTheThresholdEndsTheConnectionWithoutAPing) {
    struct Case {
        const char* name;
        std::chrono::milliseconds sinceAnswer;  // from the answered tick to the next one
        bool woke;
    } cases[] = {{"exactly the threshold", 5s, false}, {"a moment more", 5001ms, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay r;
        App a(Config{testKey}, dir, r.origin());
        auto manual = std::make_shared<ManualClock>();
        a.timing.clock = manual;
        a.timing.keepalive = 1s;
        a.timing.pongWait = 500ms;
        a.timing.sleepThreshold = 5s;
        IoThread net(a.io);
        auto cctx = Context::make();
        auto f = startConnect(a, cctx);
        ASSERT_TRUE(reports(a, "connected"));
        manual->advance(1s);
        ASSERT_TRUE(r.waitPings(1));
        r.send(R"({"type":"scan","id":"mark","code":"1"})");  // after the relay's pong
        ASSERT_TRUE(::nextJob(a, 5s));  // the reference time is now that tick's
        manual->advance(c.sinceAnswer);
        if (c.woke) {
            ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
            EXPECT_EQ(f.get().text(), "keepalive: woke from sleep");
            EXPECT_EQ(r.pings(), 1u);  // none for the tick that noticed the jump
        } else {
            EXPECT_TRUE(r.waitPings(2));
            EXPECT_NE(f.wait_for(0s), std::future_status::ready);
            cctx->cancel();
            ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        }
    }
}

TEST_F(RelayClient, NewPairingWhileConnectedReconnectsWithTheNewKey) {
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    ASSERT_TRUE(waitState("connected"));
    ASSERT_FALSE(app->newPairing());
    ASSERT_TRUE(relay.waitConnections(2));
    ASSERT_TRUE(waitState("connected", 2));
    EXPECT_EQ(relay.handshake(1).authorization, "Bearer " + app->config().Key);
    EXPECT_NE(app->config().Key, testKey);
    for (const auto& s : statesSoFar()) EXPECT_NE(s.state, "offline");
    ASSERT_TRUE(waitLog("relay: connected\n", 2));
    EXPECT_EQ(occurrences(logText(), "relay: "), 2u) << logText();  // nothing but the two "connected"
}

TEST_F(RelayClient, NewPairingWhileOfflineEndsTheWait) {
    relay.refuseWith(401);
    app->timing.backoffFirst = 30s;
    app->timing.backoffMax = 30s;
    runLoop();
    ASSERT_TRUE(waitState("offline"));
    relay.refuseWith(0);
    ASSERT_FALSE(app->newPairing());
    EXPECT_TRUE(relay.waitConnections(1, 3s));
    EXPECT_TRUE(waitState("connected"));
}

// The waits between attempts, by the App's clock: from each "offline" to the next "connecting".
std::vector<std::chrono::milliseconds> backoffWaits(const std::vector<State>& states);

TEST_F(RelayClient, BackoffDoublesUpToTheLargestDelay) {
    useManualClock();
    clock->autoAdvance(true);  // every wait ends at once, and the clock shows how long it was
    relay.refuseWith(503);
    app->timing.backoffFirst = 100ms;
    app->timing.backoffMax = 800ms;
    runLoop();
    ASSERT_TRUE(waitState("connecting", 8, 20s));
    auto waits = backoffWaits(statesSoFar());
    const std::chrono::milliseconds want[] = {100ms, 200ms, 400ms, 800ms, 800ms, 800ms, 800ms};
    ASSERT_GE(waits.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(waits[i], want[i]) << "wait " << i;
}

// An attempt that outlasts the limit (here a dial the relay holds) resets the delay; one of exactly the limit doesn't.
TEST_F(RelayClient, LongAttemptResetsTheDelay) {
    struct Case {
        const char* name;
        std::chrono::milliseconds attempt;
        std::chrono::milliseconds wantWait;  // after the held attempt
    } cases[] = {{"exactly the limit", 150ms, 640ms}, {"a moment longer", 151ms, 40ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay r;
        r.refuseWith(503);
        App a(Config{testKey}, dir, r.origin());
        auto manual = std::make_shared<ManualClock>();
        a.timing.clock = manual;
        a.timing.backoffFirst = 40ms;
        a.timing.backoffMax = 10s;
        a.timing.longLived = 150ms;
        a.timing.handshake = 60s;  // the held dial ends when the relay drops it
        std::mutex m;
        std::vector<State> seen;
        a.addListener([&] {
            auto [state, err] = a.relayState();
            std::lock_guard lock(m);
            seen.push_back({state, err, manual->now()});
        });
        IoThread net(a.io);
        auto cctx = Context::make();
        // Four refused attempts, followed by waits of 40, 80, 160 and 320 ms; then the relay holds the dials, for as
        // long as the test says. The next wait would be 640 ms.
        manual->autoAdvance(true);
        r.stallFrom(5);
        startRelayLoop(a, cctx);
        ASSERT_TRUE(r.waitStalled(1));
        manual->advance(c.attempt);
        r.dropStalled();
        ASSERT_TRUE(r.waitStalled(2));  // the attempt after the wait
        cctx->cancel();
        net.stop();
        std::vector<State> states;
        {
            std::lock_guard lock(m);
            states = seen;
        }
        auto waits = backoffWaits(states);
        ASSERT_GE(waits.size(), 5u);
        EXPECT_EQ(waits[3], 320ms);
        EXPECT_EQ(waits[4], c.wantWait);
    }
}

TEST_F(RelayClient, QuitDuringAConnectionOrAWaitLeavesTheStateAlone) {
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "waiting");
        TestRelay r;
        if (!connected) r.refuseWith(401);
        App a(Config{testKey}, dir, r.origin());
        a.timing.backoffFirst = 30s;
        IoThread net(a.io);
        auto c = Context::make();
        startRelayLoop(a, c);
        ASSERT_TRUE(r.waitAttempts(1));
        auto want = connected ? "connected" : "offline";
        for (int i = 0; i < 500 && a.relayState().first != want; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(a.relayState().first, want);
        c->cancel();
        if (connected) {
            EXPECT_TRUE(r.waitEnded(0));
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(a.relayState().first, want);
        EXPECT_EQ(r.attempts(), 1u);
    }
}

TEST_F(RelayClient, AckForAnEndedConnectionIsDropped) {
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    relay.send(R"({"type":"scan","id":"old","code":"1"})");
    auto stale = nextJob();
    ASSERT_TRUE(stale);
    relay.drop();
    ASSERT_TRUE(relay.waitConnections(2));
    relay.send(R"({"type":"scan","id":"new","code":"2"})");
    auto fresh = nextJob();
    ASSERT_TRUE(fresh);
    stale->reply(true, "typed", "");
    fresh->reply(true, "typed", "");
    auto first = relay.nextMessage();
    ASSERT_TRUE(first);
    EXPECT_THAT(*first, HasSubstr(R"("id":"new")"));
}

TEST_F(RelayClient, LateAckWriteClosesTheConnection) {
    app->timing.ackWrite = 200ms;
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    // The relay stops reading right after the first acknowledgement.
    relay.pauseReading(true);
    relay.send(R"({"type":"scan","id":"1","code":"1"})");
    relay.send(R"({"type":"scan","id":"2","code":"2"})");
    auto first = nextJob(), second = nextJob();
    ASSERT_TRUE(first && second);
    first->reply(true, "typed", "");
    ASSERT_TRUE(relay.nextMessage());
    // Escaped six-fold: 6 MiB, more than the socket buffers between the two hold.
    second->reply(false, "", std::string(1 << 20, '<'));
    ASSERT_TRUE(relay.waitAttempts(2, 5s));
    relay.pauseReading(false);
    EXPECT_TRUE(relay.waitConnections(2, 5s));
    EXPECT_TRUE(waitState("offline"));
}


// ---- With the output loop: what was read is delivered once, whatever happens to the connection

// The output loop on a thread of its own, typing through a sender that records each code and can be held.
class Typist {
public:
    Typist(App& app, std::shared_ptr<Context> ctx) : app_(app), ctx_(std::move(ctx)) {
        savedDryRun_ = dryRun;
        savedSender_ = keySender;
        dryRun = false;
        keySender = [this](const std::string& text, bool, AfterKey, const ToolLimits&) {
            std::unique_lock lock(mu_);
            typed_.push_back(text);
            cv_.notify_all();
            cv_.wait(lock, [&] { return !held_; });
            return Error();
        };
        thread_ = std::thread([this] { app_.outputLoop(ctx_); });
    }
    ~Typist() {
        hold(false);
        ctx_->cancel();
        thread_.join();
        keySender = savedSender_;
        dryRun = savedDryRun_;
    }
    // While held, a delivery that has begun waits, like a typing tool that hangs.
    void hold(bool on) {
        {
            std::lock_guard lock(mu_);
            held_ = on;
        }
        cv_.notify_all();
    }
    bool waitTyped(std::size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 30s, [&] { return typed_.size() >= n; });
    }
    std::vector<std::string> typed() {
        std::lock_guard lock(mu_);
        return typed_;
    }

private:
    App& app_;
    std::shared_ptr<Context> ctx_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    std::vector<std::string> typed_;
    bool savedDryRun_ = false;
    KeySender savedSender_;
};

std::string scan(const std::string& id) { return R"({"type":"scan","id":")" + id + R"(","code":")" + id + R"("})"; }

// Whether `typed` is the codes "0", "1", ... in order, each once, followed by `tail`.
::testing::AssertionResult onceInOrderThen(const std::vector<std::string>& typed, const std::vector<std::string>& tail) {
    if (typed.size() < tail.size()) return ::testing::AssertionFailure() << typed.size() << " codes typed";
    std::size_t head = typed.size() - tail.size();
    for (std::size_t i = 0; i < head; ++i)
        if (typed[i] != std::to_string(i)) return ::testing::AssertionFailure() << "code " << i << " is " << typed[i];
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (typed[head + i] != tail[i]) return ::testing::AssertionFailure() << "code " << head + i << " is " << typed[head + i];
    return ::testing::AssertionSuccess();
}

// A delivery that hangs fills the queue and stops the read loop, so the relay's "pong" goes unread and the keepalive
// ends the connection. The scan left waiting for room must not hold the connection: the loop reports, logs and
// connects again, and every scan read is typed once.
TEST_F(RelayClient, HungDeliveryLetsTheConnectionEndAndReconnect) {
    useManualClock();
    app->timing.keepalive = 1s;
    app->timing.pongWait = 500ms;
    app->timing.backoffFirst = 100ms;
    Typist typist(*app, ctx);
    typist.hold(true);
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));  // the relay's side is ready to send
    ASSERT_TRUE(waitState("connected"));
    for (int i = 0; i < 80; ++i) relay.send(scan(std::to_string(i)));
    // The waits below are generous: a sanitizer build on a loaded machine is slow, and they end when they can.
    ASSERT_TRUE(typist.waitTyped(1));
    // Once the queue is full, the read loop waits for room; empty probes are refused later, never typed.
    bool full = false;
    for (int i = 0; i < 3000 && !full; ++i) {
        full = !app->jobs.try_send(boost::system::error_code{}, Job{});
        if (!full) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(full);

    clock->advance(1s);
    ASSERT_TRUE(relay.waitPings(1, 30s));
    clock->advance(500ms);
    ASSERT_TRUE(waitState("offline", 1, 30s)) << logText();
    EXPECT_EQ(app->relayState(), std::make_pair(std::string("offline"), std::string("The connection dropped. Reconnecting")));
    EXPECT_TRUE(waitLog("relay: keepalive: no answer\n"));
    auto retryAt = clock->now() + 100ms;
    for (int i = 0; i < 3000 && !clock->waitedFor(retryAt); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(clock->waitedFor(retryAt)) << "the back-off is not the first delay";
    EXPECT_EQ(relay.connections(), 1u);
    clock->advance(100ms);
    ASSERT_TRUE(relay.waitConnections(2, 30s));
    ASSERT_TRUE(waitState("connected", 2, 30s));
    std::vector<std::string> seen;
    for (const auto& st : statesSoFar()) seen.push_back(st.state);
    EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connected", "offline", "connecting", "connected"}));

    typist.hold(false);
    relay.send(scan("after"));
    auto ack = relay.nextMessage(10s);
    ASSERT_TRUE(ack);
    EXPECT_THAT(*ack, HasSubstr(R"("id":"after")"));  // the first connection's acknowledgements were dropped
    auto typed = typist.typed();
    EXPECT_GE(typed.size(), 2u);
    EXPECT_TRUE(onceInOrderThen(typed, {"after"}));
}

// A relay that restarts sends a close frame: between scans, or right behind a burst of them.
TEST_F(RelayClient, CloseFrameFromTheRelayReconnectsAndTypesNothingTwice) {
    for (int burst : {0, 20}) {
        SCOPED_TRACE(burst ? "behind a burst of scans" : "between scans");
        TestRelay r;
        App a(Config{testKey}, dir, r.origin());
        auto manual = std::make_shared<ManualClock>();
        a.timing.clock = manual;
        a.timing.backoffFirst = 300ms;
        std::mutex m;
        std::vector<std::string> states;
        a.addListener([&] {
            std::lock_guard lock(m);
            states.push_back(a.relayState().first + "|" + a.relayState().second);
        });
        IoThread net(a.io);
        auto cctx = Context::make();
        Typist typist(a, cctx);
        startRelayLoop(a, cctx);
        ASSERT_TRUE(r.waitConnections(1));
        ASSERT_TRUE(reports(a, "connected"));
        r.send(scan("0"));
        ASSERT_TRUE(r.nextMessage());
        for (int i = 1; i <= burst; ++i) r.send(scan(std::to_string(i)));
        r.closeWith(1012);  // service restart
        ASSERT_TRUE(r.waitEnded(0));
        EXPECT_EQ(r.closeCode(0), 1012);  // answered as RFC 6455 asks
        ASSERT_TRUE(reports(a, "offline"));
        auto retryAt = manual->now() + 300ms;
        for (int i = 0; i < 500 && !manual->waitedFor(retryAt); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(manual->waitedFor(retryAt)) << "the back-off is not the first delay";
        manual->advance(300ms);
        ASSERT_TRUE(r.waitConnections(2));
        ASSERT_TRUE(reports(a, "connected"));
        r.send(scan("after"));
        ASSERT_TRUE(typist.waitTyped(static_cast<std::size_t>(burst) + 2));
        // Scans read before the close are typed, acknowledged or not; none again.
        EXPECT_EQ(typist.typed().size(), static_cast<std::size_t>(burst) + 2);
        EXPECT_TRUE(onceInOrderThen(typist.typed(), {"after"}));
        {
            std::lock_guard lock(m);
            EXPECT_NE(std::find(states.begin(), states.end(), "offline|Disconnected from the relay. Reconnecting"),
                      states.end());
        }
        EXPECT_NE(readText(dir + "/app.log").find("relay: The WebSocket stream was gracefully closed at both endpoints\n"),
                  std::string::npos)
            << readText(dir + "/app.log");
        cctx->cancel();
    }
}

std::vector<std::chrono::milliseconds> backoffWaits(const std::vector<State>& states) {
    std::vector<std::chrono::milliseconds> waits;
    std::optional<BootClock::time_point> offlineAt;
    for (const auto& s : states) {
        if (s.state == "offline") offlineAt = s.at;
        if (s.state == "connecting" && offlineAt) {
            waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(s.at - *offlineAt));
            offlineAt.reset();
        }
    }
    return waits;
}

}  // namespace

namespace {

// ---- What a relay that names its features gets

TEST_F(RelayClient, ARelayThatNamesNoFeaturesGetsNothingNew) {
    app->setPaused(true);
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    ASSERT_TRUE(waitState("connected"));
    app->setPaused(false);
    relay.send(scan("s-1"));
    auto job = nextJob();
    ASSERT_TRUE(job);
    job->reply(true, "typed", "");
    // The acknowledgement is the first message: no hello, no pause.
    EXPECT_EQ(relay.nextMessage(), R"({"action":"typed","error":"","id":"s-1","ok":true,"type":"ack"})");
    ASSERT_FALSE(app->newPairing());
    ASSERT_TRUE(relay.waitConnections(2));
    EXPECT_EQ(relay.nextMessage(200ms), std::nullopt);
    EXPECT_EQ(relay.closeCode(0), std::nullopt);  // dropped as before, without a closing handshake
}

TEST_F(RelayClient, RunNameFirstThenThePauseFlagNowAndAtEveryChange) {
    relay.advertise("run, paused,replaced , later-things");
    app->setPaused(true);
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    ASSERT_EQ(app->run.size(), 22u);
    EXPECT_EQ(relay.nextMessage(), R"({"type":"hello","run":")" + app->run + R"("})");
    EXPECT_EQ(relay.nextMessage(), R"({"type":"paused","paused":true})");
    app->setPaused(false);
    EXPECT_EQ(relay.nextMessage(), R"({"type":"paused","paused":false})");
    app->setPaused(false);  // no change, nothing to tell
    app->setPaused(true);
    EXPECT_EQ(relay.nextMessage(), R"({"type":"paused","paused":true})");
    // The next connection names the same run and tells the flag again.
    relay.drop();
    ASSERT_TRUE(relay.waitConnections(2));
    EXPECT_EQ(relay.nextMessage(), R"({"type":"hello","run":")" + app->run + R"("})");
    EXPECT_EQ(relay.nextMessage(), R"({"type":"paused","paused":true})");
    EXPECT_EQ(relay.nextMessage(200ms), std::nullopt);
}

TEST_F(RelayClient, OnlyTheNamedFeaturesAreUsed) {
    relay.advertise("paused");
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    EXPECT_EQ(relay.nextMessage(), R"({"type":"paused","paused":false})");
    ASSERT_FALSE(app->newPairing());
    ASSERT_TRUE(relay.waitConnections(2));
    EXPECT_EQ(relay.nextMessage(), R"({"type":"paused","paused":false})");  // the new connection's, no "replaced"
}

TEST_F(RelayClient, ANewPairingTellsTheOldOneItWasReplacedAndClosesCleanly) {
    relay.advertise("replaced");
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    ASSERT_TRUE(waitState("connected"));
    ASSERT_FALSE(app->newPairing());
    EXPECT_EQ(relay.nextMessage(), R"({"type":"replaced"})");
    ASSERT_TRUE(relay.waitEnded(0));
    EXPECT_EQ(relay.closeCode(0), 1000);
    ASSERT_TRUE(relay.waitConnections(2));
    EXPECT_EQ(relay.handshake(1).authorization, "Bearer " + app->config().Key);
    EXPECT_TRUE(waitState("connected", 2));
    for (const auto& s : statesSoFar()) EXPECT_NE(s.state, "offline");
}

TEST_F(RelayClient, ARelayThatNeverAnswersTheCloseStillLetsTheNewPairingConnect) {
    relay.advertise("replaced");
    app->timing.ackWrite = 200ms;
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    ASSERT_TRUE(waitState("connected"));
    relay.pauseReading(true);  // reads the "replaced", then nothing: the close frame goes unanswered
    ASSERT_FALSE(app->newPairing());
    EXPECT_EQ(relay.nextMessage(), R"({"type":"replaced"})");
    relay.pauseReading(false);
    EXPECT_TRUE(relay.waitConnections(2, 5s));
}

// A relay passes a scan on again when its phone retries after the connection dropped or the relay restarted; the
// same run answers it from memory.
TEST_F(RelayClient, ARepeatedIdIsAnsweredFromMemoryAndNeverTypedTwice) {
    relay.advertise("run");
    Typist typist(*app, ctx);
    typist.hold(true);
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    ASSERT_TRUE(relay.nextMessage());  // hello
    relay.send(scan("held"));
    ASSERT_TRUE(typist.waitTyped(1));
    // The connection drops while "held" is being typed; the relay passes it on again on the next one.
    relay.drop();
    ASSERT_TRUE(relay.waitConnections(2));
    ASSERT_TRUE(relay.nextMessage());  // hello
    relay.send(scan("held"));
    relay.send(scan("next"));
    typist.hold(false);
    ASSERT_TRUE(typist.waitTyped(2));
    std::vector<std::string> acks;
    for (int i = 0; i < 2; ++i) {
        auto m = relay.nextMessage();
        ASSERT_TRUE(m);
        acks.push_back(*m);
    }
    EXPECT_EQ(acks[0], R"({"action":"typed","error":"","id":"held","ok":true,"type":"ack"})");
    EXPECT_EQ(acks[1], R"({"action":"typed","error":"","id":"next","ok":true,"type":"ack"})");
    // Once more after it was typed: the known answer at once.
    relay.send(scan("held"));
    EXPECT_EQ(relay.nextMessage(), acks[0]);
    EXPECT_EQ(typist.typed(), (std::vector<std::string>{"held", "next"}));
}

// The relay asks what became of ids it passed on; Korvane answers from memory and types nothing by asking.
TEST_F(RelayClient, TheRelaysQuestionsAreAnsweredFromMemoryNeverByTyping) {
    relay.advertise("run, ask");
    Typist typist(*app, ctx);
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    EXPECT_EQ(relay.nextMessage(), R"({"type":"hello","run":")" + app->run + R"(","features":["ask"]})");
    auto question = [](const std::string& id) { return R"({"type":"ask","id":")" + id + R"("})"; };
    auto ack = [](const std::string& id) {
        return R"({"action":"typed","error":"","id":")" + id + R"(","ok":true,"type":"ack"})";
    };
    relay.send(scan("done"));
    ASSERT_TRUE(typist.waitTyped(1));
    EXPECT_EQ(relay.nextMessage(), ack("done"));
    // Finished: the ack again.
    relay.send(question("done"));
    EXPECT_EQ(relay.nextMessage(), ack("done"));
    // Being typed: nothing now, the ack when done, once for the scan and once for the question.
    typist.hold(true);
    relay.send(scan("slow"));
    ASSERT_TRUE(typist.waitTyped(2));
    relay.send(question("slow"));
    EXPECT_EQ(relay.nextMessage(200ms), std::nullopt);
    typist.hold(false);
    EXPECT_EQ(relay.nextMessage(), ack("slow"));
    EXPECT_EQ(relay.nextMessage(), ack("slow"));
    // Never taken: said so, and its scan, should it come after all, is answered the same and never typed.
    relay.send(question("lost"));
    EXPECT_EQ(relay.nextMessage(), R"({"type":"not-taken","id":"lost"})");
    relay.send(scan("lost"));
    EXPECT_EQ(relay.nextMessage(), R"({"type":"not-taken","id":"lost"})");
    relay.send(scan("after"));
    ASSERT_TRUE(typist.waitTyped(3));
    EXPECT_EQ(relay.nextMessage(), ack("after"));
    EXPECT_EQ(typist.typed(), (std::vector<std::string>{"done", "slow", "after"}));
}

}  // namespace
