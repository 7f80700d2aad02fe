#include "control/control_server.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/process.hpp"
#include "control/routes.hpp"

// OpenSSL's headers declare a type named UI, so its constant-time compare is declared here instead.
extern "C" int CRYPTO_memcmp(const void* a, const void* b, std::size_t len);

namespace control {

Reply errorReply(http::status status, std::string_view message) {
    Reply r;
    r.status = status;
    r.contentType = textType;
    r.body = std::string(message) + "\n";
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
}

Reply jsonReply(const boost::json::value& v) {
    Reply r;
    r.contentType = jsonType;
    r.body = writeJson(v) + "\n";
    return r;
}

}  // namespace control

using namespace control;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t maxBodyBytes = 1'048'576;
constexpr std::size_t bodyChunk = 64 * 1024;
// Cookies for 127.0.0.1 are shared by every local port, so headers can outgrow Beast's 8 KiB default.
constexpr std::uint32_t maxHeaderBytes = 1'048'576;
constexpr auto lingerLimit = std::chrono::seconds{1};
constexpr auto acceptRetry = std::chrono::milliseconds{50};


// Reads the body to its end, but never more than the cap; a read error ends it quietly with what arrived.
asio::awaitable<void> readBody(Request& req) {
    while (!req.parser.is_done() && req.body.size() < maxBodyBytes) {
        std::size_t old = req.body.size();
        std::size_t want = std::min(bodyChunk, maxBodyBytes - old);
        req.body.resize(old + want);
        auto& b = req.parser.get().body();
        b.data = req.body.data() + old;
        b.size = want;
        auto [ec, n] = co_await http::async_read(req.stream, req.buf, req.parser, tuple);
        req.body.resize(old + want - b.size);
        if (ec == http::error::need_buffer) continue;
        if (ec) {
            req.readFailed = true;
            req.timedOut = ec == beast::error::timeout;
            break;
        }
    }
}

// What every connection shares: the UI and the two Host values it accepts, formatted once.
struct Server {
    const UI& ui;
    std::string hostIP;
    std::string hostName;
    mutable QrMemo qr;
};

// The token wrapper: the body is read before the token is compared, also for requests then refused.
asio::awaitable<Reply> api(const UI& ui, Request& req, Handler handler) {
    // A body that never ends would hold the connection for ever, and enough of them every descriptor: it gets the
    // header's limit. Nobody is left to answer once it passes, so nothing is handled.
    req.stream.expires_after(ui.app.timing.readBody);
    co_await readBody(req);
    req.stream.expires_never();
    if (req.timedOut) co_return errorReply(http::status::request_timeout, "Request timeout");
    auto token = req.parser.get()["X-Token"];
    if (token.size() != ui.token.size() || CRYPTO_memcmp(token.data(), ui.token.data(), token.size()) != 0)
        co_return errorReply(http::status::forbidden, "Forbidden");
    co_return co_await handler(ui, req);
}

asio::awaitable<Reply> router(const UI& ui, Request& req) {
    const http::verb method = req.parser.get().method();
    const bool getLike = method == http::verb::get || method == http::verb::head;
    const Route* known = nullptr;
    for (const auto& r : routes()) {
        if (r.path != req.path) continue;
        known = &r;
        if (r.method == method || (r.method == http::verb::get && method == http::verb::head))
            co_return co_await api(ui, req, r.handler);
    }
    if (!known && getLike) co_return staticFile(req);
    Reply r = errorReply(http::status::method_not_allowed, "Method not allowed");
    r.headers.emplace_back("Allow", known && known->method == http::verb::post ? "POST" : "GET, HEAD");
    co_return r;
}

// The host check: a page on another origin, or one that rebinds a name to 127.0.0.1, never names our exact host.
asio::awaitable<Reply> guard(const Server& srv, Request& req) {
    const auto& h = req.parser.get();
    auto host = h[http::field::host];
    if (h.count(http::field::host) != 1 || (host != srv.hostIP && host != srv.hostName)) {
        Reply r = errorReply(http::status::forbidden, "Forbidden");
        r.guarded = false;
        co_return r;
    }
    co_return co_await router(srv.ui, req);
}

