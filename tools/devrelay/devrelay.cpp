// korvane-devrelay: a relay for the C++ tests and benchmarks, which need one without Node. It offers what Korvane
// needs of a relay: the WebSocket endpoint, a scan route that a test posts codes to, and a help page. The real relay,
// with the phone's scanner page, is the Worker in relay/ (scripts/relay runs it on this machine).
//
//   korvane-devrelay [--listen ADDR:PORT]     (default 127.0.0.1:8787; port 0 lets the system choose)
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "base/json.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Passes codes posted over HTTP to the computer holding a WebSocket under the same pairing key,
// and answers each post with that computer's acknowledgement. accept() starts one serve()
// coroutine per TCP connection; an upgrade with a valid key turns it into serveComputer(), which
// registers a Computer and reads until the socket fails. scan() finds the Computer by key, leaves
// a Waiter under a fresh id, queues the message and sleeps until the read loop, end() or the
// timeout below wakes it. A single thread runs all of this, so shared state changes only between
// co_awaits and needs no locks.
constexpr auto ackWait = std::chrono::seconds(10);
constexpr std::size_t maxBody = 64 * 1024;

const char* const helpPage = R"html(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Korvane help</title>
<style>body { font: 16px/1.5 system-ui, sans-serif; margin: 0 auto; max-width: 40rem; padding: 1rem; }</style>
</head>
<body>
<h1>Korvane</h1>
<p>Korvane turns your phone into a barcode scanner for your computer.</p>
<ol>
  <li>Open the Korvane window on the computer.</li>
  <li>Point the phone's camera at the QR code in the window and open the link.</li>
  <li>Scan or type codes on the phone: they appear wherever the computer's cursor is.</li>
</ol>
<p>If typing does not work on a Mac, allow Korvane under System Settings, Privacy &amp; Security, Accessibility.</p>
<p>A new pairing code in the Korvane window disconnects phones that scanned the old one.</p>
<p class="muted">This is the development relay.</p>
</body>
</html>
)html";

