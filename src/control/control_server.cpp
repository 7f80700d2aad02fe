#include "control/control_server.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <ctime>
#include <vector>

#include "build_info.hpp"
#include "control/instance.hpp"
#include "control/qr.hpp"
#include "control/ui_files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/process.hpp"
#include "desktop/install.hpp"
#include "desktop/output.hpp"

// OpenSSL's headers declare a type named UI, so its constant-time compare is declared here instead.
extern "C" int CRYPTO_memcmp(const void* a, const void* b, std::size_t len);

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t maxBodyBytes = 1'048'576;
constexpr std::size_t bodyChunk = 64 * 1024;
// Cookies for 127.0.0.1 are shared by every local port, so headers can outgrow Beast's 8 KiB default.
constexpr std::uint32_t maxHeaderBytes = 1'048'576;
constexpr auto lingerLimit = std::chrono::seconds{1};
constexpr auto acceptRetry = std::chrono::milliseconds{50};
constexpr std::string_view testCode = "4006381333931";
constexpr std::string_view textType = "text/plain; charset=utf-8";
constexpr std::string_view jsonType = "application/json";

const auto tuple = asio::as_tuple(asio::use_awaitable);

// The help page is on the relay this program was built for; it does not follow --server.
std::string helpAddress() { return std::string(defaultServer) + "/tallyhop/"; }

// A handler's answer, before it becomes an HTTP response.
struct Reply {
    http::status status = http::status::ok;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string_view, std::string>> headers;
    bool guarded = true;  // passed the host check: carries the four protective headers
    bool stopAfter = false;  // fire the quit signal once the answer is written, so the caller still gets it
};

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

using Parser = http::request_parser<http::buffer_body>;

// The last pairing link and its drawing. Drawing costs about a millisecond (the encoder scores all eight masks)
// while the link changes only with a new pairing, so an unchanged link reuses its drawing. Only the network
// thread touches it.
struct QrMemo {
    std::string link, svg;
    const std::string& draw(const std::string& url) {
        if (url != link || link.empty()) {
            svg = qrSVG(url);
            link = url;
        }
        return svg;
    }
};

// One request as the handlers see it; `body` holds what `api` read.
struct Request {
    Parser& parser;
    beast::tcp_stream& stream;
    beast::flat_buffer& buf;
    std::string_view path;
    std::string_view query;
    QrMemo& qr;
    std::string body;
    bool readFailed = false;
    bool timedOut = false;  // the body didn't arrive within its limit; the connection is closed
};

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

std::string rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = floor<seconds>(t);
    long long nanos = duration_cast<nanoseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[64];
    std::size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, len);
    if (nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09lld", nanos);
        std::string f = frac;
        f.erase(f.find_last_not_of('0') + 1);
        out += f;
    }
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        char zone[32];
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
        out += zone;
    }
    return out;
}

boost::json::object scanObject(const Scan& s) {
    boost::json::object o;
    o.emplace("at", rfc3339(s.At));
    o.emplace("code", s.Code);
    o.emplace("ok", s.OK);
    if (!s.Action.empty()) o.emplace("action", s.Action);
    if (!s.Error.empty()) o.emplace("error", s.Error);
    return o;
}

// The state document, built afresh from separate snapshots for every request.
Reply state(const UI& ui, Request& req) {
    App& app = ui.app;
    Config cfg = app.config();
    auto [relay, relayErr] = app.relayState();
    std::string url = pairURL(app);
    const std::string& qr = req.qr.draw(url);
    bool paused = app.isPaused();
    std::vector<Scan> scans = app.recentScans();
    std::vector<std::string> notes = setupNotes();

    boost::json::object about;
    about.emplace("help", helpAddress());
    about.emplace("loginItem", canStartAtLogin());
    about.emplace("os", osName());
    about.emplace("pc", app.pc);
    about.emplace("store", false);
    about.emplace("version", version);

    boost::json::array noteList;
    for (auto& n : notes) noteList.emplace_back(n);

    boost::json::object pair;
    pair.emplace("qr", qr);
    pair.emplace("url", url);

    boost::json::object relayObj;
    relayObj.emplace("error", relayErr);
    relayObj.emplace("state", relay);

    boost::json::array scanList;
    for (auto& s : scans) scanList.emplace_back(scanObject(s));

    boost::json::object settings;
    settings.emplace("after", cfg.After);
    settings.emplace("mode", cfg.Mode);
    settings.emplace("paused", paused);
    settings.emplace("startAtLogin", cfg.StartAtLogin);

    boost::json::object doc;
    doc.emplace("app", std::move(about));
    doc.emplace("notes", std::move(noteList));
    doc.emplace("pair", std::move(pair));
    doc.emplace("relay", std::move(relayObj));
    doc.emplace("scans", std::move(scanList));
    doc.emplace("settings", std::move(settings));
    return jsonReply(doc);
}

asio::awaitable<Reply> stateRoute(const UI& ui, Request& req) { co_return state(ui, req); }

asio::awaitable<Reply> ping(const UI&, Request&) {
    Reply r;
    r.contentType = textType;
    r.body = version;
    co_return r;
}

