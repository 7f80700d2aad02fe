/*
 * Checks the relay client in two stages: tables for the functions that need no network, then real
 * WebSocket connections to a relay run by the test. The fixture builds an App aimed at that relay,
 * with short timings, and a listener that notes each change of state. A test sets timings and
 * relay behaviour first, then starts the io thread with one connection attempt or the reconnecting
 * loop. From there scans travel from the relay to the App's job queue, and replies travel back as
 * acknowledgements. Tests watch the relay, the recorded states and the log, waiting with time
 * limits because the client runs on another thread.
 */
#include "relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app.hpp"
#include "build_info.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "support/io_thread.hpp"
#include "support/test_relay.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Names the built-in host even when the App was given another server, as the unreachable cases
// below show.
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

// The order of the rules matters where an error fits several. "401" wins anywhere in the text,
// even inside "94012" or after "keepalive:". Next come the failures to reach the host, so a dial
// error that mentions keepalive is still a reach problem. What fits no rule gets the general
// sentence.
TEST(Friendly, FirstMatchingRuleDecides) {
    struct Case {
        std::string err, want;
    } cases[] = {
        {"relay answered 401: websocket: bad handshake", keySentence},
        {"keepalive: 401", keySentence},
        {"read: 94012 bytes", keySentence},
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

// A missing id or code gives an empty string, but one of the wrong type rejects the whole message.
// The type's name may vary in letter case, while its value must be exactly "scan".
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
        // A rejected message has no value to look into, so the id and code of those rows are only
        // placeholders.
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

const std::string testKey = "AAAAAAAAAAAAAAAAAAAAAA";

class RelayClient : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/korvane-relay-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setupLog(dir);
        Config cfg;
        cfg.Key = testKey;
        app = newApp(cfg, dir, relay.origin());
        // Short delays keep the tests quick. They are set while the io thread isn't running yet,
        // and tests that need other values change them before starting it.
        auto& t = app->timing;
        t.handshake = 2s;
        t.keepalive = 60s;  // out of the way unless a test shortens it
        t.sleepThreshold = 120s;
        t.pongWait = 2s;
        t.ackWrite = 1s;
        t.backoffFirst = 20ms;
        t.backoffMax = 40ms;
        t.longLived = 60s;
        // Adding `jump` to the clock lets a test pretend that the computer slept, without waiting.
        t.now = [this] { return BootClock::now() + std::chrono::nanoseconds(jump.load()); };
        app->addListener([this] {
            // The state is read before the lock is taken, so `mu` is never held during a call into
            // the App.
            auto [state, err] = app->relayState();
            std::lock_guard lock(mu);
            states.push_back({state, err, std::chrono::steady_clock::now()});
            cv.notify_all();
        });
    }

    // Kept out of SetUp so that a test can still adjust the App and the relay before anything
    // runs.
    void startIo() { io.emplace(app->io); }

    // The order matters. Cancelling tells the client to stop, and the io thread must end before
    // the App whose io_context it runs is destroyed. The log is reset before its folder is
    // deleted.
    void TearDown() override {
        ctx->cancel();
        io.reset();
        app.reset();
        resetLog();
        std::filesystem::remove_all(dir);
    }

    // Makes a single attempt without the retry loop and returns the error that ended it. The time
    // limit turns a hang into a readable failure.
    Error connectOnce() {
        startIo();
        auto f = startConnect(*app, ctx);
        if (f.wait_for(10s) != std::future_status::ready) return Error("test: connect did not return");
        return f.get();
    }

    // Starts the loop that reconnects after a failure, for tests about states, delays and pairing.
    void runLoop() {
        startIo();
        startRelayLoop(*app, ctx);
    }

    // Takes the oldest waiting job, or gives nullopt after the timeout. The receive completes on
    // the io thread, so that has to be running.
    std::optional<Job> nextJob(std::chrono::milliseconds timeout = 5s) {
        auto f = app->jobs.async_receive(asio::use_future);
        if (f.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return f.get();
    }

    struct State {
        std::string state, err;
        std::chrono::steady_clock::time_point at;
    };
    // Returns a copy made under the lock, so callers can loop over it while the listener keeps
    // adding entries.
    std::vector<State> statesSoFar() {
        std::lock_guard lock(mu);
        return states;
    }
    // Counts from the start of the test, not from this call: a state already seen `count` times
    // returns at once, and a count of 2 means the second time overall.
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
        // Polls for about 5 s, because nothing announces a new log line.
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
    // Atomic because the test thread changes it while the io thread reads the clock.
    std::atomic<long long> jump{0};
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
    // Empty means that the client offers neither a subprotocol nor an extension such as
    // compression.
    EXPECT_EQ(h.protocol, "");
    EXPECT_EQ(h.extensions, "");
    EXPECT_TRUE(waitLog("relay: connected\n"));
}

TEST_F(RelayClient, RefusedKeyIsRelayAnsweredWithTheDialErrorAsCause) {
    relay.refuseWith(401);
    Error err = connectOnce();
    EXPECT_THAT(err.text(), StartsWith("relay answered 401: "));
    // Something must follow the prefix, namely the cause given by the failed handshake.
    EXPECT_GT(err.text().size(), std::string("relay answered 401: ").size());
    EXPECT_EQ(friendly(err).text(), keySentence);
    EXPECT_EQ(app->relayState().first, "connecting");  // connect itself never reports offline
}

TEST_F(RelayClient, RefusedKeyShowsOfflineAndKeepsRetrying) {
    relay.refuseWith(401);
    runLoop();
    // Attempts include refused ones, whereas connections count only those the relay accepted.
    // Three attempts show that the loop goes on after a refusal.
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
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the block,
        // which leaves the number unused.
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
    // The technical texts differ, one from connecting and one from the name lookup (.invalid is
    // reserved and never resolves), yet both lead to the same sentence for the user.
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
    // The TCP connection itself succeeded, so this must not be reported as an unreachable host.
    EXPECT_EQ(friendly(err).text(), "Disconnected from the relay. Reconnecting");
    EXPECT_EQ(relay.connections(), 0u);
}

TEST_F(RelayClient, SilentRelayHitsTheHandshakeLimit) {
    relay.stall(true);
    // Shorter than the fixture's 2 s. The relay never answers, so this limit is what ends the
    // attempt.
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
    // The job carries its own way back: the id isn't passed here, yet it appears in the
    // acknowledgement.
    job->reply(true, "typed", "");
    EXPECT_EQ(relay.nextMessage(), R"({"action":"typed","error":"","id":"s-1","ok":true,"type":"ack"})");
}

TEST_F(RelayClient, WhatIsNotAScanIsDroppedSilently) {
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    // Together 60,000 bytes, which is below the read limit of 65,536. The message therefore
    // reaches the decoder, which has to survive 30,000 nested arrays.
    std::string deep = std::string(30'000, '[') + std::string(30'000, ']');
    const std::string junk[] = {
        R"({"type":"scan","id":5,"code":"x"})", R"({"type":"SCAN","id":"a","code":"x"})", "PONG", "pong ",
        deep, "null", R"({"type":"ack"})",
    };
    for (const auto& j : junk) relay.send(j);
    relay.send("\xFF\xFE", true);  // text frames must be UTF-8; binary ones may hold anything
    // A binary frame with a scan in it still counts. The bad byte in the code is replaced by
    // U+FFFD instead of spoiling the message.
    relay.send("{\"type\":\"scan\",\"id\":\"bin\",\"code\":\"b\xFF\"}", true);
    relay.send(R"({"type":"scan","code":"after"})");
    auto job = nextJob();
    ASSERT_TRUE(job);
    // Scans are queued in the order they arrive, so getting "bin" first proves that none of the
    // earlier messages became a job.
    EXPECT_EQ(job->id, "bin");
    EXPECT_EQ(job->code, "b\xEF\xBF\xBD");
    job = nextJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, "");
    EXPECT_EQ(job->code, "after");
    // Still the first connection, so none of the junk made the client hang up.
    EXPECT_EQ(relay.connections(), 1u);
}

TEST_F(RelayClient, ReadLimitIsInclusiveAndOverflowClosesWith1009ThenReconnects) {
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    // Exactly at the limit: still a scan, and the connection stays.
    std::string head = R"({"type":"scan","id":"big","code":")";
    // The head is 34 bytes and the closing quote and brace are 2, so the code is 65,500 bytes long
    // and the message exactly 65,536.
    std::string code(65'536 - head.size() - 2, '7');
    relay.send(head + code + "\"}");
    auto job = nextJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->code.size(), code.size());

    // One byte over the limit. Close code 1009 is the WebSocket status for a message that is too
    // big, and the loop then connects again.
    relay.send(std::string(65'537, 'x'));
    ASSERT_TRUE(relay.waitEnded(0));
    EXPECT_EQ(relay.closeCode(0), 1009);
    EXPECT_TRUE(relay.waitConnections(2));
    EXPECT_EQ(relay.connections(), 2u);
}

TEST_F(RelayClient, PingsGetOnlyAnExactPong) {
    struct Case {
        std::string answer;
        bool survives;
    } cases[] = {{"pong", true}, {"PONG", false}, {"pong ", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        TestRelay r;
        // Without this the relay would answer the pings itself and hide the effect of the text
        // under test.
        r.autoPong(false);
        App a(Config{testKey}, dir, r.origin());
        a.timing.keepalive = 30ms;
        a.timing.pongWait = 150ms;
        IoThread net(a.io);
        // A context for each case, because cancelling the fixture's would also stop the cases that
        // follow.
        auto cctx = Context::make();
        auto f = startConnect(a, cctx);
        ASSERT_TRUE(r.waitPings(1));
        r.send(c.answer);
        // Survivors get a second ping at the next tick; the others end without an answer first.
        EXPECT_EQ(r.waitPings(2, 1s), c.survives);
        // Ends the surviving connection so that its future becomes ready. The others have already
        // ended by themselves, and their error is checked below.
        cctx->cancel();
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        if (!c.survives) {
            EXPECT_EQ(f.get().text(), "keepalive: no answer");
        }
    }
}

TEST_F(RelayClient, EarlyPongSatisfiesTheNextPing) {
    relay.autoPong(false);
    app->timing.keepalive = 100ms;
    app->timing.pongWait = 300ms;
    startIo();
    auto f = startConnect(*app, ctx);
    ASSERT_TRUE(relay.waitConnections(1));
    // Sent well before the first ping, which is due after 100 ms. That ping finds the waiting pong
    // and is satisfied at once. The second, at about 200 ms, finds none, so the connection ends
    // some 300 ms later.
    relay.send("pong");
    relay.send("pong");  // the second is dropped: only one may wait
    ASSERT_TRUE(relay.waitPings(1));
    ASSERT_TRUE(relay.waitPings(2));
    // Nobody answers the second ping.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get().text(), "keepalive: no answer");
    EXPECT_EQ(relay.pings(), 2u);  // a kept second pong would have answered a third
}

TEST_F(RelayClient, ClockJumpEndsTheConnectionWithoutAPing) {
    app->timing.keepalive = 200ms;
    app->timing.sleepThreshold = 1s;
    startIo();
    auto f = startConnect(*app, ctx);
    ASSERT_TRUE(relay.waitPings(1));  // the keepalive runs and has its reference time
    // Two seconds exceed the threshold of one, so the next tick, at most about 200 ms away, takes
    // the gap for sleep.
    jump.store(std::chrono::nanoseconds(2s).count());
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get().text(), "keepalive: woke from sleep");
    EXPECT_EQ(relay.pings(), 1u);  // none for the tick that noticed the jump
}

TEST_F(RelayClient, NewPairingWhileConnectedReconnectsWithTheNewKey) {
    runLoop();
    ASSERT_TRUE(relay.waitConnections(1));
    // The relay sees the connection before the client reports it, so the new pairing waits for the
    // client's own state.
    ASSERT_TRUE(waitState("connected"));
    ASSERT_FALSE(app->newPairing());
    ASSERT_TRUE(relay.waitConnections(2));
    ASSERT_TRUE(waitState("connected", 2));
    EXPECT_EQ(relay.handshake(1).authorization, "Bearer " + app->config().Key);
    EXPECT_NE(app->config().Key, testKey);
    // Changing the key ends the old connection on purpose, so the user must not see it as a
    // failure.
    for (const auto& s : statesSoFar()) EXPECT_NE(s.state, "offline");
    ASSERT_TRUE(waitLog("relay: connected\n", 2));
    EXPECT_EQ(occurrences(logText(), "relay: "), 2u) << logText();  // nothing but the two "connected"
}

TEST_F(RelayClient, NewPairingWhileOfflineEndsTheWait) {
    relay.refuseWith(401);
    // Far longer than the 3 s allowed below, so a connection in that time can only come from the
    // new pairing cutting the wait short.
    app->timing.backoffFirst = 30s;
    app->timing.backoffMax = 30s;
    runLoop();
    ASSERT_TRUE(waitState("offline"));
    // Zero turns the refusal off, so the next attempt is accepted.
    relay.refuseWith(0);
    ASSERT_FALSE(app->newPairing());
    EXPECT_TRUE(relay.waitConnections(1, 3s));
    EXPECT_TRUE(waitState("connected"));
}

TEST_F(RelayClient, BackoffDoublesUpToTheLargestDelay) {
    relay.refuseWith(503);
    app->timing.backoffFirst = 100ms;
    app->timing.backoffMax = 800ms;
    runLoop();
    // Seven "connecting" states have six waits between them, as many as the table below expects.
    ASSERT_TRUE(waitState("connecting", 7, 20s));
    // Each wait runs from "offline" to the next "connecting", so the time of the attempt itself doesn't count.
    std::vector<std::chrono::milliseconds> waits;
    std::optional<std::chrono::steady_clock::time_point> offlineAt;
    for (const auto& s : statesSoFar()) {
        if (s.state == "offline") offlineAt = s.at;
        // The first "connecting" has no "offline" before it and so closes no wait.
        if (s.state == "connecting" && offlineAt) {
            waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(s.at - *offlineAt));
            offlineAt.reset();
        }
    }
    const int want[] = {100, 200, 400, 800, 800, 800};
    ASSERT_GE(waits.size(), 6u);
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_GE(waits[i].count(), want[i]) << "wait " << i;
        // Loose enough for a loaded machine, tight enough to tell a doubling (or a missing cap) apart.
        EXPECT_LT(waits[i].count(), want[i] + std::min(want[i], 300)) << "wait " << i;
    }
}