// Needs at least 22 characters, each a letter, digit, '-' or '_'. A missing Authorization header
// reaches it as an empty key and fails on length. The loop takes unsigned char because
// std::isalnum is undefined for negative values.
bool validKey(std::string_view key) {
    if (key.size() < 22) return false;
    for (unsigned char c : key)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

// Keeps whole pairing keys out of the log. The keys it gets have passed validKey(), so there are
// always six characters to show.
std::string shortKey(const std::string& key) { return key.substr(0, 6) + "…"; }

// std::endl flushes, so a program reading this output through a pipe sees each line at once.
void say(const std::string& line) {
    std::cout << line << std::endl;
}

// One connected computer. Scans to it are written in order; its acknowledgements wake the waiting posts.
struct Computer : std::enable_shared_from_this<Computer> {
    explicit Computer(websocket::stream<tcp::socket> s, std::string key) : ws(std::move(s)), key(std::move(key)) {}

    websocket::stream<tcp::socket> ws;
    std::string key;
    // Messages not yet handed to the socket; drain() takes them from the front.
    std::deque<std::string> out;
    // True from the moment queue() starts a drain() until that one finishes. A WebSocket stream
    // allows one write at a time, so a second drain() must not start meanwhile.
    bool writing = false;
    // Set by end() and never reset; drain() then stops before its next message.
    bool gone = false;

    // One post waiting in scan(). The timer serves as both timeout and wake-up call: cancelling it
    // resumes the post early, and an ack that is still empty then means that none came.
    struct Waiter {
        explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
        asio::steady_timer timer;
        std::optional<std::string> ack;
    };
    // Keyed by scan id. Pointers are shared with scan(), so erasing an entry here leaves the
    // waiter alive for the post that still has to read it.
    std::map<std::string, std::shared_ptr<Waiter>> waiting;

    // Appends, and starts a writer only if none is running; a running drain() picks the message up
    // in its loop. Call it only on a Computer owned by a shared_ptr, since shared_from_this()
    // needs one.
    void queue(std::string msg) {
        out.push_back(std::move(msg));
        if (writing) return;
        writing = true;
        asio::co_spawn(ws.get_executor(), drain(shared_from_this()), asio::detached);
    }
    // Takes the pointer by value so that the Computer outlives a write in progress, even after its
    // read loop has ended.
    static awaitable<void> drain(std::shared_ptr<Computer> self) {
        while (!self->out.empty() && !self->gone) {
            // Moved into a local because the buffer passed to async_write only refers to the
            // bytes, which must stay put until the write completes.
            std::string msg = std::move(self->out.front());
            self->out.pop_front();
            self->ws.text(true);
            auto [ec, n] = co_await self->ws.async_write(asio::buffer(msg), asio::as_tuple(use_awaitable));
            if (ec) break;
        }
        self->writing = false;
    }

    // Wakes every waiting post without an ack, so each fails at once instead of sitting out the
    // timeout. A replaced connection gets here twice, on replacement and when its read loop ends;
    // the second call finds nothing waiting.
    void end() {
        gone = true;
        for (auto& [id, w] : waiting) w->timer.cancel();
        waiting.clear();
    }
};

struct Relay {
    explicit Relay(asio::io_context& io) : io(io) {}
    asio::io_context& io;
    std::map<std::string, std::shared_ptr<Computer>> computers;  // the newest connection per key
    std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t counter = 0;

    // Eight hex digits of randomness, a dash and a running number, such as 0000beef-1 and then
    // 9c01d2e3-2. The counter alone keeps ids distinct within a run. The longest result is 29
    // characters, which fits the buffer.
    std::string freshId() {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%08llx-%llu", static_cast<unsigned long long>(rng() & 0xffffffffu),
                      static_cast<unsigned long long>(++counter));
        return buf;
    }

    awaitable<void> serveComputer(tcp::socket sock, http::request<http::string_body> req, std::string key) {
        auto c = std::make_shared<Computer>(websocket::stream<tcp::socket>(std::move(sock)), key);
        c->ws.read_message_max(64 * 1024);
        // Sets handshake and idle timeouts, so a peer that vanishes without closing still ends the
        // read loop below in time.
        c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // Gets the request passed in because serve() has already read it off the socket.
        auto [aec] = co_await c->ws.async_accept(req, asio::as_tuple(use_awaitable));
        if (aec) co_return;
        // The newest connection wins: posts waiting on the old one fail now, and later scans go to
        // the new one.
        if (auto old = computers.find(key); old != computers.end()) old->second->end();
        computers[key] = c;
        std::string agent(req[http::field::user_agent]);
        say("computer connected: key " + shortKey(key) + ", " + (agent.empty() ? "no user agent" : agent));

        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await c->ws.async_read(buf, asio::as_tuple(use_awaitable));
            if (ec) {
                say("computer disconnected: key " + shortKey(key) + " (" + ec.message() + ")");
                break;
            }
            std::string msg = beast::buffers_to_string(buf.data());
            // Without this the next read would append to the old message.
            buf.consume(buf.size());
            if (msg == "ping") {
                // Goes through the queue, as a direct write could overlap a scan being written.
                c->queue("pong");
                continue;
            }
            auto v = parseJson(msg);
            std::string type, id;
            // Anything that doesn't decode or isn't an ack is ignored, and the connection stays
            // open.
            if (!v || !decodeObject(*v, {{"type", jsonText(type)}, {"id", jsonText(id)}}) || type != "ack") continue;
            // The first ack removes the entry, so a duplicate, late or unknown id finds nothing
            // here.
            if (auto w = c->waiting.find(id); w != c->waiting.end()) {
                // Stored before the post is woken, since scan() judges the outcome by this field
                // alone. The message is kept whole because it becomes the HTTP answer.
                w->second->ack = msg;
                w->second->timer.cancel();
                c->waiting.erase(w);
            }
        }
        c->end();
        // After a replacement the map holds the newer Computer under this key; comparing pointers
        // keeps the old connection from removing it.
        if (auto cur = computers.find(key); cur != computers.end() && cur->second == c) computers.erase(cur);
    }

    // POST /tallyhop/api/scan: {"key": ..., "code": ...} → the acknowledgement, or an error.
    awaitable<std::pair<http::status, std::string>> scan(const std::string& body) {
        auto v = parseJson(body);
        std::string key, code;
        auto fail = [](http::status s, const std::string& message) {
            boost::json::object o;
            o["ok"] = false;
            o["error"] = message;
            return std::pair{s, writeJson(o)};
        };
        if (!v || !decodeObject(*v, {{"key", jsonText(key)}, {"code", jsonText(code)}}))
            co_return fail(http::status::bad_request, "The body must be a JSON object with \"key\" and \"code\"");
        auto it = computers.find(key);
        if (it == computers.end())
            co_return fail(http::status::not_found, "No computer with this pairing key is connected");
        // A copy of the pointer, which keeps the Computer alive through the wait even if it leaves
        // the map.
        auto c = it->second;
        std::string id = freshId();
        boost::json::object m;
        m["type"] = "scan";
        m["id"] = id;
        m["code"] = code;
        auto w = std::make_shared<Computer::Waiter>(io.get_executor());
        w->timer.expires_after(ackWait);
        // Registered before the message is queued, so that an ack always finds its waiter.
        c->waiting[id] = w;
        c->queue(writeJson(m));
        // Ends on timeout, ack or disconnection. The error code isn't consulted: an ack after 0.2
        // s cancels the timer, yet w->ack is set and the post gets its 200.
        co_await w->timer.async_wait(asio::as_tuple(use_awaitable));
        // Needed after a timeout; otherwise the entry is already gone and this does nothing.
        c->waiting.erase(id);
        if (!w->ack) {
            say("scan " + id + " for key " + shortKey(key) + ": no acknowledgement");
            co_return fail(http::status::gateway_timeout, "The computer did not acknowledge the scan");
        }
        say("scan " + id + " for key " + shortKey(key) + ": " + *w->ack);
        co_return std::pair{http::status::ok, *w->ack};
    }

    awaitable<void> serve(tcp::socket sock) {
        // Lives across requests, since a read may already hold the start of the next one. The
        // parser is new each time because it handles a single message.
        beast::flat_buffer buf;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(maxBody);
            auto [ec, n] = co_await http::async_read(sock, buf, parser, asio::as_tuple(use_awaitable));
            // Covers a closed connection and a body over maxBody alike; returning destroys the
            // socket, which closes it.
            if (ec) co_return;
            auto req = parser.release();
            std::string target(req.target());
            if (auto q = target.find('?'); q != std::string::npos) target.erase(q);

            if (target == "/tallyhop/api/ws" && websocket::is_upgrade(req)) {
                std::string auth(req[http::field::authorization]);
                // Any other scheme, or none, gives an empty key, which validKey() refuses.
                std::string key = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
                if (validKey(key)) {
                    co_await serveComputer(std::move(sock), std::move(req), key);
                    // The socket has been moved away, so the loop can't go on.
                    co_return;
                }
                say("refused a computer: pairing key not accepted");
                http::response<http::string_body> res{http::status::unauthorized, req.version()};
                res.set(http::field::content_type, "text/plain; charset=utf-8");
                res.body() = "pairing key not accepted\n";
                res.keep_alive(false);
                res.prepare_payload();
                co_await http::async_write(sock, res, asio::as_tuple(use_awaitable));
                co_return;
            }

            http::response<http::string_body> res{http::status::ok, req.version()};
            res.keep_alive(req.keep_alive());
            res.set(http::field::cache_control, "no-store");
            if (target == "/tallyhop/api/scan") {
                if (req.method() != http::verb::post) {
                    res.result(http::status::method_not_allowed);
                    res.set(http::field::allow, "POST");
                    res.set(http::field::content_type, "text/plain; charset=utf-8");
                    res.body() = "use POST\n";
                } else {
                    auto [status, body] = co_await scan(req.body());
                    res.result(status);
                    res.set(http::field::content_type, "application/json");
                    res.body() = std::move(body);
                }
            } else if (req.method() == http::verb::get && target == "/tallyhop/scan/") {
                // One scanner page in the repository: the Worker's.
                res.result(http::status::not_found);
                res.set(http::field::content_type, "text/plain; charset=utf-8");
                res.body() = "korvane-devrelay has no scanner page: run scripts/relay for the relay with the phone's scanner\n";
            } else if (req.method() == http::verb::get && target == "/tallyhop/") {
                res.set(http::field::content_type, "text/html; charset=utf-8");
                res.body() = helpPage;
            } else {
                res.result(http::status::not_found);
                res.set(http::field::content_type, "text/plain; charset=utf-8");
                res.body() = "not found\n";
            }
            // Sets Content-Length from the body, so it has to follow every change to it.
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(use_awaitable));
            if (wec || !res.keep_alive()) co_return;
        }
    }

    awaitable<void> accept(tcp::acceptor& acceptor) {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
            if (ec) continue;
            error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            // Rethrowing carries an exception out of io.run(); asio::detached would drop it
            // silently.
            asio::co_spawn(io, serve(std::move(sock)), [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        }
    }
};

