// Faults from outside: a relay that breaks, floods, talks nonsense or stalls, and a control server under idle
// connections and competing settings changes. Most run the real program with the dry run; the ones that need
// shortened durations run the same code in process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "client/relay.hpp"
#include "control/control_server.hpp"
#include "control/instance.hpp"
#include "core/app.hpp"
#include "core/config.hpp"
#include "desktop/macos/output_darwin.hpp"
#include "desktop/output.hpp"
#include "fakes/fake_tool.hpp"
#include "support/control_server.hpp"
#include "support/fault_proxy.hpp"
#include "support/io_thread.hpp"
#include "support/manual_clock.hpp"
#include "support/next_job.hpp"
#include "support/run_binary.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_relay.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Runs `f` at the end of the scope, so a failed assertion still stops and joins a test's threads.
template <class F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

std::string scanMessage(const std::string& id, const std::string& code) {
    json::object o;
    o["type"] = "scan";
    o["id"] = id;
    o["code"] = code;
    return json::serialize(o);
}

// The lines the dry run logs for typed codes, as the codes' quoted forms in log order.
std::vector<std::string> typedCodes(const std::string& log) {
    static const std::string mark = "DRY RUN typed ";
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        auto p = line.find(mark);
        if (p == std::string::npos) continue;
        auto rest = line.substr(p + mark.size());
        out.push_back(rest.substr(0, rest.rfind(", then ")));
    }
    return out;
}

// A "relay: " line other than the one for a connection made.
bool loggedRelayError(const std::string& log) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("relay: ") != std::string::npos && line.find("relay: connected") == std::string::npos) return true;
    return false;
}

// ---- The real program, dry run, in a folder of its own

class Korvane {
public:
    explicit Korvane(const std::string& origin)
        : program_(KORVANE_BIN, {"--server", origin, "--background"}, dryRunIn(dir.str()), dir.file("out.log")) {
        eventually([&] {
            auto in = decodeInstance(readText(dir.file("instance.json")));
            if (!in || in->PID != program_.pid()) return false;
            inst_ = *in;
            return true;
        });
    }
    bool up() const { return inst_.Port != 0; }
    int pid() const { return program_.pid(); }
    int port() const { return static_cast<int>(inst_.Port); }
    std::string host() const { return "127.0.0.1:" + std::to_string(inst_.Port); }