TEST_F(RelayClient, LongAttemptResetsTheDelay) {
    relay.refuseWith(503);
    app->timing.backoffFirst = 40ms;
    app->timing.backoffMax = 10s;
    app->timing.longLived = 150ms;
    runLoop();
    ASSERT_TRUE(relay.waitAttempts(5, 10s));  // waits so far 40, 80, 160, 320: the next would be 640
    relay.refuseWith(0);
    ASSERT_TRUE(relay.waitConnections(1, 5s));
    // Longer than the 150 ms of longLived, so this attempt counts as a long one.
    std::this_thread::sleep_for(250ms);
    relay.drop();
    // The five refused attempts account for the first five, so the sixth "offline" is the one
    // caused by the drop.
    ASSERT_TRUE(waitState("offline", 6));
    auto dropped = std::chrono::steady_clock::now();
    ASSERT_TRUE(relay.waitConnections(2, 5s));
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dropped);
    // After a reset the wait is 40 ms again. A delay that had been kept would be at least 640 ms
    // and miss this limit.
    EXPECT_LT(waited.count(), 500);
}

TEST_F(RelayClient, QuitDuringAConnectionOrAWaitLeavesTheStateAlone) {
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "waiting");
        TestRelay r;
        if (!connected) r.refuseWith(401);
        App a(Config{testKey}, dir, r.origin());
        // Keeps the refused case inside its wait, so that cancelling hits a sleeping loop and not
        // a new attempt.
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
        // Gives a wrong change of state or another attempt time to show up before the checks.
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
    // The stale reply goes first on purpose. If it reached the new connection, it would be the
    // first message the relay reads.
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
    // The two are taken in this order, so `first` is scan "1" and `second` is scan "2".
    auto first = nextJob(), second = nextJob();
    ASSERT_TRUE(first && second);
    first->reply(true, "typed", "");
    ASSERT_TRUE(relay.nextMessage());
    // Escaped six-fold: 6 MiB, more than the socket buffers between the two hold.
    second->reply(false, "", std::string(1 << 20, '<'));
    // The relay is still not reading, so a new attempt means the client gave up on the blocked
    // write by itself, after the 200 ms of ackWrite.
    ASSERT_TRUE(relay.waitAttempts(2, 5s));
    relay.pauseReading(false);
    EXPECT_TRUE(relay.waitConnections(2, 5s));
    EXPECT_TRUE(waitState("offline"));
}

}  // namespace