// Returns the exit status for bad arguments, so main can return the call directly; --help passes
// no problem text and returns 0 itself.
int usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "korvane-devrelay: " << problem << "\n";
    std::cerr << "usage: korvane-devrelay [--listen ADDR:PORT]   (default 127.0.0.1:8787)\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:8787";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--listen" && i + 1 < argc) listen = argv[++i];
        else if (a.rfind("--listen=", 0) == 0) listen = a.substr(9);
        else if (a == "-h" || a == "--help") {
            usage("");
            return 0;
        }
        else return usage("unknown argument " + a);
    }
    // The last colon, because IPv6 addresses contain colons: [::1]:8787 splits into [::1] and
    // 8787, and the brackets come off below.
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) return usage("--listen needs ADDR:PORT");
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    error_code ec;
    // Takes numeric addresses only, so localhost is refused. An empty host, as in :8787, means all
    // IPv4 interfaces.
    auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
    if (ec) return usage("bad address " + host);
    unsigned long port = 0;
    try {
        port = std::stoul(listen.substr(colon + 1));
    } catch (...) {
        return usage("bad port in " + listen);
    }
    // Checked before the cast to unsigned short below, which would turn 65536 into 0, a port of
    // the system's choice.
    if (port > 65535) return usage("bad port in " + listen);

    asio::io_context io;
    tcp::acceptor acceptor(io);
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    acceptor.open(ep.protocol(), ec);
    // Has to come before bind to take effect. Each step runs only if the ones before it succeeded,
    // so ec keeps the first error.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "korvane-devrelay: can't listen on " << listen << ": " << ec.message() << "\n";
        return 1;
    }
    // Asks the socket rather than using ep, so that with port 0 the line printed names the real
    // port.
    auto bound = acceptor.local_endpoint();
    std::string shown = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    say("korvane-devrelay listening on http://" + shown + ":" + std::to_string(bound.port()));

    Relay relay(io);
    asio::co_spawn(io, relay.accept(acceptor), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return 0;
}