    std::optional<HttpAnswer> call(std::string_view method, std::string_view target, std::string_view body = "") {
        try {
            HttpConn c(port());
            if (!c.send(rawRequest(method, target, host(), inst_.Token, body))) return std::nullopt;
            return c.read();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::optional<json::object> state() {
        auto a = call("GET", "/api/state");
        if (!a || a->result_int() != 200) return std::nullopt;
        return json::parse(a->body()).as_object();
    }
    std::string relayState() {
        auto s = state();
        return s ? std::string(s->at("relay").at("state").as_string()) : "";
    }
    bool waitConnected() {
        return eventually([&] { return relayState() == "connected"; });
    }
    std::string log() { return readText(dir.file("app.log")); }

    TempDir dir;

private:
    StartedBinary program_;
    Instance inst_;
};

struct Ack {
    std::string id, action, error;
    bool ok = false;
};

std::optional<Ack> nextAck(TestRelay& relay, std::chrono::milliseconds limit = 5s) {
    auto m = relay.nextMessage(limit);
    if (!m) return std::nullopt;
    auto o = json::parse(*m).as_object();
    if (o.at("type") != "ack") return std::nullopt;
    return Ack{std::string(o.at("id").as_string()), std::string(o.at("action").as_string()),
               std::string(o.at("error").as_string()), o.at("ok").as_bool()};
}

// ---- Broken connections

struct Break {
    const char* name;
    bool midMessage;  // the relay's bytes stop part-way through a scan; otherwise between messages
    FaultProxy::End how;
};

class BrokenConnection : public ::testing::TestWithParam<Break> {};

TEST_P(BrokenConnection, ReconnectsAndTypesNothingHalfOrTwice) {
    const Break& b = GetParam();
    TestRelay relay;
    FaultProxy proxy(relay.port());
    Korvane k(proxy.origin());
    ASSERT_TRUE(k.up());
    ASSERT_TRUE(k.waitConnected());

    relay.send(scanMessage("1", "before"));
    auto ack = nextAck(relay);
    ASSERT_TRUE(ack && ack->ok && ack->id == "1");

    if (b.midMessage) {
        proxy.cutAfter(300, b.how);
        relay.send(scanMessage("2", "cut-" + std::string(1000, 'x')));
    } else {
        proxy.end(b.how);
    }
    ASSERT_TRUE(relay.waitConnections(2, 10s)) << "no reconnection";
    ASSERT_TRUE(k.waitConnected());
    EXPECT_TRUE(loggedRelayError(k.log()));

    relay.send(scanMessage("3", "after"));
    ack = nextAck(relay);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->id, "3");
    EXPECT_TRUE(ack->ok);

    auto typed = typedCodes(k.log());
    EXPECT_EQ(typed, (std::vector<std::string>{::quoted("before"), ::quoted("after")}));
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokenConnection,
                         ::testing::Values(Break{"ClosedMidMessage", true, FaultProxy::End::close},
                                           Break{"ResetMidMessage", true, FaultProxy::End::reset},
                                           Break{"ClosedBetweenMessages", false, FaultProxy::End::close},
                                           Break{"ResetBetweenMessages", false, FaultProxy::End::reset}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Floods and nonsense

TEST(RelayFlood, EveryScanIsTypedOnceInOrderAndAcknowledgedById) {
    constexpr int scans = 1000;
    TestRelay relay;
    Korvane k(relay.origin());
    ASSERT_TRUE(k.up());
    ASSERT_TRUE(k.waitConnected());

    for (int i = 0; i < scans; ++i) relay.send(scanMessage("id-" + std::to_string(i), "flood-" + std::to_string(i)));

    std::map<std::string, int> acked;
    for (int i = 0; i < scans; ++i) {
        auto ack = nextAck(relay);
        ASSERT_TRUE(ack) << "acknowledgements stopped after " << i;
        EXPECT_TRUE(ack->ok) << ack->id << ": " << ack->error;
        EXPECT_EQ(ack->action, "typed");
        ++acked[ack->id];
    }
    EXPECT_FALSE(relay.nextMessage(200ms)) << "more acknowledgements than scans";
    ASSERT_EQ(acked.size(), static_cast<std::size_t>(scans));
    for (int i = 0; i < scans; ++i) EXPECT_EQ(acked["id-" + std::to_string(i)], 1) << i;

    // A reply follows its log line, so every line is in by now.
    std::vector<std::string> want;
    for (int i = 0; i < scans; ++i) want.push_back(::quoted("flood-" + std::to_string(i)));
    EXPECT_EQ(typedCodes(k.log()), want);
    EXPECT_EQ(relay.connections(), 1u);
}

TEST(RelayFlood, TenThousandMalformedMessagesChangeNothing) {
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    std::string invalidUtf8 = "{\"type\":\"scan\",\"id\":7,\"code\":\"\xc3\x28\xff\"}";
    const std::vector<std::pair<std::string, bool>> kinds = {
        {"", false},
        {"not json {", false},
        {"{\"type\":\"scan\",\"id\":\"a\",\"code\":\"x\"", false},  // cut short
        {"[]", false},
        {"\"scan\"", false},
        {"null", false},
        {"1e999999", false},
        {invalidUtf8, true},  // binary: a text frame of invalid UTF-8 fails the connection, as RFC 6455 asks
        {"{\"type\":\"scan\",\"id\":7,\"code\":\"x\"}", false},
        {"{\"type\":\"SCAN\",\"id\":\"a\",\"code\":\"x\"}", false},
        {"{\"type\":\"scan\",\"id\":\"a\",\"code\":[\"x\"]}", false},
        {"{\"type\":\"scan\",\"id\":\"a\",\"code\":{\"x\":1}}", false},
        {"{\"type\":\"ack\",\"id\":\"a\",\"ok\":true}", false},
        {"{\"type\":null,\"id\":\"a\",\"code\":\"x\"}", false},
        {"pong ", false},
        {"PONG", false},
        {std::string("\x00\x01\x02\xfe\xff", 5), true},
        {std::string(65'536, '{'), false},
    };
    TestRelay relay;
    Korvane k(relay.origin());
    ASSERT_TRUE(k.up());
    ASSERT_TRUE(k.waitConnected());

    // Nesting 5,000 deep costs ThreadSanitizer a 10,000-frame stack per allocation, so it comes every 500th message
    // rather than in every round of the others: 20 of them prove the point at a fraction of the time.
    for (int i = 0; i < 10'000; ++i) {
        if (i % 500 == 0) {
            relay.send(deep);
            continue;
        }
        const auto& [text, binary] = kinds[static_cast<std::size_t>(i) % kinds.size()];
        relay.send(text, binary);
    }
    relay.send(scanMessage("valid", "4006381333931"));

    auto ack = nextAck(relay, 60s);  // sanitizer builds read 10,000 messages slowly
    ASSERT_TRUE(ack) << "no acknowledgement after the nonsense; alive: " << (::kill(k.pid(), 0) == 0)
                     << ", connections: " << relay.connections() << "\n" << k.log() << readText(k.dir.file("out.log"));
    EXPECT_EQ(ack->id, "valid");
    EXPECT_TRUE(ack->ok);
    EXPECT_FALSE(relay.nextMessage(200ms)) << "something else was acknowledged";
    EXPECT_EQ(typedCodes(k.log()), std::vector<std::string>{::quoted("4006381333931")});
    EXPECT_EQ(relay.connections(), 1u) << "the nonsense ended the connection";
    EXPECT_EQ(k.log().find("relay: keepalive"), std::string::npos);
}

// In process, so delivery can be held: the queue fills while a slow delivery runs, and nothing is lost.
TEST(RelayFlood, HeldDeliveryFillsTheQueueAndLosesNothing) {
    TempDir dir;
    setupLog(dir.str());
    TestRelay relay;
    App app(Config{"AAAAAAAAAAAAAAAAAAAAAA"}, dir.str(), relay.origin());
    app.timing.keepalive = 60s;

    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> delivered;
    const bool savedDryRun = dryRun;
    const KeySender savedSender = keySender;
    dryRun = false;
    keySender = [&](const std::string& text, bool, AfterKey, const ToolLimits&) {
        std::unique_lock lock(mu);
        delivered.push_back(text);
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        return Error();
    };

    IoThread net(app.io);
    auto ctx = Context::make();
    std::thread out([&] { app.outputLoop(ctx); });
    Finally stop{[&] {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
        ctx->cancel();
        app.jobs.cancel();
        out.join();
        net.stop();
        keySender = savedSender;
        dryRun = savedDryRun;
        resetLog();
    }};
    startRelayLoop(app, ctx);
    ASSERT_TRUE(relay.waitConnections(1));

    constexpr int scans = 200;
    for (int i = 0; i < scans; ++i) relay.send(scanMessage(std::to_string(i), "held-" + std::to_string(i)));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !delivered.empty(); }));
    }
    // The queue is full once a job without a code no longer fits; such a job is refused, never typed.
    int probes = 0;
    bool full = eventually([&] {
        if (!app.jobs.try_send(boost::system::error_code{}, Job{})) return true;
        ++probes;
        return false;
    }, 5s);
    EXPECT_TRUE(full) << "the queue never filled";
    EXPECT_LT(probes, static_cast<int>(jobQueueCapacity));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(delivered.size(), 1u) << "delivery was not held";
        open = true;
    }
    cv.notify_all();

    std::set<std::string> ids;
    for (int i = 0; i < scans; ++i) {
        auto ack = nextAck(relay);
        ASSERT_TRUE(ack) << "acknowledgements stopped after " << i;
        EXPECT_TRUE(ack->ok);
        EXPECT_TRUE(ids.insert(ack->id).second) << "acknowledged twice: " << ack->id;
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(scans));
    {
        std::lock_guard lock(mu);
        std::vector<std::string> want;
        for (int i = 0; i < scans; ++i) want.push_back("held-" + std::to_string(i));
        EXPECT_EQ(delivered, want);
    }
}

// ---- Late and missing pongs (the real program would need 40 s; the same code runs here on a clock the test moves)

struct PongCase {
    const char* name;
    std::optional<std::chrono::milliseconds> answerAfter;  // none: the relay stops reading after the handshake
    bool survives;
};

class LatePongs : public ::testing::TestWithParam<PongCase> {};

TEST_P(LatePongs, OnlyAnAnswerWithinTheWaitKeepsTheConnection) {
    const PongCase& c = GetParam();
    TempDir dir;
    setupLog(dir.str());
    TestRelay relay;
    relay.autoPong(false);
    App app(Config{"AAAAAAAAAAAAAAAAAAAAAA"}, dir.str(), relay.origin());
    auto clock = std::make_shared<ManualClock>();
    app.timing.clock = clock;
    // A period much longer than the answers take, so no tick falls due while an answer is awaited.
    app.timing.keepalive = 10s;
    app.timing.pongWait = 500ms;
    app.timing.backoffFirst = 20ms;
    app.timing.backoffMax = 40ms;

    IoThread net(app.io);
    auto ctx = Context::make();
    Finally stop{[&] {
        ctx->cancel();
        net.stop();
        resetLog();
    }};
    startRelayLoop(app, ctx);
    ASSERT_TRUE(relay.waitConnections(1));
    ASSERT_TRUE(eventually([&] { return app.relayState().first == "connected"; }));
    if (!c.answerAfter) relay.pauseReading(true);

    // Each ping is answered once the clock has moved on by `answerAfter`; the clock moves only here, so the outcome
    // is the same on a fast machine and a loaded one.
    auto tick = [&] { clock->advance(app.timing.keepalive); };
    if (c.answerAfter) {
        for (std::size_t n = 1; n <= 5; ++n) {
            tick();
            ASSERT_TRUE(relay.waitPings(n)) << "ping " << n;
            clock->advance(*c.answerAfter);
            relay.send("pong");
            relay.send(scanMessage("mark" + std::to_string(n), ""));  // behind the pong: read once it is
            if (!c.survives) break;
            ASSERT_TRUE(nextJob(app, 5s));
        }
    }
    if (c.survives) {
        EXPECT_EQ(relay.connections(), 1u);
        EXPECT_FALSE(loggedRelayError(readText(dir.file("app.log"))));
        return;
    }
    // The clock moves on until the dead connection has been noticed and a new one made.
    EXPECT_TRUE(eventually([&] {
        clock->advance(1s);
        return relay.connections() >= 2;
    }, 10s)) << "the dead connection was not noticed";
    EXPECT_NE(readText(dir.file("app.log")).find("relay: keepalive: no answer"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, LatePongs,
                         ::testing::Values(PongCase{"LateWithinTheWait", 499ms, true},
                                           PongCase{"ExactlyAtTheEndOfTheWait", 500ms, false},
                                           PongCase{"LaterThanTheWait", 900ms, false},
                                           PongCase{"StalledAfterTheHandshake", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A typing tool that hangs

// The real typing path, through a fake osascript that never ends for one code: that scan fails at its limit, the
// others are typed, and the connection stays.
TEST(HangingTool, CostsOneScanNotTheConnection) {
    TempDir dir;
    setupLog(dir.str());
    ScopedEnv env;
    installFakeTools(dir.str(), {"osascript"}, env);
    env.set("FAKE_HANG_osascript", "stuck");
    TestRelay relay;
    App app(Config{"AAAAAAAAAAAAAAAAAAAAAA"}, dir.str(), relay.origin());
    // The limit grows with the code: the stuck code is short, the others long enough that no loaded machine nears
    // theirs.
    app.timing.tools = ToolLimits{200ms, 100ms, 10s};
    const std::string pad(100, 'x');

    const ToolPaths savedPaths = toolPaths;
    const bool savedDryRun = dryRun;
    const KeySender savedSender = keySender;
    toolPaths.osascript = dir.file("osascript");
    dryRun = false;
    keySender = darwin::sendKeys;
    IoThread net(app.io);
    auto ctx = Context::make();
    std::thread out([&] { app.outputLoop(ctx); });
    Finally stop{[&] {
        ctx->cancel();
        app.jobs.cancel();
        out.join();
        net.stop();
        keySender = savedSender;
        dryRun = savedDryRun;
        toolPaths = savedPaths;
        resetLog();
    }};
    startRelayLoop(app, ctx);
    ASSERT_TRUE(relay.waitConnections(1));

    relay.send(scanMessage("1", "before" + pad));
    relay.send(scanMessage("2", "stuck"));
    relay.send(scanMessage("3", "after" + pad));
    std::vector<Ack> acks;
    for (int i = 0; i < 3; ++i) {
        auto ack = nextAck(relay, 10s);
        ASSERT_TRUE(ack) << "acknowledgement " << i;
        acks.push_back(*ack);
    }
    EXPECT_EQ(acks[0].id, "1");
    EXPECT_TRUE(acks[0].ok);
    EXPECT_EQ(acks[1].id, "2");
    EXPECT_FALSE(acks[1].ok);
    EXPECT_EQ(acks[1].action, "typed");
    EXPECT_EQ(acks[1].error, "Couldn't type: the typing tool didn't finish in time");
    EXPECT_EQ(acks[2].id, "3");
    EXPECT_TRUE(acks[2].ok) << acks[2].error;
    EXPECT_EQ(relay.connections(), 1u);
    // The two that finished typed their codes; the stuck one may have been ended before it recorded itself.
    std::vector<std::string> typed;
    for (const auto& call : readFakeCalls(dir.file("calls")))
        if (call.argv.size() == 3 && call.argv[2].find("stuck") == std::string::npos) typed.push_back(call.argv[2]);
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_NE(typed[0].find("\"before" + pad + "\""), std::string::npos) << typed[0];
    EXPECT_NE(typed[1].find("\"after" + pad + "\""), std::string::npos) << typed[1];
}

// ---- The control server

// Connections that send part of a request and then nothing, through plain sockets: by default part of a header
// (every other one sends nothing at all), or the given bytes.
class IdleClients {
public:
    IdleClients(int port, int n, const std::string& host, const std::string& bytes = "") {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string partial = "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nX-Tok";
        for (int i = 0; i < n; ++i) {
            // Taken before connecting: the server can't start a connection's limit before that, whereas after
            // connect() returns this thread may be held up while the server accepts and its clock runs.
            auto start = std::chrono::steady_clock::now();
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                if (fd >= 0) ::close(fd);
                continue;
            }
            opened_.push_back(start);
            const std::string& what = bytes.empty() ? partial : bytes;
            if (!bytes.empty() || i % 2 == 0) (void)::send(fd, what.data(), what.size(), MSG_NOSIGNAL);
            fds_.push_back(fd);
        }
    }
    ~IdleClients() {
        for (int fd : fds_) ::close(fd);
    }
    std::size_t size() const { return fds_.size(); }
    // How many the server has closed (end of stream or reset) within `limit`; with `early`, how many of those it
    // closed sooner than `early` after they were opened.
    std::size_t closedWithin(std::chrono::milliseconds limit, std::chrono::milliseconds early = {},
                             std::size_t* tooEarly = nullptr) {
        std::vector<bool> closed(fds_.size(), false);
        std::size_t n = 0;
        auto end = std::chrono::steady_clock::now() + limit;
        while (n < fds_.size() && std::chrono::steady_clock::now() < end) {
            std::vector<pollfd> p;
            for (int fd : fds_) p.push_back({fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (closed[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char c;
                if (::recv(fds_[i], &c, 1, MSG_DONTWAIT) <= 0) {
                    closed[i] = true;
                    ++n;
                    if (tooEarly && std::chrono::steady_clock::now() - opened_[i] < early) ++*tooEarly;
                }
            }
        }
        return n;
    }

private:
    std::vector<int> fds_;
    std::vector<std::chrono::steady_clock::time_point> opened_;
};

TEST(ControlServerUnderLoad, FiveHundredIdleConnectionsDoNotStopThePage) {
    TestRelay relay;
    Korvane k(relay.origin());
    ASSERT_TRUE(k.up());
    IdleClients idle(k.port(), 500, k.host());
    ASSERT_EQ(idle.size(), 500u);

    auto page = k.call("GET", "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->result_int(), 200);
    EXPECT_NE(page->body().find("<html"), std::string::npos);
    auto st = k.state();
    ASSERT_TRUE(st);
    auto set = k.call("POST", "/api/settings", R"({"mode":"copy"})");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->result_int(), 200);
    EXPECT_EQ(json::parse(set->body()).at("settings").at("mode"), "copy");
}

// Each connection's limit runs from its own start, so the check is on each one's lifetime, however long opening
// five hundred takes: closed, and none before the limit.
struct StallCase {
    const char* name;
    bool body;  // a whole header and part of a body; otherwise part of a header or nothing
};

class StalledClients : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledClients, AreClosedAfterTheirLimitWhileThePageKeepsWorking) {
    ControlServer srv([](Timing& t) {
        t.readHeader = 1s;
        t.readBody = 1s;
    });
    std::string bytes;
    if (GetParam().body) {
        bytes = rawRequest("POST", "/api/settings", srv.host(), std::nullopt, R"({"mode":"copy"})");
        bytes.resize(bytes.size() - 3);
    }
    IdleClients idle(srv.ui->port, 500, srv.host(), bytes);
    ASSERT_EQ(idle.size(), 500u);
    auto st = srv.call("GET", "/api/state");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->result_int(), 200);
    std::size_t early = 0;
    EXPECT_EQ(idle.closedWithin(20s, 1s, &early), 500u);
    EXPECT_EQ(early, 0u) << "closed before the limit";
    st = srv.call("GET", "/api/state");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->result_int(), 200);
    EXPECT_EQ(srv.app->config().Mode, "type");
}

INSTANTIATE_TEST_SUITE_P(ControlServerUnderLoad, StalledClients,
                         ::testing::Values(StallCase{"Headers", false}, StallCase{"Bodies", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ControlServerUnderLoad, ConcurrentSettingsLeaveOneWholeFileEqualToTheLastChange) {
    TestRelay relay;
    Korvane k(relay.origin());
    ASSERT_TRUE(k.up());
    const std::string path = k.dir.file("config.json");
    Config first;
    ASSERT_TRUE(decodeConfig(readText(path), first));

    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::vector<std::string> bad;
    std::thread reader([&] {
        while (writing) {
            std::string text = readText(path);
            Config c;
            if (!decodeConfig(text, c) || encodeConfig(c) != text || c.Key != first.Key || !validMode(c.Mode) ||
                !validAfter(c.After))
                bad.push_back(text);
            ++reads;
        }
    });

    constexpr int clients = 6, changes = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < changes; ++i) {
                json::object body;
                body["mode"] = modes[static_cast<std::size_t>(t + i) % modes.size()];
                body["after"] = afters[static_cast<std::size_t>(t * 7 + i) % afters.size()];
                auto a = k.call("POST", "/api/settings", json::serialize(body));
                if (!a || a->result_int() != 200) ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);

    // The server's settings after the storm are the last change it applied; the file must hold them.
    auto st = k.state();
    ASSERT_TRUE(st);
    Config now;
    ASSERT_TRUE(decodeConfig(readText(path), now));
    EXPECT_EQ(now.Mode, std::string(st->at("settings").at("mode").as_string()));
    EXPECT_EQ(now.After, std::string(st->at("settings").at("after").as_string()));

    auto last = k.call("POST", "/api/settings", R"({"mode":"paste","after":"tab"})");
    ASSERT_TRUE(last);
    ASSERT_EQ(last->result_int(), 200);
    writing = false;
    reader.join();
    EXPECT_TRUE(bad.empty()) << bad.size() << " bad reads, first: " << bad.front();
    EXPECT_GT(reads, 0);
    Config want = first;
    want.Mode = "paste";
    want.After = "tab";
    EXPECT_EQ(readText(path), encodeConfig(want));
}

}  // namespace