void setHeaders(http::response<http::string_body>& res, Reply& reply) {
    if (reply.guarded) {
        res.set(http::field::cache_control, "no-store");
        res.set("X-Frame-Options", "DENY");
        res.set("Content-Security-Policy",
                "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
        res.set("Referrer-Policy", "no-referrer");
    }
    if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
    for (auto& [name, value] : reply.headers) res.set(name, value);
}

// Ends a connection after its last answer. Closing with unread bytes would reset it and could destroy the answer
// in flight, so unread input is drained for a moment first.
asio::awaitable<void> finish(beast::tcp_stream& stream, bool unread) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (unread && !ec) {
        stream.expires_after(lingerLimit);
        std::array<char, 16 * 1024> scratch;
        for (;;) {
            auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple);
            if (rec) break;
        }
    }
    stream.socket().close(ec);
}

asio::awaitable<void> session(std::shared_ptr<const Server> srv, tcp::socket sock) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    bool unread = false;
    for (;;) {
        Parser parser;
        parser.body_limit(boost::none);  // `api` reads only the first MiB itself
        parser.header_limit(maxHeaderBytes);
        // The read-header limit runs from the moment we wait for a request, so an idle client is closed too.
        stream.expires_after(srv->ui.app.timing.readHeader);
        auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, tuple);
        if (hec) {
            unread = hec != beast::error::timeout && hec != http::error::end_of_stream;
            break;
        }
        stream.expires_never();

        std::string_view target = parser.get().target();
        auto q = target.find('?');
        Request req{parser, stream, buf, target.substr(0, q), q == target.npos ? "" : target.substr(q + 1), srv->qr, {}};
        Reply reply = co_await guard(*srv, req);

        const auto& h = parser.get();
        const bool keep = h.keep_alive() && parser.is_done() && !req.readFailed;
        http::response<http::string_body> res{reply.status, h.version()};
        setHeaders(res, reply);
        res.body() = std::move(reply.body);
        res.keep_alive(keep);
        res.prepare_payload();

        boost::system::error_code wec;
        if (h.method() == http::verb::head) {
            http::response_serializer<http::string_body> sr{res};
            std::tie(wec, std::ignore) = co_await http::async_write_header(stream, sr, tuple);
        } else {
            std::tie(wec, std::ignore) = co_await http::async_write(stream, res, tuple);
        }
        if (reply.stopAfter) srv->ui.app.stop();
        if (wec) co_return;
        if (!keep) {
            unread = !parser.is_done() && !req.readFailed;
            break;
        }
    }
    co_await finish(stream, unread);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<const Server> srv, tcp::acceptor acceptor) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(tuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            asio::steady_timer pause(ex, acceptRetry);
            co_await pause.async_wait(tuple);
            continue;
        }
        // A failed connection ends alone; the server and the other connections carry on.
        asio::co_spawn(ex, session(srv, std::move(sock)), [](std::exception_ptr) {});
    }
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

}  // namespace

std::string UI::url() const { return "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token; }

void UI::open() const {
    if (Error e = openBrowser(url())) logLine("open window: " + e.text());
}

Error openBrowser(const std::string& address) {
    return startTool(toolPaths.open, {address});
}

Result<std::unique_ptr<UI>> startUI(App& app) {
    auto fail = [](const std::string& what, const boost::system::error_code& ec) {
        return Result<std::unique_ptr<UI>>{nullptr, Error(what + " tcp 127.0.0.1:0: " + ec.message())};
    };
    boost::system::error_code ec;
    tcp::acceptor acceptor(app.io);
    const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
    if (acceptor.open(any.protocol(), ec); ec) return fail("listen", ec);
    if (acceptor.bind(any, ec); ec) return fail("listen", ec);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen", ec);
    auto local = acceptor.local_endpoint(ec);
    if (ec) return fail("listen", ec);

    // An empty or guessable token would open the API to every local page, so a failing source is an error.
    auto bytes = randomBytes(16);
    if (bytes.err) return {nullptr, Error("control token: " + bytes.err.text())};

    auto ui = std::make_unique<UI>(UI{app, local.port(), hex(bytes.value)});
    auto srv = std::make_shared<const Server>(
        Server{*ui, "127.0.0.1:" + std::to_string(ui->port), "localhost:" + std::to_string(ui->port), {}});
    // Serving ends only with the process; an error that ends it is ignored.
    asio::co_spawn(app.io, acceptLoop(std::move(srv), std::move(acceptor)), [](std::exception_ptr) {});
    return {std::move(ui), {}};
}