asio::awaitable<Reply> settings(const UI& ui, Request& req) {
    auto change = decodeSettings(req.body);
    if (!change) co_return errorReply(http::status::bad_request, "Bad request");
    if (change->paused) ui.app.setPaused(*change->paused);
    if (Error e = ui.app.updateSettings(change->mode, change->after, change->startAtLogin))
        co_return errorReply(http::status::internal_server_error, e.text());
    co_return state(ui, req);
}

asio::awaitable<Reply> pair(const UI& ui, Request& req) {
    if (Error e = ui.app.newPairing()) co_return errorReply(http::status::internal_server_error, e.text());
    co_return state(ui, req);
}

using ReplyQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string, std::string)>;

asio::awaitable<Reply> test(const UI& ui, Request&) {
    auto ex = co_await asio::this_coro::executor;
    // Room for the one outcome, so the output loop never waits on it.
    auto outcome = std::make_shared<ReplyQueue>(ex, 1);

    asio::steady_timer wait(ex, ui.app.timing.testWait);
    co_await wait.async_wait(tuple);

    Job job;
    job.code = testCode;
    job.test = true;
    job.reply = [outcome](bool, const std::string& action, const std::string& err) {
        outcome->try_send(boost::system::error_code{}, action, err);
    };
    auto [sec] = co_await ui.app.jobs.async_send(boost::system::error_code{}, std::move(job), tuple);
    if (sec) co_return errorReply(http::status::internal_server_error, sec.message());

    auto [rec, action, err] = co_await outcome->async_receive(tuple);
    if (rec) co_return errorReply(http::status::internal_server_error, rec.message());

    boost::json::object answer;
    answer.emplace("action", action);
    answer.emplace("error", err);
    answer.emplace("ok", err.empty());
    co_return jsonReply(answer);
}

asio::awaitable<Reply> clear(const UI& ui, Request& req) {
    ui.app.clearScans();
    co_return state(ui, req);
}

asio::awaitable<Reply> show(const UI& ui, Request&) {
    ui.open();
    co_return Reply{};
}

asio::awaitable<Reply> quit(const UI&, Request&) {
    Reply r;
    r.stopAfter = true;
    co_return r;
}

asio::awaitable<Reply> startupSettings(const UI&, Request&) { co_return Reply{}; }

asio::awaitable<Reply> uninstallRoute(const UI& ui, Request&) {
    if (Error e = uninstallFiles(ui.app.dir)) co_return errorReply(http::status::internal_server_error, e.text());
    Reply r;
    r.stopAfter = true;
    co_return r;
}

// The page names the relay that this program was built for, which is a build setting: the files hold
// placeholders for it. Filled per request, as the files are copied into the answer anyway.
std::string fillPage(std::string_view file) {
    const std::pair<std::string_view, std::string> fills[] = {
        {"{{relayHost}}", std::string(relayHost)},
        {"{{help}}", helpAddress()},
    };
    std::string out(file);
    for (const auto& [placeholder, value] : fills)
        for (auto at = out.find(placeholder); at != out.npos; at = out.find(placeholder, at + value.size()))
            out.replace(at, placeholder.size(), value);
    return out;
}

// The page's files; "GET /" covers every path that no other GET route names.
Reply staticFile(const Request& req) {
    if (req.path == "/index.html") {
        Reply r;
        r.status = http::status::moved_permanently;
        r.headers.emplace_back("Location", req.query.empty() ? "/" : "/?" + std::string(req.query));
        return r;
    }
    std::string_view name = req.path == "/" ? "/index.html" : req.path;
    for (const auto& f : embeddedFiles()) {
        if (f.path != name) continue;
        Reply r;
        r.contentType = f.contentType;
        r.body = f.contentType.starts_with("image/") ? std::string(f.data) : fillPage(f.data);
        return r;
    }
    return errorReply(http::status::not_found, "Not found");
}

using Handler = asio::awaitable<Reply> (*)(const UI&, Request&);

struct Route {
    http::verb method;
    std::string_view path;
    Handler handler;
};

// Every route here but the page files sits behind `api`.
constexpr std::array<Route, 10> routes{{
    {http::verb::get, "/api/ping", ping},
    {http::verb::get, "/api/state", stateRoute},
    {http::verb::post, "/api/settings", settings},
    {http::verb::post, "/api/pair", pair},
    {http::verb::post, "/api/test", test},
    {http::verb::post, "/api/clear", clear},
    {http::verb::post, "/api/show", show},
    {http::verb::post, "/api/quit", quit},
    {http::verb::post, "/api/startup-settings", startupSettings},
    {http::verb::post, "/api/uninstall", uninstallRoute},
}};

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
    for (const auto& r : routes) {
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

std::optional<SettingsChange> decodeSettings(std::string_view body) {
    SettingsChange c;
    auto v = parseJson(body);
    if (!v || !decodeObject(*v, {{"mode", jsonText(c.mode)},
                                 {"after", jsonText(c.after)},
                                 {"startAtLogin", jsonFlag(c.startAtLogin)},
                                 {"paused", jsonFlag(c.paused)}}))
        return std::nullopt;
    return c;
}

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
