/*
 * Tests how a copy of the program describes itself in instance.json, how another copy finds it
 * through that file, and how the two then talk over HTTP on the loopback address. The file tests
 * go from encoding and decoding to writing, removal and lookup, using a real ControlServer. The
 * call tests use FakeCopy instead, which serves raw response bytes from its own thread, so
 * malformed, stalled and cut-off answers can be produced at will. Each test builds its own server
 * and directory, so no state passes between them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "build_info.hpp"
#include "support/control_server.hpp"
#include "support/temp_dir.hpp"
#include "control/control_server.hpp"
#include "control/instance.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A stand-in for a running copy: records each request and answers with the bytes that `answer` chooses.
// An answer of "hang" never answers; "close" closes at once.
class FakeCopy {
public:
    struct Seen {
        std::string method, target, host, token, body;
    };
    using Answer = std::function<std::string(const Seen&)>;

    // Port 0 lets the system pick a free port, which is read back before the thread starts. The
    // acceptor already listens by then, so a client may connect as soon as the constructor
    // returns.
    explicit FakeCopy(Answer answer) : answer_(std::move(answer)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        port = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() is what makes run() return: the accept loop, or a "hang" answer's one-hour timer,
    // would otherwise keep join() waiting. Joining first also means no handler can touch the
    // members while they are destroyed.
    ~FakeCopy() {
        io_.stop();
        thread_.join();
    }
    // Stops listening, as a copy that has quit.
    void stopListening() {
        // The acceptor belongs to the io thread, so the close is posted there. Called from within
        // an answer, it runs only after the current handler yields, by which time the reply's
        // write has been started.
        asio::post(io_, [this] { acceptor_.close(); });
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

    int port = 0;

private:
    asio::awaitable<void> serve() {
        for (;;) {
            // as_tuple delivers errors as values, so closing the acceptor ends this loop through
            // the plain return below.
            auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, one(std::move(sock)), asio::detached);
        }
    }
    // Serves one request per connection. The coroutine owns the socket, so returning closes it;
    // that close is what ends a body sent without a length.
    asio::awaitable<void> one(tcp::socket sock) {
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        Seen s{std::string(req.method_string()), std::string(req.target()), std::string(req[http::field::host]),
               std::string(req["X-Token"]), req.body()};
        {
            // Recorded before the answer is produced, so a caller that has its reply will find the
            // request in seen(). The lock is released before answer_ runs.
            std::lock_guard lock(mu_);
            seen_.push_back(s);
        }
        std::string bytes = answer_(s);
        if (bytes == "close") co_return;
        if (bytes == "hang") {
            asio::steady_timer t(io_, 1h);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        co_await asio::async_write(sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    }

    Answer answer_;
    // Declared before acceptor_, which is constructed from it and must be destroyed first.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<Seen> seen_;
};

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A call's limit is far beyond what an answer takes, even on a loaded machine; tests of the limit shorten it.
Instance at(int port, std::string token = std::string(32, 'a'), std::chrono::milliseconds limit = 10s) {
    Instance in;
    in.Port = port;
    in.Token = std::move(token);
    in.timeLimit = limit;
    return in;
}

// Version is set here yet absent from the expected text: it is not part of the file.
TEST(InstanceFile, EncodesCompactlyInFieldOrder) {
    Instance in;
    in.Port = 51234;
    in.Token = "0123456789abcdef0123456789abcdef";
    in.PID = 4242;
    in.Version = "1.1.1";
    EXPECT_EQ(encodeInstance(in), R"({"port":51234,"token":"0123456789abcdef0123456789abcdef","pid":4242})");
}

// Keys match in any letter case, unknown keys are skipped and missing ones leave 0 or an empty
// string. A wrong type, a non-object, cut-off text or empty text gives no value at all.
TEST(InstanceFile, DecodesTolerantly) {
    struct Case {
        const char* text;
        bool valid;
        long long port;
        const char* token;
    } cases[] = {
        {R"({"port":8080,"token":"abc","pid":7})", true, 8080, "abc"},
        {R"({"PORT":8080,"Token":"abc"})", true, 8080, "abc"},
        {R"({"token":"abc","extra":[1,2]})", true, 0, "abc"},
        {R"({})", true, 0, ""},
        {R"({"port":"8080","token":"abc"})", false, 0, ""},
        {R"({"port":8080,"token":5})", false, 0, ""},
        {R"([8080])", false, 0, ""},
        {R"({"port":8080)", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto in = decodeInstance(c.text);
        ASSERT_EQ(in.has_value(), c.valid);
        if (!in) continue;
        EXPECT_EQ(in->Port, c.port);
        EXPECT_EQ(in->Token, c.token);
        EXPECT_EQ(in->Version, "");
    }
}

TEST(InstanceFile, WrittenPrivatelyAndRemovedOnlyWhileItNamesThisCopy) {
    ControlServer srv;
    const std::string path = srv.dir.file("instance.json");
    // The existing file is longer and has mode 0644, so the checks below prove that both its
    // content and its permissions are replaced.
    writeText(path, "old and longer than the new content would ever be, to catch a missing truncation");
    ::chmod(path.c_str(), 0644);

    writeInstance(srv.dir.str(), *srv.ui);
    Instance want;
    want.Port = srv.ui->port;
    want.Token = srv.ui->token;
    want.PID = ::getpid();
    EXPECT_EQ(readText(path), encodeInstance(want));
    EXPECT_EQ(modeOf(path), 0600u);

    // Another copy took over: its file stays.
    UI other{*srv.app, srv.ui->port, std::string(32, 'f')};
    // The port is the same and only the token differs, so a matching port alone must not be enough
    // to delete the file.
    removeInstance(srv.dir.str(), other);
    EXPECT_TRUE(std::filesystem::exists(path));

    removeInstance(srv.dir.str(), *srv.ui);
    EXPECT_FALSE(std::filesystem::exists(path));
    removeInstance(srv.dir.str(), *srv.ui);  // nothing left: nothing happens

    writeText(path, "not json");
    removeInstance(srv.dir.str(), *srv.ui);
    EXPECT_EQ(readText(path), "not json");
    // Only instance.json itself is left behind, no temporary files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(srv.dir.path), {}), 1);
}

TEST(FindRunning, FindsALiveCopyThroughItsFile) {
    ControlServer srv;
    writeInstance(srv.dir.str(), *srv.ui);
    auto found = findRunning(srv.dir.str());
    ASSERT_TRUE(found);
    // The encoded file holds no version, so this value cannot have come from there.
    EXPECT_EQ(found->Version, version);
    EXPECT_EQ(found->Port, srv.ui->port);
    EXPECT_EQ(found->Token, srv.ui->token);
}

TEST(FindRunning, IgnoresMissingBrokenStaleAndForeignFiles) {
    ControlServer srv;
    TempDir dir;
    EXPECT_FALSE(findRunning(dir.str()));  // no file

    writeText(dir.file("instance.json"), "{broken");
    EXPECT_FALSE(findRunning(dir.str()));

    int freePort;
    {
        // Binding and then closing at the end of the block yields a port number on which nothing
        // listens any more.
        tcp::acceptor probe(srv.app->io, {asio::ip::address_v4::loopback(), 0});
        freePort = probe.local_endpoint().port();
    }
    // The last two ports lie outside 0 to 65535 and must be turned down, not wrapped: 70000 cut to
    // 16 bits would become 4464.
    const std::string stale[] = {
        R"({"port":)" + std::to_string(freePort) + R"(,"token":"x","pid":1})",  // nothing listens
        R"({"port":)" + std::to_string(srv.ui->port) + R"(,"token":")" + std::string(32, '0') + R"("})",  // 403
        R"({"port":70000,"token":"x"})",
        R"({"port":-1,"token":"x"})",
    };
    for (const auto& text : stale) {
        writeText(dir.file("instance.json"), text);
        EXPECT_FALSE(findRunning(dir.str())) << text;
    }
}

TEST(Handover, CallsCarryHostTokenAndNoBody) {
    FakeCopy copy([](const FakeCopy::Seen&) { return ok(""); });
    Instance in = at(copy.port, "0123456789abcdef0123456789abcdef");
    in.show();
    // A false result means success, as the returned error is empty.
    EXPECT_FALSE(in.call("GET", "/api/ping"));
    auto seen = copy.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/show");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/api/ping");
    for (const auto& s : seen) {
        EXPECT_EQ(s.host, "127.0.0.1:" + std::to_string(copy.port));
        EXPECT_EQ(s.token, in.Token);
        EXPECT_EQ(s.body, "");
    }
}

// Any status but 200 in these cases gives "status N" with an empty body, and the redirect is not
// followed. A long body is no error: 5000 bytes come back as the first 1024. The chunked case
// joins "1.1" and ".1" into "1.1.1".
TEST(Handover, AnswersOfEveryShape) {
    const std::string big(5000, 'v');
    struct Case {
        const char* name;
        std::string answer;
        std::string body;
        std::string error;  // "" success, "*" any error
        bool stalls = false;  // only the call's limit ends it
    } cases[] = {
        {"version", ok("1.1.1"), "1.1.1", ""},
        {"long body cut", ok(big), big.substr(0, 1024), ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n1.1\r\n2\r\n.1\r\n0\r\n\r\n", "1.1.1", ""},
        {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ndev", "dev", ""},
        {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nForbidden\n", "", "status 403"},
        {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", "", "status 500"},
        {"redirect", "HTTP/1.1 301 Moved\r\nLocation: /\r\nContent-Length: 0\r\n\r\n", "", "status 301"},
        {"garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "", "*"},
        {"closed", "close", "", "*"},
        {"hang", "hang", "", "*", true},
        {"header never ends", "HTTP/1.1 200 OK\r\nX: y\r\n", "", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCopy copy([&](const FakeCopy::Seen&) { return c.answer; });
        auto start = std::chrono::steady_clock::now();
        auto got = at(copy.port, std::string(32, 'a'), c.stalls ? 300ms : 10s).get("GET", "/api/ping");
        if (c.stalls) {
            auto took = std::chrono::steady_clock::now() - start;
            // The lower bound shows that the limit itself ended the call, not some earlier
            // failure.
            EXPECT_GE(took, 300ms);
            EXPECT_LT(took, 10s);  // the limit held
        }
        EXPECT_EQ(got.value, c.body);
        if (c.error.empty()) {
            EXPECT_FALSE(got.err) << got.err.text();
        } else if (c.error == "*") {
            EXPECT_TRUE(got.err);
        } else {
            EXPECT_EQ(got.err.text(), c.error);
        }
    }
}

TEST(Handover, QuitWaitsUntilTheCopyIsGone) {
    // Incremented on FakeCopy's thread and read by the test, hence atomic. It is declared before
    // the copy so that it outlives that thread.
    std::atomic<int> pingsAfterQuit{0};
    // The answer needs the copy it is passed to, which does not exist yet. The pointer is set
    // before quit() sends the first request, so the lambda never sees it null.
    FakeCopy* self = nullptr;
    FakeCopy copy([&](const FakeCopy::Seen& s) {
        if (s.target == "/api/quit") {
            self->stopListening();
            return ok("");
        }
        ++pingsAfterQuit;
        return ok("1.0.0");
    });
    self = &copy;
    auto start = std::chrono::steady_clock::now();
    at(copy.port).quit();
    auto took = std::chrono::steady_clock::now() - start;
    auto seen = copy.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].target, "/api/quit");
    EXPECT_EQ(seen[0].method, "POST");
    // One ping may still be answered, because the posted close can run just after the next
    // connection is accepted.
    EXPECT_LE(pingsAfterQuit.load(), 1);
    // The failed ping is followed by the 300 ms grace, and nothing near the 50-ping give-up.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
}

}  // namespace
